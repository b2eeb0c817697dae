// `kavrel mcp serve` with tool calls in parallel, against kavrel-sandbox: one
// budget shared by many calls at once, cancellations and the end of the input at
// random moments, and hostile input (floods of cancellations, of responses
// nobody asked for, of calls past the queue). What must hold whatever the timing:
// every request read is answered once or, when cancelled, not at all; the ledger
// never counts less than the service was sent, counts successes exactly, and
// never lets the budget be overspent.
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "mcp_server.h"
#include "sandbox.h"
#include "support.h"

using nlohmann::json;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::readFileText;
using testing_support::RunResult;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::stdioServerOptions;
using testing_support::TempDir;

namespace {

using Env = std::map<std::string, std::string>;

const std::string kClosed = "kavrel MCP stdio closed\n";
const std::string kToken = "concurrency-token";
const std::string kBusy = R"("error":{"code":-32000,"message":"server busy: too many tool calls waiting"})";

std::string slowCall(int id, int delayMs) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"kavrel_slow","arguments":{"delay_ms":)" +
           std::to_string(delayMs) + "}}}\n";
}

std::string cancel(const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}\n";
}

// The answers on standard output by id (its JSON text); a second answer for one
// id fails the test.
std::map<std::string, json> answersByID(const std::string& out) {
    std::map<std::string, json> by;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        json line = json::parse(out.substr(at, nl - at));
        if (!line.contains("id")) continue;  // a notification
        const std::string id = line["id"].dump();
        EXPECT_FALSE(by.contains(id)) << "answered twice: " << id;
        by[id] = line;
    }
    return by;
}

bool succeeded(const json& answer) { return answer.contains("result") && answer["result"].value("isError", true) == false; }

struct Ledger {
    int64_t api = 0, calls = 0;
};

// Closes the server's input and waits for its end.
RunResult finish(Child& server) {
    server.closeInput();
    const int status = server.wait();
    return RunResult{status, server.out(), server.err()};
}

class MCPConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ok());
        sandbox.seedSession(kToken, kFunds);
    }

    Env env(const Env& extra = {}) const {
        return testing_support::sandboxEnv(sandbox, home, kToken, {{"KAVREL_DAILY_BUDGET_SATS", "100000"}}, extra);
    }
    std::string stateDir() const { return home.file("state"); }

    Ledger ledger() const {
        std::string text = readFileText(stateDir() + "/usage.json");
        if (text.empty()) return {};
        json j = json::parse(text);
        return {j["api_sats"].get<int64_t>(), j["successful_calls"].get<int64_t>()};
    }
    int64_t seen(const std::string& path) {
        int64_t n = 0;
        for (const auto& r : sandbox.requests()) n += r.value("path", "") == path;
        return n;
    }
    int64_t spent() { return kFunds - sandbox.sessions().value(kToken, int64_t{0}); }

    static constexpr int64_t kFunds = 100000;
    Sandbox sandbox;
    TempDir home;
};

// 64 calls of a 1-sat tool in one server, 16 at a time, against a budget of 40:
// exactly 40 succeed, the rest are refused before anything is sent.
TEST_F(MCPConcurrency, SixtyFourCallsShareOneBudgetExactly) {
    std::string input;
    for (int id = 1; id <= 64; ++id) input += slowCall(id, 20);
    auto r = runKavrel({"mcp", "serve"}, env({{"KAVREL_DAILY_BUDGET_SATS", "40"}, {"KAVREL_MCP_CONCURRENCY", "16"}}),
                       input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kClosed);
    auto answers = answersByID(r.out);
    ASSERT_EQ(answers.size(), 64u);
    int ok = 0, refused = 0;
    for (const auto& [id, a] : answers) {
        if (succeeded(a)) {
            ++ok;
            EXPECT_EQ(a["result"]["structuredContent"], json({{"slept_ms", 20}}));
        } else {
            ++refused;
            EXPECT_EQ(a["result"]["content"][0]["text"], "daily API budget would be exceeded: 40 + 1 > 40 sats");
        }
    }
    EXPECT_EQ(ok, 40);
    EXPECT_EQ(refused, 24);
    EXPECT_EQ(seen("/api/slow"), 40);
    EXPECT_EQ(spent(), 40);
    EXPECT_EQ(ledger().api, 40);
    EXPECT_EQ(ledger().calls, 40);
}

// At the end of the input every request read is handled, waiting calls included,
// except those cancelled while they waited: they never start, so they never even
// resolve their tool.
TEST_F(MCPConcurrency, EndOfInputHandlesEveryCallReadAndNoCancelledOne) {
    std::string input;
    for (int id = 1; id <= 8; ++id) input += slowCall(id, 1500);
    input += cancel("7") + cancel("8");
    auto r = runKavrel({"mcp", "serve"}, env(), input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kClosed);
    auto answers = answersByID(r.out);
    ASSERT_EQ(answers.size(), 6u) << r.out;
    for (int id = 1; id <= 6; ++id) EXPECT_TRUE(succeeded(answers[std::to_string(id)])) << id;
    EXPECT_EQ(seen("/v1/catalog"), 6);
    EXPECT_EQ(seen("/api/slow"), 6);
    EXPECT_EQ(ledger().api, 6);
    EXPECT_EQ(ledger().calls, 6);
}

// Calls of random length, cancellations of random calls at random moments, the
// input closed while calls run; several rounds. Whatever the timing, a cancelled
// call is answered at most once and any other exactly once; every answered
// success is counted, and at most the cancelled calls besides; every request the
// service received stays booked (the cancelled ones as uncertain); nothing is
// paid twice.
TEST_F(MCPConcurrency, CancellationsAtRandomMomentsSettleEveryStartedCall) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sandbox.reset();
        sandbox.seedSession(kToken, kFunds);
        TempDir state;
        Child server(stdioServerOptions(env({{"KAVREL_STATE_DIR", state.path()}})));
        std::set<std::string> cancelled;
        const int calls = 16;
        for (int id = 1; id <= calls; ++id) {
            ASSERT_TRUE(server.send(slowCall(id, pick(0, 300))));
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 30)));
            if (pick(0, 1) == 0) {
                const std::string victim = std::to_string(pick(1, id));
                cancelled.insert(victim);
                ASSERT_TRUE(server.send(cancel(victim)));
            }
        }
        RunResult r = finish(server);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, kClosed);
        auto answers = answersByID(r.out);
        int ok = 0;
        for (int id = 1; id <= calls; ++id) {
            const std::string key = std::to_string(id);
            if (!cancelled.contains(key)) {
                EXPECT_TRUE(answers.contains(key)) << "call " << id << " was not answered";
            }
            if (answers.contains(key)) {
                EXPECT_TRUE(succeeded(answers[key])) << answers[key].dump();
                ok += succeeded(answers[key]);
            }
        }
        // The service finishes the work of calls given up on, and bills it.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const int64_t received = seen("/api/slow");
        const json usage = json::parse(readFileText(state.file("usage.json")));
        // A call cancelled after the service had answered still succeeded: it
        // counts, unanswered.
        const int64_t counted = usage["successful_calls"].get<int64_t>();
        EXPECT_GE(counted, ok);
        EXPECT_LE(counted, ok + static_cast<int64_t>(cancelled.size()));
        EXPECT_LE(counted, received);
        EXPECT_EQ(spent(), received) << "a request was paid twice";
        EXPECT_GE(usage["api_sats"].get<int64_t>(), received) << "the ledger counts less than was sent";
        EXPECT_LE(usage["api_sats"].get<int64_t>(), ok + static_cast<int64_t>(cancelled.size()));
    }
}

// Ten thousand cancellations of ids never seen and ten thousand responses to
// requests never made, around a few calls: all ignored, every call answered, and
// the server's memory no larger than without them.
TEST_F(MCPConcurrency, FloodsOfUnknownIdsAreIgnoredInBoundedMemory) {
    auto peak = [&](bool noise) {
        std::string input;
        for (int id = 1; id <= 8; ++id) {
            input += slowCall(id, 0);
            for (int k = 0; noise && k < 1250; ++k) {
                const std::string unknown = std::to_string(100000 + id * 10000 + k);
                input += cancel(unknown);
                input += R"({"jsonrpc":"2.0","id":)" + unknown + R"(,"result":{"action":"accept"}})" "\n";
            }
        }
        // AddressSanitizer keeps freed memory in quarantine (256 MiB by default),
        // which would count every freed message as resident: a small one keeps
        // the comparison about the server's own memory.
        const Env extra = KAVREL_SANITIZED ? Env{{"ASAN_OPTIONS", "quarantine_size_mb=4"}} : Env{};
        Child server(stdioServerOptions(env(extra)));
        EXPECT_TRUE(server.send(input));
        RunResult r = finish(server);
        EXPECT_EQ(r.status, 0) << r.err;
        auto answers = answersByID(r.out);
        EXPECT_EQ(answers.size(), 8u);
        for (const auto& [id, a] : answers) EXPECT_TRUE(succeeded(a)) << a.dump();
        return server.peakResidentKiB();
    };
    const long quiet = peak(false);
    const long noisy = peak(true);
    EXPECT_LE(noisy, quiet + 8 * 1024) << "peak resident KiB: " << quiet << " without, " << noisy << " with";
    EXPECT_EQ(seen("/api/slow"), 16);
    EXPECT_EQ(ledger().calls, 16);
}

// Four long calls hold the workers; 256 more wait; the 2,000 after them are
// answered at once as busy, with nothing started. Every waiting call is still
// served, and the ledger and the service agree with the answers exactly.
TEST_F(MCPConcurrency, CallsPastTheQueueAreRefusedWithNothingStarted) {
    const int longCalls = 4, waiting = 256, flood = 2000, total = longCalls + waiting + flood;
    std::string input;
    for (int id = 1; id <= total; ++id) input += slowCall(id, id <= longCalls ? 4000 : 0);
    auto r = runKavrel({"mcp", "serve"}, env(), input);
    ASSERT_EQ(r.status, 0) << r.err;
    auto answers = answersByID(r.out);
    ASSERT_EQ(answers.size(), static_cast<size_t>(total));
    int busy = 0, ok = 0;
    for (const auto& [id, a] : answers) {
        if (succeeded(a)) {
            ++ok;
            continue;
        }
        ++busy;
        EXPECT_EQ(a.dump(), R"({"error":{"code":-32000,"message":"server busy: too many tool calls waiting"},"id":)" +
                                id + R"(,"jsonrpc":"2.0"})");
        // Only calls read after the queue had filled (the workers may not yet
        // have taken the first four when it did).
        EXPECT_GT(std::stoi(id), waiting) << "call " << id << " was refused though the queue had room";
    }
    EXPECT_GE(busy, flood);
    EXPECT_LE(busy, flood + longCalls);
    EXPECT_EQ(ok + busy, total);
    EXPECT_EQ(seen("/api/slow"), ok);
    EXPECT_EQ(seen("/v1/catalog"), ok);
    EXPECT_EQ(spent(), ok);
    EXPECT_EQ(ledger().api, ok);
    EXPECT_EQ(ledger().calls, ok);
    // The refusal is one exact line.
    EXPECT_NE(r.out.find(kBusy), std::string::npos);
}

TEST_F(MCPConcurrency, EachCallIsJournaledUnderTheHostNamedBeforeIt) {
    // One worker: the slow call runs while the echo waits and the host
    // initializes anew under another name; each call keeps the name it came under.
    auto initialize = [](const std::string& name) {
        return R"({"jsonrpc":"2.0","id":")" + name +
               R"(","method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":")" + name +
               R"(","version":"1"}}})" + "\n";
    };
    auto call = [](int id, const std::string& tool) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
               tool + R"(","arguments":{}}})" + "\n";
    };
    const std::string input =
        initialize("first-host") + slowCall(1, 1500) + call(2, "kavrel_echo") + initialize("second-host") + call(3, "kavrel_time");
    auto r = runKavrel({"mcp", "serve"}, env({{"KAVREL_MCP_CONCURRENCY", "1"}}), input);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(answersByID(r.out).size(), 5u) << r.out;
    RunResult report = runKavrel({"usage", "--format", "json"}, env());
    ASSERT_EQ(report.status, 0) << report.err;
    const json calls = json::parse(report.out)["calls"];
    std::map<std::string, std::string> hostOf;  // tool -> MCP client
    for (const json& c : calls) hostOf[c["tool"].get<std::string>()] = c["mcp_client"];
    EXPECT_EQ(hostOf, (std::map<std::string, std::string>{
                          {"slow", "first-host"}, {"echo", "first-host"}, {"time", "second-host"}}));
}

}  // namespace
