// build/kavrel with its ledger in PostgreSQL (KAVREL_LEDGER_URL), against
// kavrel-sandbox and a PostgreSQL server of the test's own, as a fleet runs it:
// clients of several machines (state directories and token files) share one
// daily budget; clients killed at any moment never let the service see a request
// that was not booked; a stopped database fails calls closed and is used again
// once back; bad settings and refusing databases end in one line without the
// password. The ledger's own rules under concurrency, kills and failures are
// proved against the server in unit/database_ledger*_test.cpp; these tests prove
// that the program uses them, and what the service sees.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "postgres.h"
#include "sandbox.h"
#include "client/spend_policy.h"
#include "state/database_ledger.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::PostgresServer;
using testing_support::runKavrel;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::writeFileText;
using Env = std::map<std::string, std::string>;

constexpr const char* kPassword = "fleet-s3cret-pw";
constexpr int kMachines = 4;
constexpr const char* kToday = "CAST(now() AT TIME ZONE 'UTC' AS date)";

// One kavrel process in the background: standard input a pipe the test holds,
// so that a call with --data @- waits until the test sends its body; killed and
// reaped on destruction if still running.
class Background : public testing_support::Child {
public:
    Background(const std::vector<std::string>& args, const Env& env)
        : Child({.argv = withProgram(args), .env = env}) {
        EXPECT_TRUE(started()) << error();
    }
    // Writes `input` and closes standard input.
    void release(const std::string& input) {
        send(input);
        closeInput();
    }

private:
    static std::vector<std::string> withProgram(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KAVREL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

struct Counters {
    int64_t api = 0, calls = 0, topup = 0;
    friend bool operator==(const Counters&, const Counters&) = default;
};
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{api " << c.api << ", calls " << c.calls << ", topup " << c.topup << "}";
}

// One PostgreSQL server and one sandbox for the whole file. The ledger's user
// "fleet" connects without its password being checked (hundreds of short client
// processes would spend most of their time in SCRAM's key stretching), and holds
// only the privileges an administrator would grant on a table made for it.
class DatabaseLedgerE2E : public testing::Test {
protected:
    static void SetUpTestSuite() {
        db_ = new PostgresServer({.durable = false, .trustedUsers = {"fleet"}});
        if (!db_->ok()) return;
        db_->createUser("fleet", kPassword);
        db_->createUser("owner", kPassword, "kavrel");
        db_->createUser("nogrants", kPassword);
        for (std::string_view table : {state::kLedgerTableSQL, state::kToolUsageTableSQL, state::kClientUsageTableSQL,
                                   state::kPauseTableSQL,
                                       state::kCallsTableSQL, state::kCallsIndexSQL, state::kPolicyTableSQL,
                                       state::kPolicyChangesTableSQL})
            admin(std::string(table));
        admin("GRANT SELECT, INSERT, UPDATE, DELETE ON kavrel_policy, kavrel_policy_changes TO fleet");
        admin("GRANT SELECT, INSERT, UPDATE ON kavrel_usage, kavrel_tool_usage, kavrel_client_usage, kavrel_calls TO fleet");
        admin("GRANT SELECT, INSERT, UPDATE, DELETE ON kavrel_pause TO fleet");
        sandbox_ = new Sandbox();
    }
    static void TearDownTestSuite() {
        delete sandbox_;
        delete db_;
        sandbox_ = nullptr;
        db_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(db_->ok()) << db_->error();
        ASSERT_TRUE(sandbox_->ok());
        sandbox_->reset();
        for (int m = 0; m < kMachines; ++m) {
            sandbox_->seedSession(token(m), 1'000'000);
            writeFileText(machines_.file("token-" + std::to_string(m)), token(m) + "\n");
        }
        admin(std::string("DELETE FROM kavrel_usage WHERE date_utc = ") + kToday);
        admin(std::string("DELETE FROM kavrel_tool_usage WHERE date_utc = ") + kToday);
        admin("DELETE FROM kavrel_calls");
        admin("DELETE FROM kavrel_pause");
        admin("DELETE FROM kavrel_policy");
        admin("DELETE FROM kavrel_policy_changes");
    }

    static std::vector<std::vector<std::string>> admin(const std::string& sql,
                                                       const std::vector<platform::PgParam>& params = {}) {
        auto r = db_->query(sql, params, "kavrel");
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : std::vector<std::vector<std::string>>{};
    }
    static std::string token(int machine) { return "fleet-token-" + std::to_string(machine); }
    std::string url() const { return db_->url("fleet", kPassword); }

    // The environment of a client on `machine`: a home, state directory and token
    // file of its own; the shared ledger; an API budget of `budget` sats.
    Env env(int machine, int64_t budget = 1000, const std::string& ledgerURL = "") const {
        const std::string home = machines_.file("home-" + std::to_string(machine));
        return {{"HOME", home},
                {"PATH", "/usr/bin:/bin"},
                {"KAVREL_BASE_URL", sandbox_->url()},
                {"KAVREL_STATE_DIR", home + "/state"},
                {"KAVREL_TOKEN_FILE", machines_.file("token-" + std::to_string(machine))},
                {"KAVREL_DAILY_BUDGET_SATS", std::to_string(budget)},
                {"KAVREL_TIMEOUT_SECONDS", "20"},
                {"KAVREL_LEDGER_URL", ledgerURL.empty() ? url() : ledgerURL}};
    }

    // Today's row (the database's day); zeros when there is none.
    static Counters row() {
        auto r = admin(std::string("SELECT api_sats, successful_calls, qel402_topup_sats FROM kavrel_usage"
                                   " WHERE date_utc = ") + kToday);
        if (r.size() != 1) return {};
        return {std::stoll(r[0][0]), std::stoll(r[0][1]), std::stoll(r[0][2])};
    }
    static void setRow(int64_t api) {
        admin(std::string("INSERT INTO kavrel_usage VALUES (") + kToday +
                  ", $1::bigint, 0, 0) ON CONFLICT (date_utc) DO UPDATE SET api_sats = EXCLUDED.api_sats,"
                  " successful_calls = 0, qel402_topup_sats = 0",
              {std::to_string(api)});
    }
    // The paid requests (echo, 1 sat each) the service has seen since the reset.
    static int64_t paidRequests() {
        int64_t n = 0;
        for (const auto& r : sandbox_->requests()) n += r.value("path", "") == "/api/echo";
        return n;
    }
    // Sessions of clients still open on the server.
    static int64_t clientSessions() {
        return std::stoll(admin("SELECT count(*) FROM pg_stat_activity WHERE usename = 'fleet'").at(0).at(0));
    }
    // A client killed after sending its password leaves a server process that
    // finishes authenticating and only then shows in pg_stat_activity (to end at
    // its first read): none may be seen for a while before the count is taken.
    static void waitForClientSessionsToEnd() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (clientSessions() > 0) quietSince = now;
            else if (now - quietSince >= 300ms) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(clientSessions(), 0) << "a killed client's session was left open";
    }

    static PostgresServer* db_;
    static Sandbox* sandbox_;
    TempDir machines_;
};
PostgresServer* DatabaseLedgerE2E::db_ = nullptr;
Sandbox* DatabaseLedgerE2E::sandbox_ = nullptr;

const std::vector<std::string> kEcho = {"call", "echo", "--data", "@-"};

TEST_F(DatabaseLedgerE2E, SixtyFourCallsFromFourMachinesGetExactlyWhatTheBudgetAdmits) {
    constexpr int kProcs = 64;
    const struct {
        int64_t start;
        int admitted;
    } rounds[] = {{0, 1}, {10, 23}, {5, 63}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.admitted);
        sandbox_->reset();
        for (int m = 0; m < kMachines; ++m) sandbox_->seedSession(token(m), 1'000'000);
        setRow(round.start);
        const int64_t budget = round.start + round.admitted;
        // Every process is running and waits for its body; then all are let go at once.
        std::vector<std::unique_ptr<Background>> procs;
        for (int i = 0; i < kProcs; ++i) procs.push_back(std::make_unique<Background>(kEcho, env(i % kMachines, budget)));
        for (auto& p : procs) p->release("{\"n\":1}");
        int succeeded = 0;
        for (auto& p : procs) {
            if (p->wait() == 0) {
                ++succeeded;
                EXPECT_EQ(p->err(), "");
                EXPECT_EQ(p->out(), "{\n  \"n\": 1\n}\n");
            } else {
                EXPECT_EQ(p->err(), "kavrel: daily API budget would be exceeded: " + std::to_string(budget) +
                                      " + 1 > " + std::to_string(budget) + " sats\n");
                EXPECT_EQ(p->out(), "");
            }
        }
        EXPECT_EQ(succeeded, round.admitted);
        EXPECT_EQ(paidRequests(), round.admitted);
        EXPECT_EQ(row(), (Counters{budget, round.admitted, 0}));
    }
}

TEST_F(DatabaseLedgerE2E, CallsKilledAtRandomMomentsNeverLetAnUnbookedRequestThrough) {
    // Kills spread over a call's whole life: start, catalog, booking, request,
    // settlement. The ledger's own steps cut short by kills are judged one by one,
    // a few hundred times, in the unit reliability test; here every request the
    // service saw must have been booked, and only a successful answer may be
    // counted as a call.
#if KAVREL_SANITIZED
    constexpr int kKills = 24;  // a sanitized process costs several times as much
#else
    constexpr int kKills = 64;
#endif
    constexpr int kProcs = kMachines;  // few at once, so that a call's course is foreseeable
    std::mt19937 rng(std::random_device{}());
    // The service takes a moment to answer, as a real one does; kills land inside
    // the paid request too, not only in the client's start-up.
    sandbox_->route(json{{"path", "/api/echo"}, {"delay_ms", 20}, {"body", json::object()}});
    auto batch = [&] {
        std::vector<std::unique_ptr<Background>> procs;
        for (int i = 0; i < kProcs; ++i) procs.push_back(std::make_unique<Background>(kEcho, env(i)));
        for (auto& p : procs) p->release("{}");
        return procs;
    };
    // How long a batch takes here when none is killed: the kill times span it.
    const auto start = std::chrono::steady_clock::now();
    for (auto& p : batch()) ASSERT_EQ(p->wait(), 0) << p->err();
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const Counters base = row();
    int killed = 0, finished = 0;
    while (killed < kKills) {
        auto procs = batch();
        const auto released = std::chrono::steady_clock::now();
        std::vector<std::chrono::microseconds> at(kProcs);
        for (auto& t : at) t = std::chrono::microseconds(rng() % (span.count() + 1));
        std::sort(at.begin(), at.end());
        for (int i = 0; i < kProcs; ++i) {
            std::this_thread::sleep_until(released + at[i]);
            procs[i]->kill();
        }
        for (auto& p : procs) {
            const int status = p->wait();
            if (status == 128 + SIGKILL) {
                ++killed;
            } else {
                ++finished;
                EXPECT_EQ(status, 0) << p->err();
            }
        }
        waitForClientSessionsToEnd();
        // Each finished call was settled as a success; each killed one may have
        // been booked, sent and settled, or any first part of that.
        const int64_t seen = paidRequests() - kProcs;  // the timing batch
        const Counters now = row();
        const int64_t booked = now.api - base.api, counted = now.calls - base.calls;
        EXPECT_LE(seen, booked) << "the service saw a request that was not booked";
        EXPECT_LE(counted, seen) << "a call was counted that the service never saw";
        EXPECT_GE(counted, finished);
        EXPECT_LE(booked, finished + killed);
        EXPECT_EQ(now.topup, 0);
        if (HasFailure()) break;
    }
    // Nothing was left locked or half-done: the next call goes through at once.
    const Counters before = row();
    RunResult after = runKavrel({"call", "echo"}, env(1));
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(row(), (Counters{before.api + 1, before.calls + 1, 0}));
    // How the kills fell: before booking, between booking and settling, after.
    const int64_t seen = paidRequests() - kProcs - 1, booked = before.api - base.api, counted = before.calls - base.calls;
    RecordProperty("kills", killed);
    RecordProperty("finished", finished);
    RecordProperty("killed_before_booking", static_cast<int>(finished + killed - booked));
    RecordProperty("killed_booked_not_sent", static_cast<int>(booked - seen));
    RecordProperty("killed_sent_not_settled", static_cast<int>(seen - counted));
    RecordProperty("killed_after_settling", static_cast<int>(counted - finished));
}

TEST_F(DatabaseLedgerE2E, StoppedDatabaseFailsCallsClosedUntilItIsBack) {
    const std::string refused = "kavrel: cannot connect to the ledger database: connection to server at \"127.0.0.1\", port " +
                                std::to_string(db_->port()) + " failed: Connection refused\n";
    ASSERT_EQ(runKavrel({"call", "echo"}, env(0)).status, 0);

    // Calls already running when the database goes away: they wait for their body,
    // then find the database gone before anything is sent.
    std::vector<std::unique_ptr<Background>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(std::make_unique<Background>(kEcho, env(i % kMachines)));
    // Calls whose request is out when the database goes away: the answer comes,
    // the settlement cannot be written, and the call fails as it does when the file
    // ledger cannot write its settlement. The booking stays counted.
    sandbox_->route(json{{"path", "/api/echo"}, {"delay_ms", 1500}, {"body", json{{"late", true}}}, {"times", 3}});
    std::vector<std::unique_ptr<Background>> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(std::make_unique<Background>(kEcho, env(i)));
        sent.back()->release("{}");
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (paidRequests() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(paidRequests(), 4);
    const Counters before = row();
    EXPECT_EQ(before, (Counters{4, 1, 0}));

    db_->stop();
    for (auto& p : waiting) p->release("{}");
    for (auto& p : waiting) {
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(p->err(), refused);
        EXPECT_EQ(p->out(), "");
    }
    for (auto& p : sent) {
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(p->err(), refused);
        EXPECT_EQ(p->out(), "");
    }
    RunResult usage = runKavrel({"usage"}, env(0));
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, refused);
    EXPECT_EQ(paidRequests(), 4) << "a request was sent without a booking";

    // Back without any step: the unsettled bookings stay counted, calls go through.
    ASSERT_TRUE(db_->start()) << db_->error();
    EXPECT_EQ(row(), before);
    for (int m = 0; m < kMachines; ++m) {
        RunResult r = runKavrel({"call", "echo"}, env(m));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(row(), (Counters{8, 5, 0}));
    EXPECT_EQ(paidRequests(), 8);
}

TEST_F(DatabaseLedgerE2E, BadSettingsAndRefusingDatabasesEndInOneLineWithoutThePassword) {
    admin("CREATE DATABASE badshape OWNER owner");
    auto created = db_->query("CREATE TABLE kavrel_usage (date_utc date PRIMARY KEY, api_sats bigint NOT NULL,"
                              " successful_calls bigint NOT NULL)",
                              {}, "badshape");
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_TRUE(db_->query("ALTER TABLE kavrel_usage OWNER TO owner", {}, "badshape"));
    const std::string port = std::to_string(db_->port());
    const std::string at = "@127.0.0.1:" + port;
    const std::string connectFailed = "kavrel: cannot connect to the ledger database: connection to server at \"127.0.0.1\", port " + port + " failed: ";
    const struct {
        std::string name, url, want;
        Env extra = {};
    } cases[] = {
        {"malformed", "postgresql://fleet:" + std::string(kPassword) + at + "/kav%zzrel",
         "kavrel: invalid KAVREL_LEDGER_URL: connection URI has an invalid %-escape\n"},
        {"neither form", kPassword,
         "kavrel: invalid KAVREL_LEDGER_URL: connection string is neither a postgresql:// URI nor key=value pairs\n"},
        {"wrong password", "postgresql://owner:wrong-" + std::string(kPassword) + at + "/kavrel",
         connectFailed + "FATAL: password authentication failed for user \"owner\"\n"},
        {"wrong password from the environment", "host=127.0.0.1 port=" + port + " user=owner dbname=kavrel",
         connectFailed + "FATAL: password authentication failed for user \"owner\"\n",
         {{"PGPASSWORD", std::string(kPassword) + "-not"}}},
        {"missing database", db_->url("fleet", kPassword, "nope"),
         connectFailed + "FATAL: database \"nope\" does not exist\n"},
        {"no privileges", db_->url("nogrants", kPassword), "kavrel: ledger database: permission denied for table kavrel_usage\n"},
        {"wrong table shape", db_->url("owner", kPassword, "badshape"),
         "kavrel: ledger table kavrel_usage has the wrong shape: column \"qel402_topup_sats\" does not exist\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env e = env(0, 1000, c.url);
        for (const auto& [k, v] : c.extra) e[k] = v;
        for (const auto& args : {std::vector<std::string>{"call", "echo"}, std::vector<std::string>{"usage"}}) {
            RunResult r = runKavrel(args, e);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.want);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
        }
    }
    EXPECT_EQ(paidRequests(), 0);
    EXPECT_EQ(row(), Counters{});
    // A malformed setting fails every command, as the other settings do.
    RunResult version = runKavrel({"version"}, env(0, 1000, "postgresql://x%zz"));
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.err, "kavrel: invalid KAVREL_LEDGER_URL: connection URI has an invalid %-escape\n");
}

TEST_F(DatabaseLedgerE2E, ConfigShowNamesTheLedgerWithoutItsPassword) {
    Env e = env(0, 100, "postgresql://fleet:" + std::string(kPassword) + "@db.example:5432/kavrel?sslmode=verify-full");
    RunResult shown = runKavrel({"config", "show"}, e);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("  \"daily_budget_sats\": 100,\n"
                             "  \"ledger_url\": \"postgresql://fleet@db.example:5432/kavrel?sslmode=verify-full\",\n"
                             "  \"max_call_sats\": 25,\n"),
              std::string::npos)
        << shown.out;
    EXPECT_EQ(shown.out.find("s3cret"), std::string::npos);
    e["KAVREL_LEDGER_URL"] = "host=db.example password='" + std::string(kPassword) + "' dbname=kavrel";
    shown = runKavrel({"config", "show"}, e);
    EXPECT_NE(shown.out.find("  \"ledger_url\": \"host=db.example dbname=kavrel\",\n"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("s3cret"), std::string::npos);

    // Unset or empty: the output of a run without a database ledger, byte for byte.
    e["KAVREL_LEDGER_URL"] = " ";
    RunResult empty = runKavrel({"config", "show"}, e);
    e.erase("KAVREL_LEDGER_URL");
    RunResult unset = runKavrel({"config", "show"}, e);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, unset.out);
    EXPECT_EQ(unset.out.find("ledger_url"), std::string::npos);
}

TEST_F(DatabaseLedgerE2E, UsageAndTheMCPServerReadAndBookTheSharedRow) {
    setRow(7);
    RunResult usage = runKavrel({"usage"}, env(2));
    ASSERT_EQ(usage.status, 0) << usage.err;
    EXPECT_EQ(json::parse(usage.out).value("api_sats", -1), 7);

    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kavrel_sum","arguments":{"a":1,"b":2}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kavrel_usage"}})"
        "\n";
    // One call at a time: the usage call must see what the paid one booked.
    Env serving = env(3);
    serving["KAVREL_MCP_CONCURRENCY"] = "1";
    RunResult served = runKavrel({"mcp", "serve"}, serving, request);
    ASSERT_EQ(served.status, 0) << served.err;
    const auto newline = served.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << served.out;
    EXPECT_EQ(json::parse(served.out.substr(0, newline))["result"].value("isError", true), false) << served.out;
    const json shown = json::parse(served.out.substr(newline + 1))["result"]["structuredContent"];
    EXPECT_EQ(shown.value("api_sats", -1), 9) << served.out;
    EXPECT_EQ(shown.value("successful_calls", -1), 1) << served.out;
    EXPECT_EQ(row(), (Counters{9, 1, 0}));
    EXPECT_EQ(testing_support::listDir(env(3)["KAVREL_STATE_DIR"]).count("usage.json"), 0u);
}

// The largest time-out the settings take means "no time-out", not "none left":
// the ledger's statements still wait for their answers.
TEST_F(DatabaseLedgerE2E, TheLargestTimeOutBooksAndSettlesAsAnyOther) {
    Env e = env(0);
    e["KAVREL_TIMEOUT_SECONDS"] = "9223372036";
    RunResult r = runKavrel({"call", "echo"}, e);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(paidRequests(), 1);
    EXPECT_EQ(row(), (Counters{1, 1, 0}));
}

// libpq is loaded only by a run that uses the database ledger: the dynamic
// loader's own record of the libraries it maps says so.
TEST_F(DatabaseLedgerE2E, LibpqIsLoadedOnlyWhenTheLedgerIsInTheDatabase) {
    Env fileLedger = env(0);
    fileLedger.erase("KAVREL_LEDGER_URL");
    fileLedger["LD_DEBUG"] = "files";
    RunResult r = runKavrel({"call", "echo"}, fileLedger);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("libcurl"), std::string::npos) << "the loader's record is missing";
    EXPECT_EQ(r.err.find("libpq"), std::string::npos);
    fileLedger["KAVREL_LEDGER_URL"] = "";
    r = runKavrel({"usage"}, fileLedger);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("libpq"), std::string::npos);

    Env database = env(0);
    database["LD_DEBUG"] = "files";
    r = runKavrel({"call", "echo"}, database);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("libpq.so"), std::string::npos);
}

// The paid requests per tool path the service has seen since the reset.
std::map<std::string, int64_t> paidByPath(Sandbox& sandbox) {
    std::map<std::string, int64_t> n;
    for (const auto& r : sandbox.requests()) {
        const std::string path = r.value("path", "");
        if (path.starts_with("/api/")) ++n[path.substr(5)];
    }
    return n;
}

TEST_F(DatabaseLedgerE2E, PerToolCapsHoldForSixtyFourCallsFromFourMachines) {
    constexpr int kProcs = 64;
    struct Tool {
        std::string name, body;
        int64_t price;
    };
    const Tool echo{"echo", R"({"n":1})", 1}, sum{"sum", R"({"a":1,"b":2})", 2}, words{"word-count", R"({"text":"a b"})", 10};
    const struct {
        std::string caps;
        int64_t budget;
        std::vector<Tool> tools;  // the processes, in turn
    } rounds[] = {
        // Only the caps bind: each tool gets exactly its own cap, `*` gives
        // word-count a cap of its own.
        {"echo=10, sum=8, *=30", 1000, {echo, sum, words}},
        // The caps and the daily budget bind together: whatever the order, the
        // day ends at exactly 12 sats, within both caps.
        {"echo=10,sum=8", 12, {echo, sum}},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.caps);
        sandbox_->reset();
        for (int m = 0; m < kMachines; ++m) sandbox_->seedSession(token(m), 1'000'000);
        admin(std::string("DELETE FROM kavrel_usage WHERE date_utc = ") + kToday);
        admin(std::string("DELETE FROM kavrel_tool_usage WHERE date_utc = ") + kToday);
        admin("DELETE FROM kavrel_calls");
        const auto caps = client::ToolBudgets::parse(round.caps).value();
        auto capOf = [&](const Tool& t) {
            return caps.capFor(client::ToolNames({{"/api/" + t.name, "POST", t.price, ""}}).spellings(0));
        };

        std::vector<std::unique_ptr<Background>> procs;
        std::vector<Tool> of;
        for (int i = 0; i < kProcs; ++i) {
            const Tool& t = round.tools[static_cast<size_t>(i) % round.tools.size()];
            Env e = env(i % kMachines, round.budget);
            e["KAVREL_TOOL_BUDGETS"] = round.caps;
            procs.push_back(std::make_unique<Background>(std::vector<std::string>{"call", t.name, "--data", "@-"}, e));
            of.push_back(t);
        }
        for (size_t i = 0; i < procs.size(); ++i) procs[i]->release(of[i].body);
        std::map<std::string, int64_t> succeeded;
        int64_t refusedByCap = 0, refusedByBudget = 0;
        for (size_t i = 0; i < procs.size(); ++i) {
            if (procs[i]->wait() == 0) {
                ++succeeded[of[i].name];
                continue;
            }
            EXPECT_EQ(procs[i]->out(), "");
            const std::string& err = procs[i]->err();
            const std::string capPrefix = "kavrel: daily budget of tool " + of[i].name + " would be exceeded: ";
            if (err.starts_with(capPrefix)) {
                ++refusedByCap;
                const int64_t cap = *capOf(of[i]);
                // The tool's counter stood within a price of its cap.
                int64_t stood = -1;
                EXPECT_EQ(std::sscanf(err.c_str() + capPrefix.size(), "%ld", &stood), 1) << err;
                EXPECT_EQ(err, capPrefix + std::to_string(stood) + " + " + std::to_string(of[i].price) + " > " +
                                   std::to_string(cap) + " sats\n");
                EXPECT_GT(stood + of[i].price, cap);
                EXPECT_LE(stood, cap);
            } else {
                ++refusedByBudget;
                EXPECT_TRUE(err.starts_with("kavrel: daily API budget would be exceeded: ")) << err;
            }
        }
        // What the service saw, what the calls say and what the database holds agree.
        EXPECT_EQ(paidByPath(*sandbox_), succeeded);
        std::map<std::string, int64_t> toolRows;
        for (const auto& r : admin(std::string("SELECT tool, api_sats FROM kavrel_tool_usage WHERE date_utc = ") + kToday))
            toolRows[r[0]] = std::stoll(r[1]);
        int64_t spent = 0, calls = 0;
        for (const Tool& t : round.tools) {
            const int64_t sats = succeeded[t.name] * t.price;
            EXPECT_EQ(toolRows[t.name], sats) << t.name;
            EXPECT_LE(sats, *capOf(t)) << t.name << " overspent its cap";
            spent += sats;
            calls += succeeded[t.name];
        }
        EXPECT_EQ(row(), (Counters{spent, calls, 0}));
        EXPECT_LE(spent, round.budget) << "the daily budget was overspent";
        if (round.budget == 1000) {
            EXPECT_EQ(succeeded, (std::map<std::string, int64_t>{{"echo", 10}, {"sum", 4}, {"word-count", 3}}));
            EXPECT_EQ(refusedByBudget, 0);
        } else {
            EXPECT_EQ(spent, 12);
        }
        // Every attempt has its one journal row, refusals included.
        std::map<std::string, int64_t> outcomes;
        for (const auto& r : admin("SELECT outcome, count(*) FROM kavrel_calls GROUP BY outcome")) outcomes[r[0]] = std::stoll(r[1]);
        std::map<std::string, int64_t> want{{"succeeded", calls}};
        if (refusedByCap > 0) want["refused_cap"] = refusedByCap;
        if (refusedByBudget > 0) want["refused_budget"] = refusedByBudget;
        EXPECT_EQ(outcomes, want);
    }
}

TEST_F(DatabaseLedgerE2E, APauseFromOneMachineStopsTheFleetWithinOneCall) {
    // Calls already under way on other machines, waiting for their body.
    std::vector<std::unique_ptr<Background>> running;
    for (int i = 0; i < 6; ++i) running.push_back(std::make_unique<Background>(kEcho, env(1 + i % 3)));

    RunResult paused = runKavrel({"pause", "--reason", "card expired"}, env(0));
    ASSERT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.out, "");
    const auto since = admin("SELECT to_char(paused_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), reason"
                             " FROM kavrel_pause");
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0][1], "card expired");
    const std::string message = "paid calls are paused since " + since[0][0] + ": card expired";
    EXPECT_EQ(paused.err, message + "\n");

    for (auto& p : running) p->release("{}");
    for (auto& p : running) {
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(p->err(), "kavrel: " + message + "\n");
        EXPECT_EQ(p->out(), "");
    }
    // An MCP host's tool call gets the refusal as a tool error, and sees the pause.
    const std::string mcp =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"agent-host","version":"2"}}})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kavrel_echo","arguments":{}}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kavrel_usage"}})" "\n";
    RunResult served = runKavrel({"mcp", "serve"}, env(2), mcp);
    ASSERT_EQ(served.status, 0) << served.err;
    // Tool calls run side by side, so their answers come in any order: take them by id.
    std::map<int, json> answers;
    for (size_t at = 0, nl; (nl = served.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        json answer = json::parse(served.out.substr(at, nl - at));
        const int id = answer.value("id", 0);
        answers[id - 1] = std::move(answer);
    }
    ASSERT_EQ(answers.size(), 3u) << served.out;
    EXPECT_EQ(answers[1]["result"]["isError"], true);
    EXPECT_EQ(answers[1]["result"]["content"][0]["text"], message);
    EXPECT_EQ(answers[2]["result"]["structuredContent"]["paused"], (json{{"since", since[0][0]}, {"reason", "card expired"}}));

    // Free commands and dry runs go on; usage and config show tell of the pause.
    RunResult usage = runKavrel({"usage"}, env(3));
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(json::parse(usage.out).size(), 4u) << usage.out;
    EXPECT_EQ(usage.err, message + "\n");
    RunResult shown = runKavrel({"config", "show"}, env(3));
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(json::parse(shown.out)["paused"], (json{{"since", since[0][0]}, {"reason", "card expired"}}));
    EXPECT_EQ(runKavrel({"call", "echo", "--dry-run"}, env(1)).status, 0);
    EXPECT_EQ(runKavrel({"catalog"}, env(1)).status, 0);
    EXPECT_EQ(paidRequests(), 0);
    EXPECT_EQ(row(), Counters{});

    RunResult resumed = runKavrel({"resume"}, env(3));
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.err, "paid calls resumed\n");
    resumed = runKavrel({"resume"}, env(0));
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.err, "paid calls were not paused\n");
    RunResult after = runKavrel({"call", "echo"}, env(1));
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(paidRequests(), 1);

    // The journal: every refusal, then the call that went through; the MCP one
    // names its host.
    EXPECT_EQ(admin("SELECT outcome, mcp_client, tool, price_sats, payment, http_status FROM kavrel_calls"
                    " ORDER BY outcome, mcp_client"),
              (std::vector<std::vector<std::string>>{
                  {"refused_pause", "", "echo", "1", "bearer", "<null>"}, {"refused_pause", "", "echo", "1", "bearer", "<null>"},
                  {"refused_pause", "", "echo", "1", "bearer", "<null>"}, {"refused_pause", "", "echo", "1", "bearer", "<null>"},
                  {"refused_pause", "", "echo", "1", "bearer", "<null>"}, {"refused_pause", "", "echo", "1", "bearer", "<null>"},
                  {"refused_pause", "agent-host", "echo", "1", "bearer", "<null>"},
                  {"succeeded", "", "echo", "1", "bearer", "200"}}));
    RunResult report = runKavrel({"usage", "--by", "tool", "--format", "csv"}, env(2));
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out, "tool,calls,succeeded,given_back,uncertain,refused,spent_sats\necho,8,1,0,0,7,1\n");
}

// The fleet policy: a budget set from one machine binds every client of the
// database from its next call, calls already under way included; a machine's
// own tighter budget still holds; unset, the environment's budget is back.
TEST_F(DatabaseLedgerE2E, APolicySetFromOneMachineBindsTheFleetFromItsNextCall) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(runKavrel({"call", "echo"}, env(1)).status, 0);
    std::vector<std::unique_ptr<Background>> running;
    for (int i = 0; i < 4; ++i) running.push_back(std::make_unique<Background>(kEcho, env(1 + i % 3)));

    RunResult set = runKavrel({"policy", "set", "daily_budget_sats", "3"}, env(0));
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "policy daily_budget_sats set to 3\n");
    for (auto& p : running) p->release("{}");
    for (auto& p : running) {
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(p->err(), "kavrel: daily API budget would be exceeded: 3 + 1 > 3 sats\n");
    }
    // A machine tighter than the fleet stays tighter.
    EXPECT_EQ(runKavrel({"call", "echo"}, env(2, 2)).err, "kavrel: daily API budget would be exceeded: 3 + 1 > 2 sats\n");
    EXPECT_EQ(paidRequests(), 3);
    EXPECT_EQ(row(), (Counters{3, 3, 0}));

    // Who set it, from where and when, in the ledger and in its history.
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string by = std::string("cli:") + me->pw_name;
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const auto stored = admin("SELECT key, value, set_by, host, to_char(set_at AT TIME ZONE 'UTC',"
                              " 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM kavrel_policy");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], "daily_budget_sats");
    EXPECT_EQ(stored[0][1], "3");
    EXPECT_EQ(stored[0][2], by);
    EXPECT_EQ(stored[0][3], host);
    RunResult shown = runKavrel({"policy", "show"}, env(3));
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(json::parse(shown.out),
              (json{{"daily_budget_sats", {{"value", 3}, {"set_by", by}, {"host", host}, {"set_at", stored[0][4]}}}}));
    RunResult config = runKavrel({"config", "show"}, env(3, 1000));
    ASSERT_EQ(config.status, 0) << config.err;
    EXPECT_EQ(json::parse(config.out)["policy"]["daily_budget_sats"],
              (json{{"environment", 1000}, {"ledger", 3}, {"effective", 3}}));

    RunResult unset = runKavrel({"policy", "unset", "daily_budget_sats"}, env(3));
    ASSERT_EQ(unset.status, 0) << unset.err;
    EXPECT_EQ(unset.err, "policy daily_budget_sats unset\n");
    EXPECT_EQ(runKavrel({"call", "echo"}, env(1)).status, 0);
    RunResult history = runKavrel({"policy", "history"}, env(0));
    ASSERT_EQ(history.status, 0) << history.err;
    const json changes = json::parse(history.out);
    ASSERT_EQ(changes.size(), 2u) << history.out;
    EXPECT_EQ(changes[0]["value"], 3);
    EXPECT_EQ(changes[1]["value"], nullptr);
    EXPECT_EQ(changes[1]["by"], by);
    // The calls journal is as it was: one record per paid call attempt.
    RunResult usage = runKavrel({"usage", "--by", "tool"}, env(0));
    EXPECT_EQ(usage.status, 0) << usage.err;
}

// Without the database a policy is neither set nor read, in one line each, and a
// paid call is refused before anything is sent; a policy the ledger holds but
// this client cannot use refuses the call too. Nothing is stored by a refused set.
TEST_F(DatabaseLedgerE2E, PolicyChangesAndPaidCallsFailClosedWithoutTheDatabase) {
    const std::string refused = "cannot connect to the ledger database: connection to server at \"127.0.0.1\", port " +
                                std::to_string(db_->port()) + " failed: Connection refused\n";
    db_->stop();
    RunResult set = runKavrel({"policy", "set", "daily_budget_sats", "3"}, env(0));
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "kavrel: cannot change the fleet policy: " + refused);
    RunResult show = runKavrel({"policy", "show"}, env(0));
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.err, "kavrel: cannot read the fleet policy: " + refused);
    RunResult call = runKavrel({"call", "echo"}, env(1));
    EXPECT_EQ(call.status, 1);
    EXPECT_EQ(call.err, "kavrel: " + refused);
    ASSERT_TRUE(db_->start());
    EXPECT_EQ(admin("SELECT count(*) FROM kavrel_policy_changes"), (std::vector<std::vector<std::string>>{{"0"}}));

    // Bad values: one line, nothing stored.
    for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"policy", "set", "max_call_sats", "ten"}, "policy max_call_sats must be a non-negative integer"},
             {{"policy", "set", "tool_budgets", "echo=1,,x=2"}, "invalid policy tool_budgets: empty entry between commas"},
             {{"policy", "set", "budget", "3"}, "unknown policy key \"budget\" (one of: daily_budget_sats, max_call_sats, "
                                                "qel402_daily_topup_budget_sats, qel402_max_topup_sats, tool_budgets, "
                                                "client_budgets, mcp_confirm_above_sats)"},
             {{"policy", "set", "max_call_sats"}, "usage: kavrel policy show|history|set KEY VALUE|unset KEY"},
             {{"policy", "unset", "budget"}, "unknown policy key \"budget\" (one of: daily_budget_sats, max_call_sats, "
                                              "qel402_daily_topup_budget_sats, qel402_max_topup_sats, tool_budgets, "
                                              "client_budgets, mcp_confirm_above_sats)"},
         }) {
        RunResult r = runKavrel(args, env(0));
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_EQ(r.err, "kavrel: " + error + "\n");
    }
    EXPECT_EQ(admin("SELECT count(*) FROM kavrel_policy"), (std::vector<std::vector<std::string>>{{"0"}}));

    // A value written past the checks refuses every paid call, with nothing sent.
    admin("INSERT INTO kavrel_policy VALUES ('max_call_sats', 'ten', 'psql', 'db', now())");
    call = runKavrel({"call", "echo"}, env(1));
    EXPECT_EQ(call.status, 1);
    EXPECT_EQ(call.err, "kavrel: the fleet policy's max_call_sats is not valid: policy max_call_sats must be a "
                        "non-negative integer\n");
    EXPECT_EQ(paidRequests(), 0);
    EXPECT_EQ(row(), Counters{});
}

}  // namespace
