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
//
// The same against the database ledger at URL; DAY is the UTC day (YYYY-MM-DD), or
// "-" for the database server's:
//   ledger_driver db-reserve URL DAY COST BUDGET
//                                          connects (reading today's counters),
//                                          waits for end of standard input, then
//                                          books COST API sats against BUDGET;
//                                          exit 0 booked, 3 refused by the budget,
//                                          1 any other error (message on stdout)
//   ledger_driver db-churn URL DAY SEED    books and settles in a loop until killed;
//                                          prints each step before it ("book API
//                                          TOPUP", "settle SUCCESS PAID") and after
//                                          it ("booked", "settled"); on an error
//                                          prints it and exits 1
//   ledger_driver db-serve URL DAY BUDGET  one ledger for the life of the process;
//                                          per line of standard input, "book API
//                                          TOPUP", "settle SUCCESS PAID" (the last
//                                          booking) or "read", answers one line:
//                                          "ok" with the day's counters, or
//                                          "error: <message>"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "state/database_ledger.h"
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
    std::fputs("usage: ledger_driver reserve|churn|hold|read DIR [ARGS]\n"
               "       ledger_driver db-reserve|db-churn|db-serve URL DAY [ARGS]\n",
               stderr);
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
        if (auto f = std::move(*r).settle(success ? state::CallOutcome::Succeeded : state::CallOutcome::GivenBack, success ? paid : 0); !f) {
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

constexpr auto kDatabaseTimeout = std::chrono::seconds(10);
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// The database ledger at `url` with an API budget; DAY "-" leaves the day to the server.
state::DatabaseLedger databaseLedger(const std::string& url, const std::string& day, int64_t apiBudget) {
    platform::Clock clock;
    if (day != "-") {
        int y = 0;
        unsigned m = 0, d = 0;
        std::sscanf(day.c_str(), "%d-%u-%u", &y, &m, &d);
        const auto t = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
                       std::chrono::hours(12);
        clock = [t] { return std::chrono::system_clock::time_point(t); };
    }
    return state::DatabaseLedger(url, {apiBudget, kUnlimited}, kDatabaseTimeout, clock);
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string counters(const state::UsageState& s) {
    return s.DateUTC + " " + std::to_string(s.APISats) + " " + std::to_string(s.Calls) + " " +
           std::to_string(s.TopupSats);
}

int dbReserve(const std::string& url, const std::string& day, int64_t cost, int64_t budget) {
    auto ledger = databaseLedger(url, day, budget);
    // Connected before the start, so that the bookings themselves race.
    if (auto r = ledger.readToday(); !r) {
        say(r.error().message());
        return 1;
    }
    drainStdin();
    auto b = ledger.book(cost, 0);
    if (b) {
        say("ok");
        return 0;
    }
    say(b.error().message());
    return b.error().message().rfind("daily API budget would be exceeded", 0) == 0 ? 3 : 1;
}

int dbChurn(const std::string& url, const std::string& day, uint32_t seed) {
    auto ledger = databaseLedger(url, day, kUnlimited);
    std::mt19937 rng(seed);
    for (;;) {
        const int64_t api = 1 + rng() % 5, topup = rng() % 10;
        say("book " + std::to_string(api) + " " + std::to_string(topup));
        auto b = ledger.book(api, topup);
        if (!b) {
            say(b.error().message());
            return 1;
        }
        say("booked");
        const bool success = rng() % 2 == 0;
        const int64_t paid = success ? static_cast<int64_t>(rng() % (topup + 1)) : 0;
        say("settle " + std::to_string(success) + " " + std::to_string(paid));
        if (auto f = ledger.settle(*b, success, paid); !f) {
            say(f.error().message());
            return 1;
        }
        say("settled");
    }
}

int dbServe(const std::string& url, const std::string& day, int64_t budget) {
    auto ledger = databaseLedger(url, day, budget);
    std::optional<state::Booking> last;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        int64_t a = 0, b = 0;
        in >> op >> a >> b;
        platform::Result<void> done;
        if (op == "book") {
            auto booked = ledger.book(a, b);
            if (booked) last = *booked;
            done = booked ? platform::Result<void>{} : platform::fail(booked.error());
        } else if (op == "settle" && last) {
            done = ledger.settle(*last, a != 0, b);
        } else if (op != "read") {
            say("error: bad command");
            continue;
        }
        if (!done) {
            say("error: " + done.error().message());
            continue;
        }
        auto s = ledger.readToday();
        say(s ? "ok " + counters(*s) : "error: " + s.error().message());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view op = argv[1];
    if (op == "db-reserve" && argc == 6) return dbReserve(argv[2], argv[3], num(argv[4]), num(argv[5]));
    if (op == "db-churn" && argc == 5) return dbChurn(argv[2], argv[3], static_cast<uint32_t>(num(argv[4])));
    if (op == "db-serve" && argc == 5) return dbServe(argv[2], argv[3], num(argv[4]));
    const std::string dir = argv[2];
    if (op == "reserve" && argc == 5) return reserve(dir, num(argv[3]), num(argv[4]));
    if (op == "churn" && argc == 4) return churn(dir, static_cast<uint32_t>(num(argv[3])));
    if (op == "hold" && argc == 4) return hold(dir, num(argv[3]));
    if (op == "read" && argc == 3) return read(dir);
    return usage();
}
