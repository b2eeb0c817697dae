// Reliability of the shared ledger under real concurrent processes: budgets are
// never overrun, killed processes neither corrupt the ledger nor leave it locked,
// and a waiting process sees the write of the one that held the lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "files.h"
#include "os/fs.h"
#include "state/file_ledger.h"
#include "tools/driver_process.h"

namespace {

using namespace std::chrono_literals;
using ledger_tools::Driver;
using ledger_tools::Pipe;
using testing_support::listDir;
using testing_support::TempDir;

bool lockIsFree(const std::string& stateDir) {
    platform::UniqueFd fd(::open((stateDir + "/usage.lock").c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) std::abort();  // callers only ask once the lock file exists
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The ledger parses, is byte for byte what the writer produces for its record,
// and no dead process holds the lock.
void expectSoundLedger(const std::string& stateDir, state::UsageState* out = nullptr) {
    ASSERT_TRUE(lockIsFree(stateDir));
    auto content = platform::readFile(stateDir + "/usage.json");
    ASSERT_TRUE(content) << content.error().message();
    state::UsageState s;
    auto decoded = state::decodeUsageFile(*content, s);
    ASSERT_TRUE(decoded) << decoded.error().message() << "\n" << *content;
    EXPECT_EQ(state::encodeUsageFile(s), *content);
    auto read = state::readUsage(stateDir);
    ASSERT_TRUE(read) << read.error().message();
    if (out) *out = s;
}

TEST(LedgerReliability, ConcurrentProcessesBookExactlyWhatTheBudgetAdmits) {
    constexpr int kProcs = 16;
    constexpr int64_t kCost = 3;
    const struct {
        int64_t start;
        int admitted;
    } rounds[] = {{0, 0}, {1, 1}, {7, 7}, {0, 15}, {40, 16}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.admitted);
        TempDir dir;
        const std::string stateDir = dir / "state";
        ASSERT_TRUE(state::updateUsage(stateDir, [&](state::UsageState& s) {
            s.APISats = round.start;
            return platform::Result<void>{};
        }));
        // One sat short of admitting one more booking.
        const int64_t budget = round.start + round.admitted * kCost + kCost - 1;
        const int64_t full = round.start + round.admitted * kCost;

        const std::vector<std::vector<std::string>> runs(
            kProcs, {"reserve", stateDir, std::to_string(kCost), std::to_string(budget)});
        // Whoever is refused saw every admitted booking already.
        const int booked = ledger_tools::raceReservations(
            runs, "daily API budget would be exceeded: " + std::to_string(full) + " + " + std::to_string(kCost) +
                      " > " + std::to_string(budget) + " sats");
        EXPECT_EQ(booked, round.admitted);
        state::UsageState s;
        expectSoundLedger(stateDir, &s);
        EXPECT_EQ(s.APISats, full);
        EXPECT_EQ(s.Calls, 0);
        EXPECT_EQ(s.TopupSats, 0);
        EXPECT_EQ(listDir(stateDir), (std::set<std::string>{"usage.json", "usage.lock"}));
    }
}

TEST(LedgerReliability, ProcessesKilledAtRandomNeverCorruptOrHoldTheLedger) {
    TempDir dir;
    const std::string stateDir = dir / "state";
    std::mt19937 rng(std::random_device{}());
    constexpr int kProcs = 6;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int rounds = 0;
    for (; rounds < 60 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        Pipe noInput;
        noInput.w.reset();
        std::vector<std::unique_ptr<Driver>> procs;
        for (int i = 0; i < kProcs; ++i) {
            procs.push_back(std::make_unique<Driver>(
                std::vector<std::string>{"churn", stateDir, std::to_string(rng())}, noInput.r.get()));
        }
        // Once each has settled one call (however slow the build), kill them one by
        // one at random moments, so deaths land in every phase: waiting for the
        // lock, holding it, writing, renaming, in between.
        for (auto& p : procs) ASSERT_EQ(p->readLine(), "settled");
        std::shuffle(procs.begin(), procs.end(), rng);
        for (auto& p : procs) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            p->kill();
        }
        for (auto& p : procs) {
            const int code = p->wait();
            EXPECT_EQ(code, 128 + SIGKILL) << p->out();  // a driver that stopped on its own hit an error
        }
        state::UsageState s;
        expectSoundLedger(stateDir, &s);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_GE(s.APISats, 0);
        EXPECT_GE(s.TopupSats, 0);
    }
    state::UsageState s;
    expectSoundLedger(stateDir, &s);
    EXPECT_GT(s.Calls, 0) << "the drivers never got to settle a call";
    // Temporary files of writes cut short by a kill show that deaths hit writes.
    int cutShort = 0;
    for (const auto& name : listDir(stateDir)) cutShort += name.rfind(".tmp-", 0) == 0;
    RecordProperty("rounds", rounds);
    RecordProperty("settled_calls", std::to_string(s.Calls));
    RecordProperty("writes_cut_short", cutShort);
}

TEST(LedgerReliability, WaiterBlocksUntilTheHolderIsDoneThenSeesItsWrite) {
    for (bool holderDies : {false, true}) {
        SCOPED_TRACE(holderDies ? "holder killed" : "holder finishes");
        TempDir dir;
        const std::string stateDir = dir / "state";
        ASSERT_TRUE(state::updateUsage(stateDir, [](state::UsageState& s) {
            s.APISats = 17;
            return platform::Result<void>{};
        }));

        Pipe release;
        Driver holder({"hold", stateDir, "4242"}, release.r.get());
        ASSERT_EQ(holder.readLine(), "locked");

        Pipe noInput;
        noInput.w.reset();
        Driver waiter({"read", stateDir}, noInput.r.get());
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(waiter.running()) << "the reader did not wait for the lock";

        if (holderDies) {
            holder.kill();
            EXPECT_EQ(holder.wait(), 128 + SIGKILL);
        } else {
            release.w.reset();
            EXPECT_EQ(holder.wait(), 0);
        }
        EXPECT_EQ(waiter.wait(), 0);
        EXPECT_EQ(waiter.out(), holderDies ? "17\n" : "4242\n");
        expectSoundLedger(stateDir);
    }
}

}  // namespace
