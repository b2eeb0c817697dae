// What the client adds around one payment helper run: BM_CallQel402 is a whole
// bridged call (state directory check, private body file, spawn in an own
// process group with the environment entry, concurrent capture with a deadline,
// envelope decoding, body file removal). BM_SpawnHelperDirectly runs the same
// program with the same argv the plainest way (posix_spawn, one pipe, waitpid).
// The difference of the medians is the client's overhead; target <= 2 ms.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/qel402.h"
#include "files.h"

extern char** environ;


namespace {

using testing_support::TempDir;

client::Config helperConfig(const std::string& dir) {
    client::Config cfg;
    cfg.BaseURL = "http://127.0.0.1:9";
    cfg.AuthMode = client::Auth::Qel402;
    cfg.StateDir = dir;
    cfg.Qel402ClientPath = KAVREL_ENVELOPE_HELPER;
    cfg.HTTPTimeout = std::chrono::seconds(120);
    return cfg;
}

const std::string kBody = R"({"text":"one two three"})";

void BM_CallQel402(benchmark::State& st) {
    TempDir scratch;
    const client::Config cfg = helperConfig(scratch.path());
    const client::PreparedRequest request{"POST", "/api/word-count", kBody};
    for (auto _ : st) {
        auto r = client::callQel402(cfg, request, false);
        if (!r) {
            st.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->body);
    }
}

void BM_SpawnHelperDirectly(benchmark::State& st) {
    TempDir scratch;
    const std::string bodyPath = scratch / "body.json";
    if (FILE* f = std::fopen(bodyPath.c_str(), "w")) {
        std::fputs(kBody.c_str(), f);
        std::fclose(f);
    }
    std::vector<std::string> args{KAVREL_ENVELOPE_HELPER, "--state", scratch / "qel402-client.json",
                                  "--raw", "--no-auto-pay", "post", "http://127.0.0.1:9/api/word-count",
                                  "--body-file", bodyPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : st) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

BENCHMARK(BM_CallQel402)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpawnHelperDirectly)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
