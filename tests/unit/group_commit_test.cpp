// Group commit over both ledgers: the calls of one process that meet at the
// ledger are written as one batch, each decided as it would have been alone in
// arrival order, and a batch whose write fails fails every call in it. A gate in
// front of the ledger holds the first write until the calls of the next batch
// have queued, so that what a batch holds is known.
#include "state/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "os/fs.h"
#include "state/database_ledger.h"
#include "state/file_ledger.h"
#include "support/postgres.h"

namespace {

using namespace std::chrono_literals;
using state::Booking;
using state::BookingRequest;
using state::CallOutcome;
using state::CallRecord;
using state::GroupCommit;
using state::Ledger;
using state::LedgerStep;
using state::Settlement;
using testing_support::PostgresServer;
using testing_support::TempDir;

constexpr const char* kPassword = "group-commit-pw";

// A ledger that forwards everything to `inner`, records the size of every batch
// it writes and, while closed, holds the first batch until it is opened.
class Gate final : public Ledger {
public:
    explicit Gate(std::unique_ptr<Ledger> inner) : inner_(std::move(inner)) {}

    using Ledger::book;
    using Ledger::settle;
    platform::Result<state::UsageState> readToday() override { return inner_->readToday(); }
    platform::Result<Booking> book(const BookingRequest& r) override { return inner_->book(r); }
    platform::Result<void> settle(const Booking& b, const Settlement& s) override { return inner_->settle(b, s); }
    void writeBatch(std::span<LedgerStep> steps) override {
        {
            std::unique_lock lock(mu_);
            sizes_.push_back(steps.size());
            held_ = held_ || holding_;
            holding_ = false;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
        if (beforeWrite) beforeWrite(sizes_.size());
        inner_->writeBatch(steps);
    }
    platform::Result<std::optional<state::Pause>> readPause() override { return inner_->readPause(); }
    platform::Result<state::Pause> pause(const std::string& reason) override { return inner_->pause(reason); }
    platform::Result<bool> resume() override { return inner_->resume(); }
    platform::Result<void> admit(const CallRecord& c) override { return inner_->admit(c); }
    platform::Result<std::vector<CallRecord>> readCalls(const std::string& a, const std::string& b) override {
        return inner_->readCalls(a, b);
    }
    platform::Result<std::string> signingKey() override { return inner_->signingKey(); }
    platform::Result<state::Policy> readPolicy() override { return inner_->readPolicy(); }
    platform::Result<std::optional<state::PolicyChange>> changePolicy(const state::PolicyChange& c) override {
        return inner_->changePolicy(c);
    }
    platform::Result<std::vector<state::PolicyChange>> readPolicyChanges() override {
        return inner_->readPolicyChanges();
    }

    // Holds the next batch until open().
    void hold() {
        std::lock_guard lock(mu_);
        holding_ = true;
    }
    // Waits until a batch is held.
    void awaitHeld() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return held_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<size_t> sizes() {
        std::lock_guard lock(mu_);
        return sizes_;
    }
    // Runs in the writing thread before batch n (from 1) reaches the ledger.
    std::function<void(size_t)> beforeWrite;

private:
    std::unique_ptr<Ledger> inner_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<size_t> sizes_;
    bool holding_ = false, held_ = false;
};

BookingRequest request(const std::string& id, int64_t sats, const std::string& tool = "dns-lookup") {
    return BookingRequest{.apiSats = sats,
                          .topupSats = 0,
                          .tool = tool,
                          .toolCap = std::nullopt,
                          .call = CallRecord{.id = id, .time = "", .tool = tool, .priceSats = sats, .payment = "bearer",
                                             .outcome = CallOutcome::Uncertain, .httpStatus = 0, .durationMs = -1,
                                             .host = "group-host", .pid = 7, .mcpClient = "group-client"}};
}

// One step of a scripted batch: a booking of `sats` by call `id`, or (sats < 0)
// the settlement of the booking of call `id` made before, given back when
// `giveBack`, else succeeded.
struct Op {
    std::string id;
    int64_t sats;
    bool giveBack = false;
    std::string tool = "dns-lookup";
};

// What a script left: each step's outcome ("ok" or the error's message), the
// counters, and each call's journaled outcome.
struct Outcome {
    std::vector<std::string> results;
    state::UsageState usage;
    std::map<std::string, std::string> journal;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    for (const auto& r : o.results) os << "[" << r << "] ";
    os << "usage " << o.usage.APISats << "/" << o.usage.Calls;
    for (const auto& [id, outcome] : o.journal) os << " " << id << "=" << outcome;
    return os;
}

class LedgerKind {
public:
    virtual ~LedgerKind() = default;
    // A new handle on ledger `name` (the same name: the same ledger).
    virtual std::unique_ptr<Ledger> open(const std::string& name, int64_t budget) = 0;
};

class FileKind final : public LedgerKind {
public:
    std::unique_ptr<Ledger> open(const std::string& name, int64_t budget) override {
        return std::make_unique<state::FileLedger>(dir_ / name, state::Budgets{budget, 0});
    }

private:
    TempDir dir_;
};

PostgresServer* database = nullptr;

class DatabaseKind final : public LedgerKind {
public:
    std::unique_ptr<Ledger> open(const std::string& name, int64_t budget) override {
        (void)database->query("CREATE SCHEMA IF NOT EXISTS " + name + " AUTHORIZATION ledger", {}, "kavrel");
        return std::make_unique<state::DatabaseLedger>(
            database->url("ledger", kPassword) + "?options=-c%20search_path%3D" + name, state::Budgets{budget, 0}, 30s);
    }
};

std::string today() { return platform::utcDate(std::chrono::system_clock::now()); }

Outcome outcomeOf(Ledger& ledger, std::vector<std::string> results) {
    Outcome o{std::move(results), {}, {}};
    auto usage = ledger.readToday();
    EXPECT_TRUE(usage) << usage.error().message();
    if (usage) o.usage = *usage;
    auto calls = ledger.readCalls(today(), today());
    EXPECT_TRUE(calls) << calls.error().message();
    if (calls)
        for (const CallRecord& c : *calls) o.journal[c.id] = std::string(state::outcomeName(c.outcome));
    return o;
}

std::string text(const platform::Result<Booking>& r) { return r ? "ok" : r.error().message(); }
std::string text(const platform::Result<void>& r) { return r ? "ok" : r.error().message(); }

class GroupCommitTest : public ::testing::TestWithParam<std::string> {
protected:
    static void TearDownTestSuite() {
        delete database;
        database = nullptr;
    }
    void SetUp() override {
        if (GetParam() == "file") {
            kind_ = std::make_unique<FileKind>();
            return;
        }
        if (database == nullptr) {
            database = new PostgresServer();
            if (database->ok()) database->createUser("ledger", kPassword, "kavrel");
        }
        ASSERT_TRUE(database->ok()) << database->error();
        kind_ = std::make_unique<DatabaseKind>();
    }
    // Ledger `name` with a group writing through a gate in front of a handle of its own.
    struct Grouped {
        std::unique_ptr<Ledger> own;
        Gate* gate;
        std::shared_ptr<GroupCommit> group;
        std::unique_ptr<Ledger> ledger;  // own, writing through the group
    };
    Grouped grouped(const std::string& name, int64_t budget, size_t maxBatch = 0) {
        Grouped g;
        g.own = kind_->open(name, budget);
        auto gate = std::make_unique<Gate>(kind_->open(name, budget));
        g.gate = gate.get();
        g.group = std::make_shared<GroupCommit>(std::move(gate), maxBatch);
        g.ledger = state::groupCommitted(*g.own, g.group);
        return g;
    }
    // Unique names over the run: the database keeps its schemas.
    std::string name(const std::string& what) {
        static int n = 0;
        return what + "_" + std::to_string(++n);
    }

    // Runs `prelude` (bookings, one after another), then `holder` (a booking,
    // whose write is held), then queues `batch` behind it in its order, all
    // written as the next batch once the holder's write goes on. Returns what
    // came of each step of all three, in that order.
    static std::vector<std::string> script(Grouped& g, const std::vector<Op>& prelude, const Op& holder,
                                           const std::vector<Op>& batch) {
        std::map<std::string, Booking> booked;
        std::vector<std::string> results;
        for (const Op& op : prelude) {
            auto b = g.ledger->book(request(op.id, op.sats, op.tool));
            results.push_back(text(b));
            if (b) booked[op.id] = *b;
        }
        std::vector<std::string> later(batch.size() + 1);
        std::vector<std::thread> threads;
        g.gate->hold();
        threads.emplace_back([&] { later[0] = text(g.ledger->book(request(holder.id, holder.sats))); });
        g.gate->awaitHeld();
        for (size_t i = 0; i < batch.size(); ++i) {
            threads.emplace_back([&, i] {
                const Op& op = batch[i];
                if (op.sats >= 0) {
                    later[i + 1] = text(g.ledger->book(request(op.id, op.sats, op.tool)));
                } else {
                    later[i + 1] = text(g.ledger->settle(
                        booked.at(op.id), {.outcome = op.giveBack ? CallOutcome::GivenBack : CallOutcome::Succeeded,
                                           .paidTopupSats = 0, .httpStatus = 200, .durationMs = 3}));
                }
            });
            while (g.group->waiting() < i + 1) std::this_thread::sleep_for(100us);
        }
        g.gate->open();
        for (auto& t : threads) t.join();
        results.insert(results.end(), later.begin(), later.end());
        return results;
    }
    // The same steps one after another on `ledger`, without a group.
    static std::vector<std::string> alone(Ledger& ledger, const std::vector<Op>& prelude, const Op& holder,
                                          const std::vector<Op>& batch) {
        std::map<std::string, Booking> booked;
        std::vector<std::string> results;
        std::vector<Op> all = prelude;
        all.push_back(holder);
        all.insert(all.end(), batch.begin(), batch.end());
        for (const Op& op : all) {
            if (op.sats >= 0) {
                auto b = ledger.book(request(op.id, op.sats, op.tool));
                results.push_back(text(b));
                if (b) booked[op.id] = *b;
            } else {
                results.push_back(text(ledger.settle(
                    booked.at(op.id), {.outcome = op.giveBack ? CallOutcome::GivenBack : CallOutcome::Succeeded,
                                       .paidTopupSats = 0, .httpStatus = 200, .durationMs = 3})));
            }
        }
        return results;
    }

    std::unique_ptr<LedgerKind> kind_;
};

// A batch that books, refuses and settles in turns: every step's result, the
// counters and the journal are those of the same steps run alone in that order.
TEST_P(GroupCommitTest, BatchDecidesEachStepAsAloneInArrivalOrder) {
    const std::vector<Op> prelude = {{"p1", 20}, {"p2", 10}};
    const Op holder{"h", 5};
    const std::vector<Op> batch = {
        {"b1", 10},               // 45 > 40: refused
        {"p1", -1, true},         // gives 20 back
        {"b2", 20, false, "whois"},  // 35, on another tool's row
        {"p2", -1, false},        // counts a call
        {"b3", 5},                // 40: the budget exactly
        {"b4", 1, false, "whois"},  // refused
    };
    auto g = grouped(name("order"), 40);
    const Outcome together = outcomeOf(*g.ledger, script(g, prelude, holder, batch));
    auto reference = kind_->open(name("alone"), 40);
    const Outcome one = outcomeOf(*reference, alone(*reference, prelude, holder, batch));
    EXPECT_EQ(together, one);
    EXPECT_EQ(together.usage.APISats, 40);
    EXPECT_EQ(together.usage.Calls, 1);
    EXPECT_EQ(together.results[3], "daily API budget would be exceeded: 35 + 10 > 40 sats");
    // The held write was alone; the six steps behind it went out as one batch.
    EXPECT_EQ(g.gate->sizes().back(), batch.size());
}

// 64 threads book 10 sats each against a budget of 400 and settle what they
// booked: exactly 40 are booked and counted, the other 24 refused, whatever the
// batches were.
TEST_P(GroupCommitTest, SixtyFourCallsShareOneBudgetExactly) {
    constexpr int kThreads = 64, kFits = 40;
    auto g = grouped(name("budget"), kFits * 10);
    std::atomic<int> ok{0}, refused{0}, failed{0};
    std::vector<std::thread> threads;
    g.gate->hold();  // the first write waits until every other call has queued
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto b = g.ledger->book(request("c" + std::to_string(i), 10));
            if (!b) {
                (b.error().find<state::BookingRefusal>() ? refused : failed)++;
                return;
            }
            auto s = g.ledger->settle(*b, {.outcome = CallOutcome::Succeeded, .paidTopupSats = 0, .httpStatus = 200,
                                          .durationMs = 1});
            (s ? ok : failed)++;
        });
    }
    g.gate->awaitHeld();
    while (g.group->waiting() < kThreads - 1) std::this_thread::sleep_for(100us);
    g.gate->open();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kFits);
    EXPECT_EQ(refused, kThreads - kFits);
    EXPECT_EQ(failed, 0);
    const Outcome o = outcomeOf(*g.ledger, {});
    EXPECT_EQ(o.usage.APISats, kFits * 10);
    EXPECT_EQ(o.usage.Calls, kFits);
    std::map<std::string, int> by;
    for (const auto& [id, outcome] : o.journal) by[outcome]++;
    EXPECT_EQ(by, (std::map<std::string, int>{{"refused_budget", kThreads - kFits}, {"succeeded", kFits}}));
    const auto sizes = g.gate->sizes();
    // Every other booking went out in the one batch behind the held write (with
    // the held call's settlement when it queued before that batch began).
    EXPECT_GE(sizes.at(1), static_cast<size_t>(kThreads - 1));
    // A batch of at most one step is today's write per call.
    auto single = grouped(name("single"), 100, 1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(single.ledger->book(request("s" + std::to_string(i), 1)));
    EXPECT_EQ(single.gate->sizes(), (std::vector<size_t>{1, 1, 1}));
}

// A write that fails in the middle of the calls fails every step of its batch,
// refusals apart, and stores none of them; the batches before it stand and the
// next call is written again.
TEST_P(GroupCommitTest, FailedWriteFailsEveryStepOfItsBatch) {
    const std::string ledgerName = name("fault");
    auto g = grouped(ledgerName, 1000);
    // The batch behind the held write (the third: the prelude's, the holder's,
    // this one) fails to write: the file ledger's flush of usage.json, the
    // database's COMMIT (a deferred constraint trigger added just before it).
    class FailingSync final : public platform::FsFaults {
    public:
        int before(platform::FsCall call) override { return call == platform::FsCall::Sync && !failed_.exchange(true) ? EIO : 0; }

    private:
        std::atomic<bool> failed_{false};
    } faults;
    const bool file = GetParam() == "file";
    g.gate->beforeWrite = [&](size_t n) {
        if (n != 3) return;
        if (file) {
            platform::setFsFaults(&faults);
            return;
        }
        (void)database->query("CREATE FUNCTION " + ledgerName + ".fail() RETURNS trigger LANGUAGE plpgsql AS $$"
                              " BEGIN RAISE EXCEPTION 'injected failure' USING ERRCODE = '23514'; END $$", {}, "kavrel");
        (void)database->query("CREATE CONSTRAINT TRIGGER fail AFTER UPDATE ON " + ledgerName +
                                  ".kavrel_usage DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " +
                                  ledgerName + ".fail()", {}, "kavrel");
    };
    auto results = script(g, {{"p1", 100}}, {"h", 10}, {{"b1", 10}, {"p1", -1, false}, {"b2", 2000}, {"b3", 20}});
    platform::setFsFaults(nullptr);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], "ok");
    EXPECT_EQ(results[1], "ok");  // the held write, alone
    const std::string failure = results[2];
    EXPECT_NE(failure, "ok");
    EXPECT_EQ(results[3], failure);  // the settlement
    // A refusal stands where its journal line was written (the file's go out
    // before the counters); the database's went with the transaction.
    EXPECT_EQ(results[4], file ? "daily API budget would be exceeded: 120 + 2000 > 1000 sats" : failure);
    EXPECT_EQ(results[5], failure);
    Outcome o = outcomeOf(*g.ledger, {});
    EXPECT_EQ(o.usage.APISats, 110);
    EXPECT_EQ(o.usage.Calls, 0);
    // The file's journal keeps the failed bookings as given back; the database's
    // transaction left no trace of them.
    std::map<std::string, std::string> journal = {{"p1", "uncertain"}, {"h", "uncertain"}};
    if (file) journal.insert({{"b1", "given_back"}, {"b2", "refused_budget"}, {"b3", "given_back"}});
    EXPECT_EQ(o.journal, journal);
    if (!file) (void)database->query("DROP TRIGGER fail ON " + ledgerName + ".kavrel_usage", {}, "kavrel");
    EXPECT_EQ(text(g.ledger->book(request("after", 1))), "ok");
}

INSTANTIATE_TEST_SUITE_P(Ledgers, GroupCommitTest, ::testing::Values("file", "database"),
                         [](const auto& info) { return info.param; });

}  // namespace
