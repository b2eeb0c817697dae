// The database ledger under real processes sharing one PostgreSQL server: budgets
// hold under many concurrent clients, processes killed at any moment leave the
// counters exactly as the settlement rules say and nothing hanging, a stopped
// server makes operations fail closed until it is back, and passwords from the
// environment or a password file never show.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "support/postgres.h"
#include "support/support.h"
#include "tools/driver_process.h"

namespace {

using namespace std::chrono_literals;
using ledger_tools::Driver;
using ledger_tools::Pipe;
using testing_support::PostgresServer;

constexpr const char* kPassword = "reliable-s3cret-pw";
constexpr int kMachines = 4;
constexpr const char* kSessions =
    "SELECT count(*) FROM pg_stat_activity WHERE usename <> 'postgres' AND backend_type = 'client backend'";

// What a sequence of ledger steps does to the counters.
struct Effect {
    int64_t api = 0, calls = 0, topup = 0;
    Effect& operator+=(const Effect& o) {
        api += o.api;
        calls += o.calls;
        topup += o.topup;
        return *this;
    }
    friend bool operator==(const Effect&, const Effect&) = default;
};

// The steps of one db-churn driver from its output: those it saw completed, and
// the one it was in when it stopped, which may or may not have been stored.
struct ChurnLog {
    Effect certain;
    std::optional<Effect> unsure;
    std::string error;  // the line of a driver that stopped on an error
};

ChurnLog readChurn(const std::string& output) {
    ChurnLog log;
    std::istringstream in(output);
    std::string line;
    int64_t api = 0, topup = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op;
        int64_t a = 0, b = 0;
        words >> op >> a >> b;
        if (op == "book") {
            api = a;
            topup = b;
            log.unsure = Effect{a, 0, b};
        } else if (op == "settle") {
            log.unsure = a ? Effect{0, 1, -(topup - b)} : Effect{-api, 0, -topup};
        } else if ((op == "booked" || op == "settled") && log.unsure) {
            log.certain += *log.unsure;
            log.unsure.reset();
        } else {
            log.error = line;
        }
    }
    return log;
}

class DatabaseLedgerReliability : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The machines' roles skip password checks: hundreds of short processes
        // would spend most of their start-up on SCRAM otherwise.
        std::vector<std::string> machines;
        for (int m = 1; m <= kMachines; ++m) machines.push_back("machine" + std::to_string(m));
        server_ = new PostgresServer({.durable = false, .trustedUsers = machines});
        if (!server_->ok()) return;
        server_->createUser("ledger", kPassword, "kavrel");
        for (int m = 1; m <= kMachines; ++m) server_->createUser("machine" + std::to_string(m), kPassword);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    static std::string url(const std::string& user = "ledger") { return server_->url(user, kPassword); }
    static std::vector<std::vector<std::string>> admin(const std::string& sql,
                                                       const std::vector<platform::PgParam>& params = {}) {
        auto r = server_->query(sql, params, "kavrel");
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : std::vector<std::vector<std::string>>{};
    }
    static Effect counters(const std::string& day) {
        auto r = admin("SELECT api_sats, successful_calls, qel402_topup_sats FROM kavrel_usage WHERE date_utc = $1::date",
                       {day});
        if (r.empty()) return {};
        return {std::stoll(r[0][0]), std::stoll(r[0][1]), std::stoll(r[0][2])};
    }
    // Makes the tables (through the ledger) and lets every machine's role use them.
    static void prepareTable() {
        testing_support::RunResult r =
            testing_support::runProgram(KAVREL_LEDGER_DRIVER, {"db-reserve", url(), "2000-01-01", "0", "0"}, {});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (int m = 1; m <= kMachines; ++m)
            admin("GRANT SELECT, INSERT, UPDATE ON kavrel_usage, kavrel_tool_usage, kavrel_client_usage, kavrel_pause, kavrel_calls,"
                  " kavrel_policy, kavrel_policy_changes TO machine" + std::to_string(m));
    }
    // Waits until the server has ended the sessions of every client that has gone:
    // a session finishes what its client had sent (say a COMMIT) before it notices.
    // A client killed after sending its password leaves a session that shows only
    // once it has authenticated: none may be seen for a while before the count.
    static void waitForSessionsToEnd() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (admin(kSessions) != std::vector<std::vector<std::string>>{{"0"}}) quietSince = now;
            else if (now - quietSince >= 100ms) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(admin(kSessions), (std::vector<std::vector<std::string>>{{"0"}})) << "a session outlived its client";
    }
    // Every session of the ledger's users has ended, no lock is held on the table,
    // and the day's row can be locked at once.
    static void expectNothingHanging(const std::string& day) {
        waitForSessionsToEnd();
        EXPECT_EQ(admin("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
                        " WHERE c.relname = 'kavrel_usage'"),
                  (std::vector<std::vector<std::string>>{{"0"}}));
        auto locked = server_->query("SELECT 1 FROM kavrel_usage WHERE date_utc = $1::date FOR UPDATE NOWAIT", {day},
                                     "kavrel");
        EXPECT_TRUE(locked) << locked.error().message();
    }
    // The row moved from `before` by the completed steps plus some of the unsure ones.
    static void expectRulesHeld(const Effect& before, const std::vector<ChurnLog>& logs, const Effect& after) {
        Effect certain = before;
        std::vector<Effect> unsure;
        for (const ChurnLog& l : logs) {
            certain += l.certain;
            if (l.unsure) unsure.push_back(*l.unsure);
        }
        ASSERT_LE(unsure.size(), 16u);
        bool found = false;
        for (uint32_t mask = 0; mask < (1u << unsure.size()) && !found; ++mask) {
            Effect e = certain;
            for (size_t i = 0; i < unsure.size(); ++i)
                if (mask & (1u << i)) e += unsure[i];
            found = e == after;
        }
        EXPECT_TRUE(found) << "row " << after.api << "/" << after.calls << "/" << after.topup << ", completed steps give "
                           << certain.api << "/" << certain.calls << "/" << certain.topup << " with "
                           << unsure.size() << " steps cut short";
    }

    static PostgresServer* server_;
};
PostgresServer* DatabaseLedgerReliability::server_ = nullptr;

TEST_F(DatabaseLedgerReliability, ConcurrentClientsOfFourMachinesBookExactlyWhatTheBudgetAdmits) {
    prepareTable();
    constexpr int kProcs = 64;
    constexpr int64_t kCost = 3;
    const struct {
        int64_t start;
        int admitted;
    } rounds[] = {{0, 1}, {7, 40}, {0, 64}};
    int roundNo = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.admitted);
        const std::string day = "2027-05-1" + std::to_string(roundNo++);
        if (round.start > 0) {
            admin("INSERT INTO kavrel_usage (date_utc, api_sats, successful_calls, qel402_topup_sats)"
                  " VALUES ($1::date, $2::bigint, 0, 0)",
                  {day, std::to_string(round.start)});
        }
        const int64_t budget = round.start + round.admitted * kCost + kCost - 1;
        const int64_t full = round.start + round.admitted * kCost;

        // Every driver connects, then waits for the gate, so that they book together.
        std::vector<std::vector<std::string>> runs;
        for (int i = 0; i < kProcs; ++i) {
            const std::string machine = "machine" + std::to_string(1 + i % kMachines);
            runs.push_back({"db-reserve", url(machine), day, std::to_string(kCost), std::to_string(budget)});
        }
        // Whoever is refused saw every admitted booking already.
        const int booked = ledger_tools::raceReservations(
            runs, "daily API budget would be exceeded: " + std::to_string(full) + " + " + std::to_string(kCost) +
                      " > " + std::to_string(budget) + " sats");
        EXPECT_EQ(booked, round.admitted);
        EXPECT_EQ(counters(day), (Effect{full, 0, 0}));
    }
    expectNothingHanging("2027-05-10");
}

TEST_F(DatabaseLedgerReliability, ClientsKilledAtRandomLeaveTheRowAsTheRulesSayAndNothingHanging) {
    prepareTable();
    const std::string day = "2027-06-01";
    std::mt19937 rng(std::random_device{}());
    constexpr int kProcs = 8;
#if KAVREL_SANITIZED
    // A sanitized driver process costs about four times as much to run; fewer kills
    // there still reach every phase, the plain build does the full count.
    constexpr int kKills = 96;
#else
    constexpr int kKills = 320;
#endif
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int kills = 0, cutShort = 0, rounds = 0;
    while (kills < kKills && std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        const Effect before = counters(day);
        Pipe noInput;
        noInput.w.reset();
        std::vector<std::unique_ptr<Driver>> procs;
        for (int i = 0; i < kProcs; ++i) {
            procs.push_back(std::make_unique<Driver>(
                std::vector<std::string>{"db-churn", url("machine" + std::to_string(1 + i % kMachines)), day,
                                         std::to_string(rng())},
                noInput.r.get()));
        }
        // Once each has settled one call, kill them one by one at random moments, so
        // deaths land in every phase: connecting, inside a transaction, committing,
        // between the two steps.
        std::vector<std::string> outputs(kProcs);
        for (int i = 0; i < kProcs; ++i) {
            std::optional<std::string> line;
            while ((line = procs[i]->readLine()) && *line != "settled") outputs[i] += *line + "\n";
            ASSERT_EQ(line, "settled") << outputs[i] << procs[i]->out();
            outputs[i] += "settled\n";
        }
        std::vector<int> order(kProcs);
        for (int i = 0; i < kProcs; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
            procs[i]->kill();
        }
        std::vector<ChurnLog> logs;
        for (int i = 0; i < kProcs; ++i) {
            EXPECT_EQ(procs[i]->wait(), 128 + SIGKILL);
            ++kills;
            logs.push_back(readChurn(outputs[i] + procs[i]->out()));
            EXPECT_EQ(logs.back().error, "");
            cutShort += logs.back().unsure.has_value();
        }
        waitForSessionsToEnd();
        expectRulesHeld(before, logs, counters(day));
        if (HasFailure()) break;
    }
    expectNothingHanging(day);
    EXPECT_GE(kills, kKills / 2) << "too few kills in the time given";
    RecordProperty("rounds", rounds);
    RecordProperty("kills", kills);
    RecordProperty("steps_cut_short", cutShort);
}

TEST_F(DatabaseLedgerReliability, StoppedServerFailsOperationsClosedUntilItIsBack) {
    prepareTable();
    const std::string serveDay = "2027-07-01", churnDay = "2027-07-02";
    Pipe commands;
    Driver serving({"db-serve", url(), serveDay, "1000"}, commands.r.get());
    auto ask = [&](const std::string& command) {
        const std::string line = command + "\n";
        EXPECT_EQ(::write(commands.w.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return serving.readLine().value_or("");
    };
    EXPECT_EQ(ask("book 5 0"), "ok " + serveDay + " 5 0 0");

    const Effect before = counters(churnDay);
    Pipe noInput;
    noInput.w.reset();
    std::vector<std::unique_ptr<Driver>> churners;
    for (int i = 0; i < 4; ++i) {
        churners.push_back(std::make_unique<Driver>(
            std::vector<std::string>{"db-churn", url(), churnDay, std::to_string(100 + i)}, noInput.r.get()));
    }
    std::vector<std::string> outputs(churners.size());
    for (size_t i = 0; i < churners.size(); ++i) {
        std::optional<std::string> line;
        while ((line = churners[i]->readLine()) && *line != "settled") outputs[i] += *line + "\n";
        ASSERT_EQ(line, "settled") << outputs[i] << churners[i]->out();
        outputs[i] += "settled\n";
    }

    server_->stop();
    // Each running client ends on one line of error, promptly.
    const std::string port = std::to_string(server_->port());
    const std::string refused = "cannot connect to the ledger database: connection to server at \"127.0.0.1\", port " +
                                port + " failed: Connection refused";
    std::vector<ChurnLog> logs;
    for (size_t i = 0; i < churners.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(churners[i]->wait(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        logs.push_back(readChurn(outputs[i] + churners[i]->out()));
        const std::string& error = logs.back().error;
        EXPECT_TRUE(error.rfind("cannot connect to the ledger database: ", 0) == 0 ||
                    error.rfind("ledger database: ", 0) == 0)
            << error;
    }
    EXPECT_EQ(ask("book 5 0"), "error: " + refused);
    EXPECT_EQ(ask("read"), "error: " + refused);

    ASSERT_TRUE(server_->start()) << server_->error();
    // Back without any step: the same process, and new ones.
    EXPECT_EQ(ask("book 5 0"), "ok " + serveDay + " 10 0 0");
    EXPECT_EQ(ask("settle 1 0"), "ok " + serveDay + " 10 1 0");
    testing_support::RunResult fresh =
        testing_support::runProgram(KAVREL_LEDGER_DRIVER, {"db-reserve", url(), serveDay, "1", "1000"}, {});
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_EQ(counters(serveDay), (Effect{11, 1, 0}));
    commands.w.reset();
    EXPECT_EQ(serving.wait(), 0);
    waitForSessionsToEnd();
    expectRulesHeld(before, logs, counters(churnDay));
}

TEST_F(DatabaseLedgerReliability, PasswordsFromTheEnvironmentOrAPasswordFileNeverShow) {
    prepareTable();
    testing_support::TempDir dir;
    const std::string port = std::to_string(server_->port());
    const std::string noPassword = "postgresql://ledger@127.0.0.1:" + port + "/kavrel";
    const std::string wrong = "wrong-" + std::string(kPassword);
    testing_support::writeFileText(dir.file("wrong.pgpass"), "127.0.0.1:" + port + ":kavrel:ledger:" + wrong + "\n");
    testing_support::writeFileText(dir.file("right.pgpass"), "127.0.0.1:" + port + ":kavrel:ledger:" + kPassword + "\n");
    const std::string denied = "cannot connect to the ledger database: connection to server at \"127.0.0.1\", port " +
                               port + " failed: FATAL: password authentication failed for user \"ledger\"\n";
    const struct {
        std::string name;
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {"PGPASSWORD wrong", {{"PGPASSWORD", wrong}}, denied},
        {"password file wrong", {{"PGPASSFILE", dir.file("wrong.pgpass")}}, denied},
        {"PGPASSWORD right", {{"PGPASSWORD", kPassword}}, "ok\n"},
        {"password file right", {{"PGPASSFILE", dir.file("right.pgpass")}}, "ok\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::RunResult r =
            testing_support::runProgram(KAVREL_LEDGER_DRIVER, {"db-reserve", noPassword, "2027-08-01", "1", "100"}, c.env);
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.status, c.want == "ok\n" ? 0 : 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    }
}

}  // namespace
