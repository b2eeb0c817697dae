// The spending policy inside both ledgers, the file ledger in a state directory
// and the database ledger on a real PostgreSQL server, held to the same
// expectations: caps, the pause switch and the budgets refuse in their order in
// the same atomic step that books; every attempt is journaled with its outcome;
// a journal that cannot be written books nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "state/database_ledger.h"
#include "state/file_ledger.h"
#include "support/files.h"
#include "support/postgres.h"

namespace {

using namespace std::chrono_literals;
using state::Booking;
using state::BookingRequest;
using state::Budgets;
using state::CallOutcome;
using state::CallRecord;
using state::Ledger;
using testing_support::PostgresServer;
using testing_support::TempDir;

constexpr const char* kPassword = "policy-pw";

enum class Kind { File, Database };

class LedgerPolicy : public testing::TestWithParam<Kind> {
protected:
    // The server is started whichever Kind runs first. A failed start is not reported here but in
    // SetUp, and only for the database variant, so the file variant can still run on a machine
    // where the server does not come up.
    static void SetUpTestSuite() {
        server_ = new PostgresServer();
        if (server_->ok()) server_->createUser("policy", kPassword, "kavrel");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (GetParam() == Kind::Database) {
            ASSERT_TRUE(server_->ok()) << server_->error();
            // The counter is static and never reset, so the first database test works in policy1,
            // the next in policy2, and no test sees rows left by another on the shared server.
            schema_ = "policy" + std::to_string(++schemas_);
            // The schema belongs to the role the ledger logs in as, which lets the ledger work in
            // it without further grants.
            admin("CREATE SCHEMA " + schema_ + " AUTHORIZATION policy");
        }
    }

    // A new handle on this test's ledger storage: every handle shares it, as the
    // processes or machines of a fleet do.
    // `clock`: the day the ledger books on (the system's by default).
    std::unique_ptr<Ledger> open(Budgets budgets, platform::Clock clock = {}) {
        if (GetParam() == Kind::File)
            return std::make_unique<state::FileLedger>(dir_.path(), budgets,
                                                       clock ? clock : platform::systemClock());
        return std::make_unique<state::DatabaseLedger>(
            server_->url("policy", kPassword) + "?options=-c%20search_path%3D" + schema_, budgets, 30s, clock);
    }
    // Makes every further journal write fail.
    void breakJournal(const std::string& today) {
        if (GetParam() == Kind::File) {
            const std::string path = dir_ / state::journalFileName(today);
            ::unlink(path.c_str());
            ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), path.c_str()), 0);
        } else {
            admin("REVOKE INSERT ON " + schema_ + ".kavrel_calls FROM policy");
        }
    }
    static std::vector<std::vector<std::string>> admin(const std::string& sql) {
        auto r = server_->query(sql, {}, "kavrel");
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : std::vector<std::vector<std::string>>{};
    }
    static CallRecord call(const std::string& tool, int64_t price) {
        static int n = 0;
        char id[17];
        std::snprintf(id, sizeof id, "%016x", ++n);
        return CallRecord{.id = id, .time = "", .tool = tool, .priceSats = price, .payment = "bearer",
                          .outcome = CallOutcome::Uncertain, .httpStatus = 0, .durationMs = -1,
                          .host = "host-a", .pid = 4242, .mcpClient = "claude-code"};
    }
    static BookingRequest request(const std::string& tool, int64_t price, std::optional<int64_t> cap) {
        return BookingRequest{.apiSats = price, .topupSats = 0, .tool = tool, .toolCap = cap, .call = call(tool, price)};
    }

    TempDir dir_;
    std::string schema_;
    static PostgresServer* server_;
    static inline int schemas_ = 0;
};
PostgresServer* LedgerPolicy::server_ = nullptr;

TEST_P(LedgerPolicy, RefusesInOrderBooksToolCountersAndJournalsEveryAttempt) {
    auto ledger = open({.apiSats = 8, .topupSats = 0});
    auto pause = ledger->pause("drill");
    ASSERT_TRUE(pause) << pause.error().message();

    struct Step {
        BookingRequest req;
        std::string refusal;  // {pause}: the pause message
    };
    const std::string paused = "paid calls are paused since " + pause->since + ": drill";
    // Steps 1 and 2 bring dns-lookup to 6 sats. Step 3 would make 9, above the cap of 6 and the
    // budget of 8. Step 4 adds 2 for an uncapped tool and fills the budget exactly, so step 5
    // fails on the budget although its own cap of 50 has room.
    std::vector<Step> steps = {
        {request("dns-lookup", 3, 6), paused},
        {request("dns-lookup", 3, 6), ""},
        {request("dns-lookup", 3, 6), ""},
        // Both the cap and the daily budget would be exceeded: the cap speaks.
        {request("dns-lookup", 3, 6), "daily budget of tool dns-lookup would be exceeded: 6 + 3 > 6 sats"},
        {request("word-count", 2, std::nullopt), ""},
        {request("echo", 1, 50), "daily API budget would be exceeded: 8 + 1 > 8 sats"},
    };
    std::vector<Booking> booked;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        auto got = ledger->book(steps[i].req);
        // The pause is lifted right after the first attempt and before its result is checked, so
        // only step 0 meets it.
        if (i == 0) {
            ASSERT_TRUE(ledger->resume().value());
        }
        if (steps[i].refusal.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->tool, steps[i].req.tool);
            ASSERT_TRUE(got->call);
            EXPECT_TRUE(std::regex_match(got->call->time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
                << got->call->time;
            // Only admitted steps are collected, so booked[0], booked[1] and booked[2] belong to
            // steps 1, 2 and 4.
            booked.push_back(*got);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), steps[i].refusal);
            // The error must carry the refusal type as well as the text, which lets callers tell a
            // policy refusal from a storage failure.
            EXPECT_NE(got.error().find<state::BookingRefusal>(), nullptr);
        }
    }
    ASSERT_TRUE(ledger->settle(booked[0], {.outcome = CallOutcome::GivenBack, .httpStatus = 402, .durationMs = 12}));
    ASSERT_TRUE(ledger->settle(booked[1], {.outcome = CallOutcome::Succeeded, .httpStatus = 200, .durationMs = 30}));
    ASSERT_TRUE(ledger->settle(booked[2], {.outcome = CallOutcome::Uncertain, .durationMs = 9000}));

    auto today = ledger->readToday();
    ASSERT_TRUE(today) << today.error().message();
    // Of the 8 sats booked, the 3 given back are released from the total and from the tool's
    // counter. The uncertain call keeps its 2 sats but does not count as a call, so Calls is 1.
    EXPECT_EQ(today->APISats, 5);
    EXPECT_EQ(today->Calls, 1);
    EXPECT_EQ(today->ToolSats, (std::map<std::string, int64_t, std::less<>>{{"dns-lookup", 3}, {"word-count", 2}}));

    auto calls = ledger->readCalls(today->DateUTC, today->DateUTC);
    ASSERT_TRUE(calls) << calls.error().message();
    std::map<std::string, CallRecord> byID;
    // Looking records up by id keeps the checks independent of the order in which readCalls
    // returns them.
    for (const CallRecord& c : *calls) byID[c.id] = c;
    ASSERT_EQ(byID.size(), steps.size());
    const struct {
        size_t step;
        CallOutcome outcome;
        int status;
        int64_t ms;
    } want[] = {
        {0, CallOutcome::RefusedPause, 0, -1}, {1, CallOutcome::GivenBack, 402, 12},
        {2, CallOutcome::Succeeded, 200, 30},  {3, CallOutcome::RefusedCap, 0, -1},
        {4, CallOutcome::Uncertain, 0, 9000},  {5, CallOutcome::RefusedBudget, 0, -1},
    };
    for (const auto& w : want) {
        SCOPED_TRACE("step " + std::to_string(w.step));
        CallRecord expected = *steps[w.step].req.call;
        const CallRecord& got = byID[expected.id];
        // The stamped time cannot be predicted, so it is copied over and all other fields are
        // compared with what was requested.
        expected.time = got.time;
        expected.outcome = w.outcome;
        expected.httpStatus = w.status;
        expected.durationMs = w.ms;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.time.substr(0, 10), today->DateUTC);
    }
}

// Each identity's daily budget in the same step as the other limits: after the
// tool's cap, before the daily budget; a glob's identities each have their own
// counter; one without a budget is only counted; a settlement gives back to
// the identity's counter as to the tool's.
TEST_P(LedgerPolicy, IdentityBudgetsRefuseAfterTheCapAndBeforeTheDailyBudget) {
    auto ledger = open({.apiSats = 20, .topupSats = 0});
    struct Step {
        std::string client, tool;
        std::optional<int64_t> budget, cap;
        int64_t price;
        std::string refusal;  // empty: booked
        CallOutcome refused = CallOutcome::RefusedBudget;
    };
    const Step steps[] = {
        {"alice", "dns-lookup", 10, 6, 3, ""},
        {"alice", "dns-lookup", 10, 6, 3, ""},
        {"alice", "dns-lookup", 10, 6, 3, "daily budget of tool dns-lookup would be exceeded: 6 + 3 > 6 sats",
         CallOutcome::RefusedCap},
        {"alice", "echo", 10, {}, 5, "daily budget of client alice would be exceeded: 6 + 5 > 10 sats"},
        {"bob", "echo", 10, {}, 5, ""},  // a budget of bob's own
        {"alice", "echo", 10, {}, 4, ""},
        {"carol", "echo", {}, {}, 5, ""},  // no budget: counted all the same
        // Within bob's budget, beyond the daily one.
        {"bob", "echo", 10, {}, 1, "daily API budget would be exceeded: 20 + 1 > 20 sats"},
        // Beyond both: the identity's speaks.
        {"alice", "echo", 10, {}, 1, "daily budget of client alice would be exceeded: 10 + 1 > 10 sats"},
        {"alice", "echo", 10, {}, 0, ""},  // a total equal to the budget is accepted
    };
    std::vector<Booking> booked;
    std::vector<CallRecord> sent;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        BookingRequest req = request(st.tool, st.price, st.cap);
        req.client = st.client;
        req.clientBudget = st.budget;
        req.call->client = st.client;
        req.call->clientId = st.client == "carol" ? "web-app" : "";
        sent.push_back(*req.call);
        auto got = ledger->book(req);
        if (st.refusal.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->client, st.client);
            booked.push_back(*got);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), st.refusal);
        const auto* why = got.error().find<state::BookingRefusal>();
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(why->outcome, st.refused);
    }
    using Counters = std::map<std::string, int64_t, std::less<>>;
    auto today = ledger->readToday();
    ASSERT_TRUE(today) << today.error().message();
    EXPECT_EQ(today->APISats, 20);
    EXPECT_EQ(today->ClientSats, (Counters{{"alice", 10}, {"bob", 5}, {"carol", 5}}));

    // Given back: alice's first call and bob's; alice's second succeeds.
    ASSERT_TRUE(ledger->settle(booked[0], {.outcome = CallOutcome::GivenBack}));
    ASSERT_TRUE(ledger->settle(booked[1], {.outcome = CallOutcome::Succeeded, .httpStatus = 200}));
    ASSERT_TRUE(ledger->settle(booked[2], {.outcome = CallOutcome::GivenBack}));
    ASSERT_TRUE(ledger->settle(booked[3], {.outcome = CallOutcome::Uncertain}));
    today = ledger->readToday();
    ASSERT_TRUE(today) << today.error().message();
    EXPECT_EQ(today->APISats, 12);
    EXPECT_EQ(today->ToolSats, (Counters{{"dns-lookup", 3}, {"echo", 9}}));
    EXPECT_EQ(today->ClientSats, (Counters{{"alice", 7}, {"bob", 0}, {"carol", 5}}));
    // What was given back may be booked again, and no more.
    BookingRequest again = request("echo", 3, std::nullopt);
    again.client = "alice";
    again.clientBudget = 10;
    EXPECT_TRUE(ledger->book(again));
    again.apiSats = 1;
    again.call = call("echo", 1);
    auto over = ledger->book(again);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "daily budget of client alice would be exceeded: 10 + 1 > 10 sats");

    // The journal names each attempt's identity.
    auto calls = ledger->readCalls(today->DateUTC, today->DateUTC);
    ASSERT_TRUE(calls) << calls.error().message();
    std::map<std::string, CallRecord> byID;
    for (const CallRecord& c : *calls) byID[c.id] = c;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(byID[sent[i].id].client, sent[i].client);
        EXPECT_EQ(byID[sent[i].id].clientId, sent[i].clientId);
        if (!steps[i].refusal.empty()) {
            EXPECT_EQ(byID[sent[i].id].outcome, steps[i].refused);
        }
    }
}

TEST_P(LedgerPolicy, OnePauseStopsEveryUserOfTheLedgerUntilResumed) {
    // Two handles on the same storage stand for two processes: a pause set through one must be
    // seen through the other.
    auto operatorSide = open({1000, 0});
    auto agentSide = open({1000, 0});
    EXPECT_EQ(agentSide->readPause().value(), std::nullopt);
    EXPECT_FALSE(operatorSide->resume().value()) << "resume without a pause says so";

    auto paused = operatorSide->pause("");
    ASSERT_TRUE(paused) << paused.error().message();
    EXPECT_EQ(agentSide->readPause().value(), paused.value());
    const CallRecord c = call("echo", 1);
    auto admitted = agentSide->admit(c);
    ASSERT_FALSE(admitted);
    // Without a reason the message ends after the time.
    EXPECT_EQ(admitted.error().message(), "paid calls are paused since " + paused->since);
    // Booking checks the pause itself and does not rely on an earlier admit().
    auto booked = agentSide->book(request("echo", 1, std::nullopt));
    ASSERT_FALSE(booked);
    EXPECT_EQ(booked.error().message(), "paid calls are paused since " + paused->since);

    // A second pause replaces the first.
    auto again = operatorSide->pause("audit");
    ASSERT_TRUE(again);
    EXPECT_EQ(agentSide->readPause().value()->reason, "audit");
    EXPECT_TRUE(operatorSide->resume().value());
    EXPECT_TRUE(agentSide->admit(call("echo", 1)));
    EXPECT_TRUE(agentSide->book(request("echo", 1, std::nullopt)));

    const std::string day = agentSide->readToday()->DateUTC;
    auto calls = operatorSide->readCalls(day, day);
    ASSERT_TRUE(calls) << calls.error().message();
    // A multiset ignores order but keeps repeats, so the refused admit() and the refused book()
    // must each have left a record.
    std::multiset<CallOutcome> outcomes;
    for (const CallRecord& r : *calls) outcomes.insert(r.outcome);
    // admit() journals only a refusal: the admitted call is journaled once, when booked.
    EXPECT_EQ(outcomes, (std::multiset<CallOutcome>{CallOutcome::RefusedPause, CallOutcome::RefusedPause,
                                                    CallOutcome::Uncertain}));
}

TEST_P(LedgerPolicy, AJournalThatCannotBeWrittenBooksNothing) {
    auto ledger = open({1000, 0});
    auto first = ledger->book(request("echo", 4, 10));
    ASSERT_TRUE(first) << first.error().message();
    const state::UsageState before = ledger->readToday().value();
    // The day is taken from the first booking's own stamp, so the file made unusable is the one
    // that booking was journaled in.
    breakJournal(first->call->time);
    auto refused = ledger->book(request("echo", 4, 10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().find('\n'), std::string::npos);
    if (GetParam() == Kind::File) {
        EXPECT_EQ(refused.error().message(),
                  "call journal " + dir_ / state::journalFileName(first->call->time) + " is a symbolic link");
    } else {
        EXPECT_EQ(refused.error().message(), "ledger database: permission denied for table kavrel_calls");
    }
    EXPECT_EQ(ledger->readToday().value(), before);
    // The price of 40 exceeds the cap of 10, so this attempt is refused by policy and has only its
    // refusal to journal; usage must still stay at the 4 sats of the first booking.
    EXPECT_FALSE(ledger->book(request("echo", 40, 10))) << "a refusal that cannot be journaled is an error too";
    EXPECT_EQ(ledger->readToday().value(), before);
}

TEST_P(LedgerPolicy, ABookingSettlesOnTheDayItWasBookedOn) {
    using namespace std::chrono;
    auto now = std::make_shared<system_clock::time_point>(sys_days(2026y / 12 / 15) + 23h + 59min);
    auto ledger = open({1000, 0}, [now] { return *now; });
    auto givenBack = ledger->book(request("echo", 5, std::nullopt));
    auto succeeded = ledger->book(request("echo", 7, std::nullopt));
    ASSERT_TRUE(givenBack && succeeded);
    EXPECT_EQ(givenBack->dateUTC, "2026-12-15");
    // Past midnight UTC: the new day books its own call, then the two of the day
    // before settle. Neither may touch the new day's counters.
    *now += 2min;
    ASSERT_TRUE(ledger->book(request("echo", 3, std::nullopt)));
    ASSERT_TRUE(ledger->settle(*givenBack, {.outcome = CallOutcome::GivenBack, .httpStatus = 402}));
    ASSERT_TRUE(ledger->settle(*succeeded, {.outcome = CallOutcome::Succeeded, .httpStatus = 200}));
    EXPECT_EQ(ledger->readToday().value(),
              (state::UsageState{"2026-12-16", 3, 0, 0, {{"echo", 3}}}));
    if (GetParam() == Kind::Database) {
        // The day before keeps its own account: the success counted, the refusal given back.
        *now -= 2min;
        EXPECT_EQ(ledger->readToday().value(), (state::UsageState{"2026-12-15", 7, 1, 0, {{"echo", 7}}}));
    }
    auto calls = ledger->readCalls("2000-01-01", "2999-12-31");
    ASSERT_TRUE(calls) << calls.error().message();
    std::map<std::string, CallOutcome> outcomes;
    for (const CallRecord& c : *calls) outcomes[c.id] = c.outcome;
    EXPECT_EQ(outcomes[givenBack->call->id], CallOutcome::GivenBack);
    EXPECT_EQ(outcomes[succeeded->call->id], CallOutcome::Succeeded);
}

// Counters set by hand to the ends of the 64-bit range: no sum or difference
// wraps round, so nothing is let through, and settlements stop at the limits.
TEST_P(LedgerPolicy, StoredCountersAtTheLimitsNeitherWrapNorOpenTheBudget) {
    using namespace std::chrono;
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max(), kLeast = std::numeric_limits<int64_t>::min();
    auto ledger = open({1000, 1000}, [] { return sys_days(2026y / 12 / 15) + 12h; });
    ASSERT_TRUE(ledger->readToday());  // the database ledger's tables exist from here
    auto store = [&](int64_t api, int64_t calls, int64_t topup, int64_t tool) {
        if (GetParam() == Kind::File) {
            testing_support::writeFileText(
                dir_ / "usage.json",
                "{\"date_utc\":\"2026-12-15\",\"api_sats\":" + std::to_string(api) + ",\"successful_calls\":" +
                    std::to_string(calls) + ",\"qel402_topup_sats\":" + std::to_string(topup) +
                    ",\"tool_sats\":{\"echo\":" + std::to_string(tool) + "}}");
            return;
        }
        admin("INSERT INTO " + schema_ + ".kavrel_usage VALUES ('2026-12-15', " + std::to_string(api) + ", " +
              std::to_string(calls) + ", " + std::to_string(topup) +
              ") ON CONFLICT (date_utc) DO UPDATE SET api_sats = EXCLUDED.api_sats,"
              " successful_calls = EXCLUDED.successful_calls, qel402_topup_sats = EXCLUDED.qel402_topup_sats");
        admin("INSERT INTO " + schema_ + ".kavrel_tool_usage VALUES ('2026-12-15', 'echo', " + std::to_string(tool) +
              ") ON CONFLICT (date_utc, tool) DO UPDATE SET api_sats = EXCLUDED.api_sats");
    };
    const std::string most = std::to_string(kMost);

    store(kMost, 0, 0, 0);
    auto refused = ledger->book({.apiSats = 1, .topupSats = 0, .tool = "echo"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "daily API budget would be exceeded: " + most + " + 1 > 1000 sats");
    store(0, 0, kMost, 0);
    refused = ledger->book({.apiSats = 0, .topupSats = 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "daily Qel-402 top-up budget would be exceeded: " + most + " + 1 > 1000 sats");
    store(0, 0, 0, kMost);
    refused = ledger->book({.apiSats = 1, .topupSats = 0, .tool = "echo", .toolCap = 10});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "daily budget of tool echo would be exceeded: " + most + " + 1 > 10 sats");

    // A tool tally without a cap and the count of calls stay at the top; what a
    // settlement gives back from the bottom of the range ends at zero.
    store(-5, kMost, kLeast, kMost);
    auto booked = ledger->book({.apiSats = 5, .topupSats = 0, .tool = "echo"});
    ASSERT_TRUE(booked) << booked.error().message();
    ASSERT_TRUE(ledger->settle(*booked, {.outcome = CallOutcome::Succeeded}));
    EXPECT_EQ(ledger->readToday().value(), (state::UsageState{"2026-12-15", 0, kMost, 0, {{"echo", kMost}}}));
    booked = ledger->book({.apiSats = 5, .topupSats = 7, .tool = "echo"});
    ASSERT_TRUE(booked) << booked.error().message();
    store(kLeast, 0, kLeast, kLeast);
    ASSERT_TRUE(ledger->settle(*booked, {.outcome = CallOutcome::GivenBack}));
    EXPECT_EQ(ledger->readToday().value(), (state::UsageState{"2026-12-15", 0, 0, 0, {{"echo", 0}}}));
}

// Calls booked within one second are read back in the order they were booked,
// whatever their ids say.
TEST_P(LedgerPolicy, CallsAreReadInTheOrderTheyWereBooked) {
    auto ledger = open({.apiSats = 100, .topupSats = 0});
    std::vector<std::string> booked;
    for (const char* id : {"ffff000000000000", "0000000000000000", "8888000000000000", "1111000000000000"}) {
        BookingRequest req = request("echo", 1, std::nullopt);
        req.call->id = id;
        ASSERT_TRUE(ledger->book(req));
        booked.push_back(id);
    }
    auto today = ledger->readToday();
    ASSERT_TRUE(today) << today.error().message();
    auto calls = ledger->readCalls(today->DateUTC, today->DateUTC);
    ASSERT_TRUE(calls) << calls.error().message();
    std::vector<std::string> read;
    for (const CallRecord& c : *calls) read.push_back(c.id);
    EXPECT_EQ(read, booked);
}

// The fleet policy: a change by one user of the ledger is stored with who, where
// and when, recorded in the history, and seen by another user's next booking,
// which reads it inside its own atomic step. A policy the booking cannot use
// books nothing and journals nothing; a booking without limits never reads it.
TEST_P(LedgerPolicy, ABookingAppliesThePolicyItReadsInItsOwnStep) {
    auto operatorSide = open({1000, 0});
    auto agent = open({1000, 0});
    // The daily budget the policy gives, else the ledger's own.
    const state::BookingLimitsFn fromPolicy = [](const state::Policy& p) -> platform::Result<state::BookingLimits> {
        auto it = p.find("daily_budget_sats");
        if (it == p.end()) return state::BookingLimits{{1000, 0}, std::nullopt};
        if (it->second.value == "bad") return platform::fail("the fleet policy's daily_budget_sats is not valid");
        return state::BookingLimits{{std::stoll(it->second.value), 0}, std::nullopt};
    };
    auto limited = [&](int64_t price) {
        BookingRequest r = request("echo", price, std::nullopt);
        r.limits = fromPolicy;
        return r;
    };
    ASSERT_TRUE(agent->book(limited(3)));
    EXPECT_EQ(agent->readPolicy().value(), state::Policy{});

    auto set = operatorSide->changePolicy({.time = {}, .key = "daily_budget_sats", .value = "5", .by = "cli:ops", .host = "desk"});
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_TRUE(*set);
    EXPECT_TRUE(std::regex_match((*set)->time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << (*set)->time;
    EXPECT_EQ(agent->readPolicy().value(),
              (state::Policy{{"daily_budget_sats", {"5", "cli:ops", "desk", (*set)->time}}}));

    ASSERT_TRUE(agent->book(limited(2)));
    auto refused = agent->book(limited(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "daily API budget would be exceeded: 5 + 1 > 5 sats");
    // Without limits the ledger's own budgets apply, the policy unread.
    ASSERT_TRUE(agent->book(request("echo", 1, std::nullopt)));

    ASSERT_TRUE(operatorSide->changePolicy({.time = {}, .key = "daily_budget_sats", .value = "bad", .by = "cli:ops", .host = "desk"}));
    const BookingRequest failing = limited(0);
    auto closed = agent->book(failing);
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().message().find("the fleet policy's daily_budget_sats is not valid"), std::string::npos)
        << closed.error().message();
    EXPECT_EQ(closed.error().find<state::BookingRefusal>(), nullptr);
    auto today = agent->readToday();
    ASSERT_TRUE(today);
    EXPECT_EQ(today->APISats, 6);
    auto calls = agent->readCalls(today->DateUTC, today->DateUTC);
    ASSERT_TRUE(calls);
    EXPECT_EQ(calls->size(), 4u) << "the failed booking is not journaled";
    for (const CallRecord& c : *calls) EXPECT_NE(c.id, failing.call->id);

    auto unset = operatorSide->changePolicy({.time = {}, .key = "daily_budget_sats", .value = std::nullopt, .by = "cli:ops", .host = "desk"});
    ASSERT_TRUE(unset && *unset);
    EXPECT_EQ(operatorSide->changePolicy({.time = {}, .key = "daily_budget_sats", .value = std::nullopt, .by = "cli:ops", .host = "desk"}).value(),
              std::nullopt) << "unsetting what is not set records nothing";
    ASSERT_TRUE(agent->book(limited(10)));

    auto history = agent->readPolicyChanges();
    ASSERT_TRUE(history) << history.error().message();
    ASSERT_EQ(history->size(), 3u);
    EXPECT_EQ((*history)[0], **set);
    EXPECT_EQ((*history)[1].value, "bad");
    EXPECT_EQ((*history)[2], **unset);
    EXPECT_EQ((*history)[2].value, std::nullopt);
    // The journal of calls knows nothing of the policy.
    EXPECT_EQ(agent->readCalls(today->DateUTC, today->DateUTC).value().size(), 5u);
}

// A policy that cannot be read refuses a booking that needs it: a file in the
// way of policy.json, a table the ledger's user may not read.
TEST_P(LedgerPolicy, APolicyThatCannotBeReadBooksNothing) {
    auto ledger = open({1000, 0});
    if (GetParam() == Kind::File) {
        ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), (dir_ / "policy.json").c_str()), 0);
    } else {
        ASSERT_TRUE(ledger->readToday());  // the tables are made
        admin("REVOKE SELECT ON " + schema_ + ".kavrel_policy FROM policy");
        admin("ALTER TABLE " + schema_ + ".kavrel_policy OWNER TO postgres");
    }
    BookingRequest r = request("echo", 1, std::nullopt);
    r.limits = [](const state::Policy&) -> platform::Result<state::BookingLimits> {
        return state::BookingLimits{{1000, 0}, std::nullopt};
    };
    auto booked = ledger->book(r);
    ASSERT_FALSE(booked);
    EXPECT_EQ(booked.error().find<state::BookingRefusal>(), nullptr);
    EXPECT_FALSE(ledger->readPolicy());
    EXPECT_FALSE(ledger->changePolicy({.time = {}, .key = "max_call_sats", .value = "1", .by = "cli:ops", .host = "desk"}));
}

INSTANTIATE_TEST_SUITE_P(BothLedgers, LedgerPolicy, testing::Values(Kind::File, Kind::Database),
                         [](const testing::TestParamInfo<Kind>& info) {
                             // The returned text becomes the end of each test's name, so a failure
                             // shows which ledger it came from.
                             return info.param == Kind::File ? std::string("File") : std::string("Database");
                         });

}  // namespace
