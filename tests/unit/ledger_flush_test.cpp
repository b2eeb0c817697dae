// What the file ledger flushes before each step returns: a call of sats waits
// for usage.json and its folder at its booking and at its settlement, a call
// of 0 sats for nothing; and a call of 0 sats counted later is counted exactly
// once, whatever fails or kills the process meanwhile.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "files.h"
#include "state/file_ledger.h"
#include "support/fakes.h"

namespace {

using namespace std::chrono;
using platform::FailingFs;
using platform::FsCall;
using state::Booking;
using state::BookingRequest;
using state::CallOutcome;
using state::CallRecord;
using state::FileLedger;
using testing_support::exists;
using testing_support::readFileText;
using testing_support::TempDir;

constexpr sys_days kDay = 2026y / 12 / 15;
constexpr const char* kDate = "2026-12-15";
constexpr int64_t kPrice = 5;

platform::Clock fixedClock() {
    return [] { return system_clock::time_point(kDay) + hours(12); };
}

BookingRequest request(const std::string& id, int64_t price = kPrice) {
    return BookingRequest{.apiSats = price, .topupSats = 0, .tool = "echo", .toolCap = 100,
                          .call = CallRecord{.id = id, .time = "", .tool = "echo", .priceSats = price,
                                             .payment = "bearer", .outcome = CallOutcome::Uncertain,
                                             .httpStatus = 0, .durationMs = -1, .host = "host-a", .pid = 4242,
                                             .mcpClient = ""}};
}

// One state directory and the ledger of "this process".
struct Place {
    TempDir dir;
    std::string stateDir = dir / "state";
    std::optional<FileLedger> ledger;
    Place() { ledger.emplace(stateDir, state::Budgets{.apiSats = 1000, .topupSats = 0}, fixedClock()); }
    std::string usageFile() { return exists(stateDir + "/usage.json") ? readFileText(stateDir + "/usage.json") : ""; }
    // usage.json as another process reads it.
    state::UsageState onDisk() {
        auto s = state::readUsage(stateDir, fixedClock());
        EXPECT_TRUE(s) << s.error().message();
        return s.value_or(state::UsageState{});
    }
    std::map<std::string, CallOutcome> journal() {
        std::map<std::string, CallOutcome> out;
        auto calls = state::readJournal(stateDir, kDate, kDate);
        EXPECT_TRUE(calls) << calls.error().message();
        if (calls)
            for (const CallRecord& c : *calls) out[c.id] = c.outcome;
        return out;
    }
    Booking book(const std::string& id, int64_t price = kPrice) {
        auto got = ledger->book(request(id, price));
        EXPECT_TRUE(got) << got.error().message();
        return got.value_or(Booking{});
    }
    void settle(const Booking& b, CallOutcome how) {
        auto ok = ledger->settle(b, {.outcome = how, .httpStatus = 200, .durationMs = 1});
        EXPECT_TRUE(ok) << ok.error().message();
    }
};

int syncs(const FailingFs& fs) {
    const auto& seen = fs.seen();
    return static_cast<int>(std::count(seen.begin(), seen.end(), FsCall::Sync));
}

TEST(LedgerFlush, ACallOf0SatsWaitsForNoFlush) {
    Place p;
    p.settle(p.book("00000000000000a0"), CallOutcome::Succeeded);  // the journal file exists from here on
    struct Case {
        std::string name;
        int64_t price;
        CallOutcome how;
        int bookingSyncs, settlementSyncs;
    };
    const Case cases[] = {
        // usage.json's new copy and its folder, each time.
        {"a call of sats that succeeds", kPrice, CallOutcome::Succeeded, 2, 2},
        {"a call of sats given back", kPrice, CallOutcome::GivenBack, 2, 2},
        // Nothing is flushed, and usage.json stays as it is.
        {"a call of 0 sats that succeeds", 0, CallOutcome::Succeeded, 0, 0},
        {"a call of 0 sats given back", 0, CallOutcome::GivenBack, 0, 0},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string call = "00000000000000b" + std::to_string(id++);
        const std::string before = p.usageFile();
        std::optional<Booking> b;
        {
            FailingFs counting;
            b = p.book(call, c.price);
            EXPECT_EQ(syncs(counting), c.bookingSyncs);
        }
        EXPECT_EQ(p.journal().at(call), CallOutcome::Uncertain);
        if (c.price == 0) {
            EXPECT_EQ(p.usageFile(), before) << "a booking of 0 sats replaced usage.json";
        }
        {
            FailingFs counting;
            p.settle(*b, c.how);
            EXPECT_EQ(syncs(counting), c.settlementSyncs);
        }
        // Every settlement is in the journal and, but the count of a call of 0
        // sats, in usage.json when it returns.
        EXPECT_EQ(p.journal().at(call), c.how);
        if (c.price == 0) {
            EXPECT_EQ(p.usageFile(), before) << "a settlement of 0 sats replaced usage.json";
        }
    }
    EXPECT_EQ(p.onDisk(), (state::UsageState{kDate, 2 * kPrice, 2, 0, {{"echo", 2 * kPrice}}}));
    // This process counts its call of 0 sats at once; usage.json with its next write.
    EXPECT_EQ(p.ledger->readToday()->Calls, 3);
    p.settle(p.book("00000000000000c0"), CallOutcome::GivenBack);
    EXPECT_EQ(p.onDisk().Calls, 3);
    EXPECT_EQ(p.ledger->readToday()->Calls, 3);
}

// The write that counts the calls of 0 sats, failing at each of its
// file-system calls: what it could not store is counted by the next one, and
// in the end each success is counted once.
TEST(LedgerFlush, ACallOf0SatsIsCountedOnceWhateverFails) {
    auto prepare = [](Place& p) {
        for (const char* id : {"00000000000000a1", "00000000000000a2"}) p.settle(p.book(id, 0), CallOutcome::Succeeded);
    };
    auto carry = [](Place& p) { return p.ledger->book(request("00000000000000b1")); };
    int calls = 0;
    {
        Place clean;
        prepare(clean);
        FailingFs counting;
        ASSERT_TRUE(carry(clean));
        calls = counting.calls();
        EXPECT_EQ(clean.onDisk().Calls, 2);
    }
    ASSERT_GT(calls, 0);
    for (int at = 1; at <= calls; ++at) {
        for (int err : {EIO, ENOSPC}) {
            SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " fails with " +
                         std::to_string(err));
            Place p;
            prepare(p);
            platform::Result<Booking> r;
            {
                FailingFs failing(at, err);
                r = carry(p);
                ASSERT_TRUE(failing.failed());
            }
            const int64_t counted = p.onDisk().Calls;
            EXPECT_TRUE(counted == 0 || counted == 2) << counted;
            if (r) {
                EXPECT_EQ(p.onDisk().APISats, kPrice) << "a booking returned before it was stored";
            }
            EXPECT_EQ(p.ledger->readToday()->Calls, 2);
            // The next write of the process, or its end, counts what is left.
            if (at % 2 == 0) {
                p.book("00000000000000c1");
            }
            p.ledger.reset();
            EXPECT_EQ(p.onDisk().Calls, 2);
        }
    }
}

// A process killed after its calls returned: the sats of every call were on
// disk before its settlement returned; a call of 0 sats it had not counted yet
// is in the journal as it ended, and only usage.json's count of calls misses it.
TEST(LedgerFlush, AKilledProcessLosesNoSats) {
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        TempDir dir;
        const std::string stateDir = dir / "state";
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            {
                FileLedger ledger(stateDir, {.apiSats = 1000, .topupSats = 0}, fixedClock());
                auto paid = ledger.book(request("00000000000000a7"));
                auto free = ledger.book(request("00000000000000a8", 0));
                if (!paid || !free || !ledger.settle(*paid, {.outcome = CallOutcome::GivenBack}) ||
                    !ledger.settle(*free, {.outcome = CallOutcome::Succeeded}))
                    ::_exit(2);
                if (killed) ::kill(::getpid(), SIGKILL);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (killed) ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        else ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        auto s = state::readUsage(stateDir, fixedClock());
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->APISats, 0);
        EXPECT_EQ(s->Calls, killed ? 0 : 1);
        auto calls = state::readJournal(stateDir, kDate, kDate);
        ASSERT_TRUE(calls && calls->size() == 2);
        EXPECT_EQ((*calls)[0].outcome, CallOutcome::GivenBack);
        EXPECT_EQ((*calls)[1].outcome, CallOutcome::Succeeded);
    }
}

}  // namespace
