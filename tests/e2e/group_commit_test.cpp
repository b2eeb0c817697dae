// `kavrel mcp serve` with many tool calls at once against kavrel-sandbox: the
// calls that meet at the ledger are written in shared batches. Whatever the
// batches were, one budget is shared exactly, by the calls of one server as by
// two servers on one ledger; a batch whose write fails sends nothing; and a
// server killed among its batches leaves a ledger that reads, counting at least
// what the service was sent.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "child.h"
#include "postgres.h"
#include "mcp_server.h"
#include "sandbox.h"
#include "support.h"

using nlohmann::json;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::readFileText;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::stdioServerOptions;
using testing_support::TempDir;

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::string kToken = "group-commit-token";
constexpr int64_t kFunds = 100000;

std::string slowCall(int id, int delayMs) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"kavrel_slow","arguments":{"delay_ms":)" +
           std::to_string(delayMs) + "}}}\n";
}

std::string calls(int from, int n, int delayMs) {
    std::string input;
    for (int id = from; id < from + n; ++id) input += slowCall(id, delayMs);
    return input;
}

// What the answers on standard output say: successes, budget refusals, and
// every other error's text.
struct Answers {
    int ok = 0, refused = 0;
    std::vector<std::string> errors;
};

Answers answers(const std::string& out) {
    Answers a;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        json line = json::parse(out.substr(at, nl - at));
        if (!line.contains("id") || !line.contains("result")) continue;
        if (line["result"].value("isError", true) == false) {
            ++a.ok;
            continue;
        }
        const std::string text = line["result"]["content"][0]["text"];
        if (text.starts_with("daily API budget would be exceeded")) ++a.refused;
        else a.errors.push_back(text);
    }
    return a;
}

class GroupCommit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ok());
        sandbox.seedSession(kToken, kFunds);
    }
    Env env(const Env& extra = {}) const {
        return testing_support::sandboxEnv(sandbox, home, kToken, {{"KAVREL_DAILY_BUDGET_SATS", "100000"}, {"KAVREL_MCP_CONCURRENCY", "32"}}, extra);
    }
    std::string stateDir() const { return home.file("state"); }
    std::string journalPath() const {
        return stateDir() + "/calls-" + platform::utcDate(std::chrono::system_clock::now()).substr(0, 7) + ".jsonl";
    }
    // usage.json's API sats and calls; it must parse.
    std::pair<int64_t, int64_t> counters() const {
        json j = json::parse(readFileText(stateDir() + "/usage.json"));
        return {j["api_sats"].get<int64_t>(), j["successful_calls"].get<int64_t>()};
    }
    // Each journaled call's last outcome.
    std::map<std::string, std::string> journal() const {
        std::map<std::string, std::string> by;
        const std::string text = readFileText(journalPath());
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            json line = json::parse(text.substr(at, nl - at));
            by[line["call_id"]] = line["outcome"];
        }
        return by;
    }
    // Journaled calls that were booked: those that may have been sent.
    int64_t booked() const {
        int64_t n = 0;
        for (const auto& [id, outcome] : journal()) n += outcome == "succeeded" || outcome == "uncertain";
        return n;
    }
    int64_t sent() {
        int64_t n = 0;
        for (const auto& r : sandbox.requests()) n += r.value("path", "") == "/api/slow";
        return n;
    }
    int64_t spent() { return kFunds - sandbox.sessions().value(kToken, int64_t{0}); }

    Sandbox sandbox;
    TempDir home;
};

// 64 calls of a 1-sat tool in one server, 32 at a time (each running call holds
// one of the sandbox's 64 threads), against a budget of 40, on either ledger:
// exactly 40 are sent and counted.
TEST_F(GroupCommit, SixtyFourCallsOfOneServerShareOneBudgetOnEitherLedger) {
    testing_support::PostgresServer db({.durable = false, .trustedUsers = {"team"}});
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.createUser("team", "team-pw", "kavrel"));
    for (const bool database : {false, true}) {
        SCOPED_TRACE(database ? "database ledger" : "file ledger");
        sandbox.reset();
        sandbox.seedSession(kToken, kFunds);
        Env e = env({{"KAVREL_DAILY_BUDGET_SATS", "40"}});
        if (database) e["KAVREL_LEDGER_URL"] = db.url("team", "team-pw");
        auto r = runKavrel({"mcp", "serve"}, e, calls(1, 64, 20));
        ASSERT_EQ(r.status, 0) << r.err;
        const Answers a = answers(r.out);
        EXPECT_EQ(a.ok, 40);
        EXPECT_EQ(a.refused, 24);
        EXPECT_EQ(a.errors, std::vector<std::string>{});
        EXPECT_EQ(sent(), 40);
        EXPECT_EQ(spent(), 40);
        if (database) {
            auto rows = db.query("SELECT api_sats, successful_calls FROM kavrel_usage", {}, "kavrel");
            ASSERT_TRUE(rows.has_value());
            EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"40", "40"}}));
        } else {
            EXPECT_EQ(counters(), (std::pair<int64_t, int64_t>{40, 40}));
        }
    }
}

// Two servers on one state directory, 64 calls at once each, one budget of 40:
// the file lock keeps their batches apart, and 40 calls are sent in all.
TEST_F(GroupCommit, TwoServersOnOneFileLedgerShareItsBudgetExactly) {
    const Env e = env({{"KAVREL_DAILY_BUDGET_SATS", "40"}});
    Child a(stdioServerOptions(e)), b(stdioServerOptions(e));
    ASSERT_TRUE(a.started() && b.started());
    std::thread feedA([&] { a.send(calls(1, 64, 10)); });
    b.send(calls(101, 64, 10));
    feedA.join();
    a.closeInput();
    b.closeInput();
    ASSERT_EQ(a.wait(), 0) << a.err();
    ASSERT_EQ(b.wait(), 0) << b.err();
    const Answers x = answers(a.out()), y = answers(b.out());
    EXPECT_EQ(x.ok + y.ok, 40);
    EXPECT_EQ(x.refused + y.refused, 128 - 40);
    EXPECT_EQ(sent(), 40);
    EXPECT_EQ(spent(), 40);
    EXPECT_EQ(counters(), (std::pair<int64_t, int64_t>{40, 40}));
}

// The journal refuses to be written (its mode is not 0600) for moments while
// calls run: the batches that meet it fail, and not one of their calls is sent.
// Every call sent was booked; every call booked was counted and sent.
TEST_F(GroupCommit, BatchWhoseWriteFailsSendsNothing) {
    Child server(stdioServerOptions(env({{"KAVREL_MCP_CONCURRENCY", "16"}})));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.send(slowCall(1, 0)));
    ASSERT_TRUE(server.readLine(60s).has_value());  // the journal exists
    std::atomic<bool> done{false};
    std::thread flip([&] {
        for (int i = 0; i < 40 && !done; ++i) {
            ::chmod(journalPath().c_str(), 0644);
            std::this_thread::sleep_for(2ms);
            ::chmod(journalPath().c_str(), 0600);
            std::this_thread::sleep_for(6ms);
        }
        ::chmod(journalPath().c_str(), 0600);
    });
    ASSERT_TRUE(server.send(calls(2, 128, 2)));
    server.closeInput();
    const int status = server.wait();
    done = true;
    flip.join();
    ASSERT_EQ(status, 0) << server.err();
    const Answers a = answers(server.out());
    EXPECT_EQ(a.ok + static_cast<int>(a.errors.size()), 128);
    EXPECT_GT(a.errors.size(), 0u);
    for (const std::string& e : a.errors) EXPECT_NE(e.find("has mode 0644; require mode 0600"), std::string::npos) << e;
    // The first call and every other booked one: sent, counted and journaled alike.
    EXPECT_EQ(sent(), booked());
    EXPECT_EQ(counters().first, sent());
    EXPECT_GE(sent(), a.ok + 1);
}

// The database refuses the day's counters past 20 sats (a constraint added
// between two runs): each transaction that meets it fails with every call of
// its batch, and none of its bookings is sent. What was sent is exactly what
// the ledger counts and journals as booked.
TEST_F(GroupCommit, DatabaseBatchThatFailsSendsNothing) {
    testing_support::PostgresServer db({.durable = false, .trustedUsers = {"team"}});
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.createUser("team", "team-pw", "kavrel"));
    const Env e = env({{"KAVREL_LEDGER_URL", db.url("team", "team-pw")}});
    auto first = runKavrel({"mcp", "serve"}, e, slowCall(1, 0));  // makes the tables
    ASSERT_EQ(answers(first.out).ok, 1) << first.err;
    ASSERT_TRUE(db.query("ALTER TABLE kavrel_usage ADD CONSTRAINT at_most_20 CHECK (api_sats <= 20)", {}, "kavrel"));
    auto r = runKavrel({"mcp", "serve"}, e, calls(2, 64, 5));
    ASSERT_EQ(r.status, 0) << r.err;
    const Answers a = answers(r.out);
    EXPECT_EQ(a.ok + static_cast<int>(a.errors.size()), 64);
    EXPECT_LE(a.ok, 19);
    for (const std::string& err : a.errors) EXPECT_NE(err.find("at_most_20"), std::string::npos) << err;
    auto rows = db.query("SELECT api_sats, successful_calls FROM kavrel_usage", {}, "kavrel");
    auto journaled = db.query("SELECT count(*) FROM kavrel_calls WHERE outcome IN ('succeeded', 'uncertain')", {},
                              "kavrel");
    ASSERT_TRUE(rows && journaled);
    // Sent is booked: counted and journaled. A call sent whose settlement met a
    // failing batch keeps its booking counted, uncertain, and its answer is the
    // error.
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{std::to_string(sent()), std::to_string(a.ok + 1)}}));
    EXPECT_EQ((*journaled)[0][0], std::to_string(sent()));
    EXPECT_LE(sent(), 20);
}

// A server killed while 32 calls at a time are booked and settled: usage.json
// is whole, the journal reads, and the ledger counts at least what was sent.
TEST_F(GroupCommit, KilledAmongItsBatchesLeavesAWholeLedgerCountingAllItSent) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Child server(stdioServerOptions(env()));
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(server.send(calls(1000 * round, 200, 3)));
        for (int i = 0; i < 20 + 10 * round; ++i) ASSERT_TRUE(server.readLine(60s).has_value()) << server.err();
        server.kill();
        server.wait();
        const auto [api, done] = counters();
        EXPECT_LE(sent(), api);
        EXPECT_LE(api, booked());
        EXPECT_LE(done, api);
        EXPECT_EQ(runKavrel({"usage"}, env()).status, 0);
    }
}

}  // namespace
