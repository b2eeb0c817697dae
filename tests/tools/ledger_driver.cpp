// ledger_driver: one ledger operation per process, so tests can make real
// processes compete for the ledger and kill them at any moment.
//
//   ledger_driver reserve DIR COST BUDGET  waits for end of standard input, then
//                                          reserves COST API sats against BUDGET;
//                                          exit 0 booked, 3 refused by the budget,
//                                          1 any other error (message on stdout)
//   ledger_driver churn DIR SEED           reserves and settles in a loop until killed,
//                                          printing "settled" after each cycle
//   ledger_driver hold DIR VALUE           inside one update: prints "locked", waits
//                                          for end of standard input, then stores
//                                          VALUE as api_sats
//   ledger_driver read DIR                 prints today's api_sats
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "state/file_ledger.h"
#include "state/reservation.h"

namespace {

void drainStdin() {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
}

int64_t num(const char* s) { return std::strtoll(s, nullptr, 10); }

int usage() {
    std::fputs("usage: ledger_driver reserve|churn|hold|read DIR [ARGS]\n", stderr);
    return 2;
}

int reserve(const std::string& dir, int64_t cost, int64_t budget) {
    state::FileLedger ledger(dir, {.apiSats = budget, .topupSats = 0});
    drainStdin();
    auto r = state::reserveUsage(ledger, cost, 0);
    if (r) {
        std::puts("ok");
        return 0;
    }
    std::puts(r.error().message().c_str());
    return r.error().message().rfind("daily API budget would be exceeded", 0) == 0 ? 3 : 1;
}

int churn(const std::string& dir, uint32_t seed) {
    constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
    state::FileLedger ledger(dir, {.apiSats = kUnlimited, .topupSats = kUnlimited});
    std::mt19937 rng(seed);
    for (;;) {
        auto r = state::reserveUsage(ledger, 1 + rng() % 5, rng() % 10);
        if (!r) {
            std::puts(r.error().message().c_str());
            return 1;
        }
        const bool success = rng() % 2 == 0;
        const int64_t reserved = r->booking().topupSats;
        const int64_t paid = reserved == 0 ? 0 : static_cast<int64_t>(rng() % (reserved + 1));
        if (auto f = std::move(*r).finalize(success, success ? paid : 0); !f) {
            std::puts(f.error().message().c_str());
            return 1;
        }
        if (rng() % 4 == 0) {
            if (auto u = ledger.readToday(); !u) {
                std::puts(u.error().message().c_str());
                return 1;
            }
        }
        std::puts("settled");
        std::fflush(stdout);
    }
}

int hold(const std::string& dir, int64_t value) {
    auto r = state::updateUsage(dir, [&](state::UsageState& s) -> platform::Result<void> {
        std::puts("locked");
        std::fflush(stdout);
        drainStdin();
        s.APISats = value;
        return {};
    });
    if (!r) {
        std::puts(r.error().message().c_str());
        return 1;
    }
    return 0;
}

int read(const std::string& dir) {
    auto r = state::readUsage(dir);
    if (!r) {
        std::puts(r.error().message().c_str());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(r->APISats));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view op = argv[1];
    const std::string dir = argv[2];
    if (op == "reserve" && argc == 5) return reserve(dir, num(argv[3]), num(argv[4]));
    if (op == "churn" && argc == 4) return churn(dir, static_cast<uint32_t>(num(argv[3])));
    if (op == "hold" && argc == 4) return hold(dir, num(argv[3]));
    if (op == "read" && argc == 3) return read(dir);
    return usage();
}
