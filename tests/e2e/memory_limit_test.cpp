// build/kavrel under an address-space limit (RLIMIT_AS, set on the child by
// prlimit) against kavrel-sandbox: running out of memory ends a command with one
// line saying what was being read or built, books nothing, and in the MCP server
// costs only the request that ran out.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support.h"

using testing_support::exists;
using testing_support::readFileText;
using testing_support::RunResult;
using testing_support::runProgram;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::todayUTC;
using testing_support::writeFileText;

namespace {

using Env = std::map<std::string, std::string>;

constexpr const char* kToken = "memory-limit-token";
constexpr int64_t kMiB = 1 << 20;

class MemoryLimit : public ::testing::Test {
protected:
    void SetUp() override {
#if KAVREL_SANITIZED
        // AddressSanitizer reserves terabytes of address space up front.
        GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
        ASSERT_TRUE(sandbox.ok());
        sandbox.seedSession(kToken, 1000);
    }

    Env env() const {
        return {{"HOME", home.path()},
                {"PATH", "/usr/bin:/bin"},
                {"KAVREL_BASE_URL", sandbox.url()},
                {"KAVREL_TOKEN", kToken},
                {"KAVREL_STATE_DIR", stateDir()}};
    }
    std::string stateDir() const { return home.file("state"); }

    // build/kavrel with at most `limit` bytes of address space.
    RunResult kavrel(int64_t limit, const std::vector<std::string>& args, const std::string& input = "",
                     const Env& extra = {}) {
        std::vector<std::string> all{"--as=" + std::to_string(limit), "--", KAVREL_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        Env e = env();
        for (const auto& [k, v] : extra) e[k] = v;
        return runProgram("/usr/bin/prlimit", all, e, input);
    }

    // Requests that reached a tool endpoint.
    int toolRequests() {
        int n = 0;
        for (const auto& r : sandbox.requests()) n += r.value("path", "").rfind("/api/", 0) == 0;
        return n;
    }

    Sandbox sandbox;
    TempDir home;
};

TEST_F(MemoryLimit, CommandEndsWithOneLineAndBooksNothing) {
    // Valid JSON that fits in the limit once but not twice: reading it succeeds,
    // building the request from it does not.
    const std::string bigBody = home.file("big.json");
    {
        std::ofstream f(bigBody, std::ios::binary);
        f << '"' << std::string(72 * kMiB, 'a') << '"';
    }
    const struct {
        const char* name;
        int64_t limit;
        std::vector<std::string> args;
        std::string wantErr;
    } cases[] = {
        {"dry run reading an endless file", 256 * kMiB, {"call", "echo", "--dry-run", "--data", "@/dev/zero"},
         "kavrel: read /dev/zero: Cannot allocate memory\n"},
        {"paid call reading an endless file", 256 * kMiB, {"call", "echo", "--data", "@/dev/zero"},
         "kavrel: read /dev/zero: Cannot allocate memory\n"},
        {"paid call building its request", 128 * kMiB, {"call", "echo", "--data", "@" + bigBody},
         "kavrel: out of memory building the request for echo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.reset();
        auto r = kavrel(c.limit, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.wantErr);
        EXPECT_FALSE(exists(stateDir() + "/usage.json")) << readFileText(stateDir() + "/usage.json");
        EXPECT_EQ(toolRequests(), 0);
    }
}

// What no closer boundary catches ends in the entry point: a catalog of 16 MB
// fits the response limit, but not a 96 MiB process once decoded.
TEST_F(MemoryLimit, EntryPointNamesTheCommandThatRanOut) {
    std::string catalog = R"({"endpoints":[)";
    for (int i = 0; i < 230'000; ++i) {
        if (i > 0) catalog += ',';
        catalog += R"({"path":"/api/t)" + std::to_string(i) + R"(","method":"GET","cost_sats":1,"description":""})";
    }
    catalog += "]}";
    writeFileText(home.file("catalog.json"), catalog);
    testing_support::SandboxOptions options;
    options.catalogFile = home.file("catalog.json");
    Sandbox big(options);
    ASSERT_TRUE(big.ok());
    std::vector<std::string> args{"--as=" + std::to_string(96 * kMiB), "--", KAVREL_BINARY, "catalog"};
    Env e = env();
    e["KAVREL_BASE_URL"] = big.url();
    auto r = runProgram("/usr/bin/prlimit", args, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavrel: out of memory while running catalog\n");
}

// A thread the system will not start ends in the entry point too, with one line
// instead of an abort: here every thread's stack (as large as the stack limit,
// 4 GiB) is more than the address space allows (3 GiB).
TEST_F(MemoryLimit, AThreadThatCannotStartEndsInOneLine) {
    const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kavrel_echo"}})" "\n";
    std::vector<std::string> args{"--stack=" + std::to_string(4096 * kMiB), "--as=" + std::to_string(3072 * kMiB),
                                  "--", KAVREL_BINARY, "mcp", "serve"};
    auto r = runProgram("/usr/bin/prlimit", args, env(), input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavrel: mcp failed: Resource temporarily unavailable\n");
    EXPECT_EQ(toolRequests(), 0);
}

// A server whose threads start only in part (each stack 600 MiB of 3 GiB, eight
// tool-call workers asked for) ends in one line on either transport, the threads
// that did start ended, instead of waiting for them for ever.
TEST_F(MemoryLimit, AServerWhoseThreadsCannotAllStartEndsInOneLine) {
    for (const std::vector<std::string>& serve : {std::vector<std::string>{"mcp", "serve"},
                                                 std::vector<std::string>{"mcp", "serve", "--listen", "127.0.0.1:0"}}) {
        SCOPED_TRACE(serve.size());
        std::vector<std::string> argv{"/usr/bin/prlimit", "--stack=" + std::to_string(600 * kMiB),
                                      "--as=" + std::to_string(3072 * kMiB), "--", KAVREL_BINARY};
        argv.insert(argv.end(), serve.begin(), serve.end());
        Env e = env();
        e["KAVREL_MCP_CONCURRENCY"] = "8";
        testing_support::Child server(testing_support::ChildOptions{
            .argv = argv, .env = e, .in = testing_support::Stream::Null, .timeout = std::chrono::seconds(60)});
        EXPECT_EQ(server.wait(), 1);
        EXPECT_FALSE(server.timedOut()) << "the server waited for threads that never started";
        EXPECT_EQ(server.err(), "kavrel: mcp failed: Resource temporarily unavailable\n");
    }
}

TEST_F(MemoryLimit, ServerAnswersTheRequestThatRanOutAndServesTheNext) {
    // Each big line is under the 16 MiB line limit. A string of 15 MB of "<"
    // becomes 90 MB once escaped into the echo tool's body; 7.5 million array
    // elements do not fit a 128 MiB process as a parsed tree.
    const std::string escapes(15'000'000, '<');
    std::string elements = "0,";
    while (elements.size() < 15'000'000) elements += elements;
    elements.resize(15'000'000 - 1);  // "0,0,...,0"
    const std::string usage = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"kavrel_usage"}})";
    const std::string usageAfterOneCall = R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"{\"date_utc\":\")" +
                                          todayUTC() + R"(\",\"api_sats\":1,\"successful_calls\":1,)";
    const struct {
        const char* name;
        std::string line;
        std::string wantAnswer;
    } cases[] = {
        {"tools/call building its body",
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"s":")" + escapes +
             R"("}}})",
         R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"out of memory while running tools/call",)"
         R"("type":"text"}],"isError":true}})"},
        {"request too big to decode",
         R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[)" + elements + "]}",
         R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"out of memory reading the request"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(stateDir());
        const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"n":1}}})"
                                  "\n" + c.line + "\n" + usage + "\n";
        // One call at a time, so that the usage call sees what the others booked;
        // a line that cannot be decoded is answered as it is read, perhaps before
        // the call ahead of it, so the answers are taken by id.
        auto r = kavrel(128 * kMiB, {"mcp", "serve"}, input, {{"KAVREL_MCP_CONCURRENCY", "1"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "kavrel MCP stdio closed\n");
        std::map<std::string, std::string> byID;
        for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            std::string line = r.out.substr(pos, nl - pos);
            auto id = nlohmann::json::parse(line, nullptr, false).value("id", nlohmann::json());
            byID[id.dump()] = line;
        }
        ASSERT_EQ(byID.size(), 3u) << r.out.substr(0, 2000);
        EXPECT_EQ(byID["1"],
                  R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"n\":1}","type":"text"}],)"
                  R"("isError":false,"structuredContent":{"n":1}}})");
        EXPECT_EQ(byID[c.wantAnswer.find(R"("id":2)") != std::string::npos ? "2" : "null"], c.wantAnswer);
        // The request that ran out booked nothing: only the first call counts.
        EXPECT_EQ(byID["9"].substr(0, usageAfterOneCall.size()), usageAfterOneCall);
    }
}

}  // namespace
