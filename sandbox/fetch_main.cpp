// kavrel-sandbox-fetch: fetches URLs with the platform HTTP client, for
// scripts/bench-http.
//
//   kavrel-sandbox-fetch [--repeat N] URL...
//
// One HttpClient serves the whole run, so its connection is reused. For each URL,
// fetched N times in a row (default 1), one line goes to standard output:
//   url=URL requests=N status=S body_bytes=B received=R seconds=T maxrss_kb=K
// where B and R are those of the last fetch and K is the process's peak resident
// size after the group. A failed request ends the run with exit status 1.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http.h"

namespace {

long maxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    long repeat = 1;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--repeat") {
        repeat = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    if (first >= argc || repeat < 1) {
        std::fprintf(stderr, "usage: kavrel-sandbox-fetch [--repeat N] URL...\n");
        return 2;
    }
    platform::HttpClient client(std::chrono::seconds(120));
    for (int i = first; i < argc; ++i) {
        platform::HttpResponse last;
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < repeat; ++n) {
            auto res = client.send({"GET", argv[i], {{"Accept", "application/json"}}, std::nullopt, false});
            if (!res) {
                std::fprintf(stderr, "kavrel-sandbox-fetch: %s\n", res.error().message().c_str());
                return 1;
            }
            last = std::move(*res);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("url=%s requests=%ld status=%d body_bytes=%zu received=%llu seconds=%.6f maxrss_kb=%ld\n", argv[i],
                    repeat, last.status, last.body.size(), static_cast<unsigned long long>(last.bodyBytesReceived),
                    secs, maxRssKb());
        std::fflush(stdout);
    }
    return 0;
}
