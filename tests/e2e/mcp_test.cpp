// `kavrel mcp serve` as an agent host runs it: JSON-RPC lines piped into the real
// program against kavrel-sandbox, checking the exact bytes on standard output,
// standard error and the exit status, what the sandbox received and charged,
// and the usage ledger on disk.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "sandbox.h"
#include "support.h"

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::exists;
using testing_support::fileMode;
using testing_support::localIdentityName;
using testing_support::readFileText;
using testing_support::recordedHeader;
using testing_support::RunResult;
using testing_support::runKavrel;
using testing_support::runProgram;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::todayUTC;

namespace {

const std::string kClosed = "kavrel MCP stdio closed\n";
const std::string kToken = "e2e-session-token";

// A tools/call request line.
std::string call(const std::string& id, const std::string& name, const std::string& arguments = "") {
    std::string params = R"({"name":")" + name + "\"";
    if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
    params += "}";
    std::string idPart = id.empty() ? "" : R"("id":)" + id + ",";
    return "{" + idPart + R"("jsonrpc":"2.0","method":"tools/call","params":)" + params + "}\n";
}

// The response line of a tool result whose text is `text` (already JSON-quoted).
std::string toolResult(const std::string& id, const std::string& quotedText, bool isError,
                       const std::string& structured = "") {
    std::string out = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"text":)" + quotedText +
                      R"(,"type":"text"}],"isError":)" + (isError ? "true" : "false");
    if (!structured.empty()) out += R"(,"structuredContent":)" + structured;
    return out + "}}\n";
}

// A JSON string as the channel writes it: <, > and & escaped.
std::string quoted(const std::string& s) {
    std::string out;
    for (char c : nlohmann::json(s).dump()) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

// The lines of `text` in sorted order: ping and tools/list are answered as they
// come, before tool calls read earlier, so only the set of answers is fixed.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl + 1 - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// kavrel_usage's answer: today's counters and `tools`, today's sats by tool as a JSON object.
std::string usageText(int64_t apiSats, int64_t calls, const std::string& tools) {
    return R"({"date_utc":")" + todayUTC() + R"(","api_sats":)" + std::to_string(apiSats) +
           R"(,"successful_calls":)" + std::to_string(calls) + R"(,"qel402_topup_sats":0,"tool_sats":)" + tools + "}";
}

std::string usageResult(const std::string& id, int64_t apiSats, int64_t calls, const std::string& tools = "{}") {
    std::string structured = R"({"api_sats":)" + std::to_string(apiSats) + R"(,"date_utc":")" + todayUTC() +
                             R"(","qel402_topup_sats":0,"successful_calls":)" + std::to_string(calls) +
                             R"(,"tool_sats":)" + tools + "}";
    return toolResult(id, quoted(usageText(apiSats, calls, tools)), false, structured);
}

class MCPServe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ok());
        sandbox.seedSession(kToken, 100);
    }

    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path()},
                {"PATH", "/usr/bin:/bin"},
                {"KAVREL_BASE_URL", sandbox.url()},
                {"KAVREL_TOKEN", kToken},
                {"KAVREL_STATE_DIR", stateDir()},
                {"KAVREL_TOKEN_FILE", home.file("token")}};
    }
    std::string stateDir() const { return home.file("state"); }

    // Tool calls run one at a time in arrival order, so that a call sees what the
    // calls before it spent; ping and tools/list are still answered as they come.
    RunResult serve(const std::string& input, const std::map<std::string, std::string>& extra = {}) {
        auto e = env();
        e["KAVREL_MCP_CONCURRENCY"] = "1";
        for (const auto& [k, v] : extra) e[k] = v;
        return runKavrel({"mcp", "serve"}, e, input);
    }

    // Recorded requests to tool endpoints (catalog and document fetches left out).
    std::vector<nlohmann::json> toolRequests() {
        std::vector<nlohmann::json> out;
        for (const auto& r : sandbox.requests()) {
            std::string path = r.value("path", "");
            if (path != "/v1/catalog" && path != "/openapi.json") out.push_back(r);
        }
        return out;
    }

    int64_t balance() { return sandbox.sessions().value(kToken, int64_t{-1}); }

    // Today's API sats in the ledger of `dir`; 0 when nothing was ever written.
    static int64_t ledgerAPISats(const std::string& dir) {
        std::string text = readFileText(dir + "/usage.json");
        if (text.empty()) return 0;
        auto j = nlohmann::json::parse(text, nullptr, false);
        EXPECT_EQ(j.value("date_utc", ""), todayUTC());
        return j.value("api_sats", int64_t{-1});
    }

    Sandbox sandbox;
    TempDir home;
};

TEST_F(MCPServe, InitializeAndPingAnswerExactly) {
    const std::string init =
        R"("result":{"capabilities":{"tools":{"listChanged":false}},)"
        R"("instructions":"Kavrel tools cost sats. Local per-call and daily budgets are enforced before each paid request.",)";
    const std::string server = R"(,"serverInfo":{"name":"kavrel","version":"0.1.0"}}})";
    auto r = serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})" "\n"
                   R"({"jsonrpc":"2.0","id":2,"method":"initialize"})" "\n"
                   R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"future-draft"}})" "\n"
                   R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})" "\n"
                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                   R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n"
                   R"({"jsonrpc":"2.0","id":6,"method":"Ping"})" "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              R"({"jsonrpc":"2.0","id":1,)" + init + R"("protocolVersion":"2024-11-05")" + server + "\n" +
              R"({"jsonrpc":"2.0","id":2,)" + init + R"("protocolVersion":"2025-11-25")" + server + "\n" +
              R"({"jsonrpc":"2.0","id":3,)" + init + R"("protocolVersion":"2025-11-25")" + server + "\n" +
              R"({"jsonrpc":"2.0","id":5,"result":{}})" "\n"
              R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found"}})" "\n");
    EXPECT_EQ(r.err, kClosed);
    EXPECT_TRUE(sandbox.requests().empty()) << "no method here talks to the service";
}

// Framing through the real process: every line of the table goes into one run,
// and the answers must come back in order, each as its own line.
TEST_F(MCPServe, FramesLinesAndEchoesIds) {
    const std::string parseError = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})" "\n";
    auto pong = [](const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" "\n"; };
    const std::pair<std::string, std::string> cases[] = {
        {"\n", ""},
        {"   \t  \n", ""},
        {"\r\n", ""},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n", pong("1")},
        {R"({"id":"7","method":"ping"})" "\n", pong(R"("7")")},
        {R"({"id":1.0,"method":"ping"})" "\n", pong("1.0")},
        {R"({"id":-12e-3,"method":"ping"})" "\n", pong("-12e-3")},
        {R"({"id":98765432109876543210987,"method":"ping"})" "\n", pong("98765432109876543210987")},
        {R"({"id":false,"method":"ping"})" "\n", pong("false")},
        {R"({"id": {"z": [1, 2], "a": "x"}, "method":"ping"})" "\n", pong(R"({"z":[1,2],"a":"x"})")},
        {R"({"id":["a"],"method":"ping"})" "\n", pong(R"(["a"])")},
        {R"({"id":"<a&b>","method":"ping"})" "\n", pong(R"("\u003ca\u0026b\u003e")")},
        {R"({"jsonrpc":"1.0","id":2,"METHOD":"ping"})" "\n", pong("2")},
        // Notifications and null ids run but are not answered.
        {R"({"jsonrpc":"2.0","method":"ping"})" "\n", ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n", ""},
        {R"({"jsonrpc":"2.0","method":"no/such"})" "\n", ""},
        {"null\n", ""},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/cancelled","params":{"requestId":1}})" "\n", ""},
        {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})" "\n",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found"}})" "\n"},
        // Lines that are not one request object: a parse error without id.
        {"not json\n", parseError},
        {R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])" "\n", parseError},
        {R"({"id":6,"method":"ping"}{"id":7,"method":"ping"})" "\n", parseError},
        {R"({"jsonrpc":2,"id":8,"method":"ping"})" "\n", parseError},
        {R"({"id":9,"method":1})" "\n", parseError},
        // The last line needs no line feed.
        {R"({"id":"last","method":"ping"})", pong(R"("last")")},
    };
    std::string input, want;
    for (const auto& [line, answer] : cases) {
        input += line;
        want += answer;
    }
    auto r = serve(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, kClosed);
}

// A line that is no request has no id to answer with: a session that agreed a
// 2025 version hears "id": null, as JSON-RPC asks; one that never agreed a
// version, or agreed 2024-11-05, keeps the line without id.
TEST_F(MCPServe, ParseErrorsCarryANullIdFrom2025On) {
    const std::string withoutID = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})" "\n";
    const std::string nullID = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n";
    auto init = [](const std::string& version) {
        return R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":")" + version + R"("}})" "\n";
    };
    const std::pair<std::string, std::string> cases[] = {
        {"", withoutID},
        {init("2024-11-05"), withoutID},
        {init("2025-03-26"), nullID},
        {init("2025-11-25"), nullID},
    };
    for (const auto& [first, want] : cases) {
        SCOPED_TRACE(first);
        auto r = serve(first + "{nope\n" + "[1]\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want + want);
        EXPECT_EQ(r.err, kClosed);
    }
}

TEST_F(MCPServe, ListsBuiltInAndCatalogToolsWithDerivedSchemas) {
    auto r = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kClosed);
    const std::string empty = R"({"additionalProperties":false,"properties":{},"type":"object"})";
    EXPECT_EQ(r.out,
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
              R"({"name":"kavrel_balance","title":"Kavrel balance","description":"Read the current Bearer-session balance. Free.","inputSchema":)" + empty + "},"
              R"({"name":"kavrel_dns_lookup","title":"dns-lookup","description":"Resolve a host name to addresses (simulated, deterministic). Costs 3 sats on success.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{"name":{"description":"Host name to resolve.","type":"string"},)"
              R"("type":{"default":"A","enum":["A","AAAA"],"type":"string"}},"required":["name"],"type":"object"}},)"
              R"({"name":"kavrel_echo","title":"echo","description":"Echo the JSON request body back unchanged. Costs 1 sats on success.",)"
              R"("inputSchema":{"additionalProperties":true,"description":"Any JSON object; it comes back unchanged.","type":"object"}},)"
              R"({"name":"kavrel_ping","title":"ping","description":"Liveness check. Costs 0 sats on success.","inputSchema":)" + empty + "},"
              R"({"name":"kavrel_slow","title":"slow","description":"Answer after delay_ms milliseconds (at most 60000). Costs 1 sats on success.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{"delay_ms":{"description":"Milliseconds to wait.","maximum":60000,"minimum":0,"type":"integer"}},"type":"object"}},)"
              R"({"name":"kavrel_sum","title":"sum","description":"Add two numbers a and b. Costs 2 sats on success.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{"a":{"description":"A finite number.","type":"number"},)"
              R"("b":{"description":"A finite number.","type":"number"}},"required":["a","b"],"type":"object"}},)"
              R"({"name":"kavrel_time","title":"time","description":"Current UTC time. Costs 1 sats on success.","inputSchema":)" + empty + "},"
              R"({"name":"kavrel_usage","title":"Kavrel local usage","description":"Read the client's local daily API and Qel-402 top-up spending counters. Free and local.","inputSchema":)" + empty + "},"
              R"({"name":"kavrel_word_count","title":"word-count","description":"Count the words, lines and bytes of a text. Costs 10 sats on success.",)"
              R"("inputSchema":{"properties":{"text":{"description":"The text to count.","type":"string"}},"required":["text"],"type":"object"}})"
              "]}}\n");
    // Each list fetches the catalog and the document anew, without credentials.
    auto reqs = sandbox.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["target"], "/v1/catalog");
    EXPECT_EQ(reqs[1]["target"], "/openapi.json");
    for (const auto& q : reqs) {
        EXPECT_FALSE(recordedHeader(q, "Authorization"));
        EXPECT_EQ(recordedHeader(q, "User-Agent"), "kavrel-client/0.1.0");
    }
}

// Paths and documents the service may publish that a host must still accept:
// every input schema an object schema, dangling references open, required
// names once.
TEST_F(MCPServe, ToolSchemasStayObjectSchemasForAnyDocument) {
    sandbox.setCatalog(R"({"endpoints":[
        {"path":"/api/list-all","method":"POST","cost_sats":1,"description":"Array body."},
        {"path":"/api/gone","method":"POST","cost_sats":1,"description":"Dangling body."},
        {"path":"/api/inner","method":"PUT","cost_sats":1,"description":"Dangling property."},
        {"path":"/api/find","method":"GET","cost_sats":1,"description":""},
        {"path":"/tools/x","method":"GET","cost_sats":2,"description":"Outside /api/."}]})");
    sandbox.setOpenAPI(R"({"paths":{
        "/api/list-all":{"post":{"requestBody":{"content":{"application/json":{"schema":{"type":"array"}}}}}},
        "/api/gone":{"post":{"requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Nope"}}}}}},
        "/api/inner":{"put":{"requestBody":{"content":{"application/json":{"schema":
            {"properties":{"a":{"$ref":"#/components/schemas/Nope"},"b":{"$ref":"#/components/schemas/A~1B"}}}}}}}},
        "/api/find":{"get":{"parameters":[
            {"in":"query","name":"q","required":true,"schema":{"type":"string"}},
            {"in":"query","name":"q","required":true,"description":"again"},
            {"in":"path","name":"id","required":true}]}}},
        "components":{"schemas":{"A/B":{"type":"integer"}}}})");
    auto r = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    std::map<std::string, std::string> schemas;
    std::map<std::string, nlohmann::json> tools;
    for (const auto& t : j["result"]["tools"]) {
        schemas[t["name"]] = t["inputSchema"].dump();
        tools[t["name"]] = t;
    }
    const std::string empty = R"({"additionalProperties":false,"properties":{},"type":"object"})";
    EXPECT_EQ(schemas["kavrel_list_all"], empty);
    EXPECT_EQ(schemas["kavrel_gone"], empty);
    EXPECT_EQ(schemas["kavrel_inner"], R"({"properties":{"a":{},"b":{"type":"integer"}},"type":"object"})");
    EXPECT_EQ(schemas["kavrel_find"],
              R"({"additionalProperties":false,"properties":{"q":{"description":"again"}},"required":["q"],"type":"object"})");
    EXPECT_EQ(schemas["kavrel_tools_x"], empty);
    EXPECT_EQ(tools["kavrel_tools_x"]["title"], "/tools/x");
    EXPECT_EQ(tools["kavrel_find"]["description"], " Costs 1 sats on success.");
    EXPECT_EQ(tools.size(), 7u);

    // A document that is not an object fails the list, and the server goes on.
    sandbox.setOpenAPI("[1]");
    r = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sortedLines(r.out),
              sortedLines(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"cannot decode a JSON array as an OpenAPI document"}})" "\n"
                          R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"));
}

TEST_F(MCPServe, PaidCallIsChargedAndCountedInTheLedger) {
    auto r = serve(call("1", "kavrel_usage") +
                   call("2", "kavrel_sum", R"({"b":3,"a":2})") +
                   call("3", "kavrel_usage", R"({"ignored":true})") +
                   call("4", "kavrel_balance"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kClosed);
    EXPECT_EQ(r.out, usageResult("1", 0, 0) +
                         toolResult("2", quoted(R"({"sum":5})"), false, R"({"sum":5})") +
                         usageResult("3", 2, 1, R"({"sum":2})") +
                         toolResult("4", quoted(R"({"balance_sats":98})"), false, R"({"balance_sats":98})"));

    // The service saw one paid request, with the bearer token and the arguments as body.
    auto reqs = toolRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["target"], "/api/sum");
    EXPECT_EQ(reqs[0]["body"], R"({"a":2,"b":3})");
    EXPECT_EQ(recordedHeader(reqs[0], "Authorization"), "Bearer " + kToken);
    EXPECT_EQ(recordedHeader(reqs[0], "Content-Type"), "application/json");
    EXPECT_EQ(reqs[1]["target"], "/v1/balance");
    EXPECT_EQ(balance(), 98);

    std::string ledger = stateDir() + "/usage.json";
    const std::string counters = "{\n  \"date_utc\": \"" + todayUTC() +
                                 "\",\n  \"api_sats\": 2,\n  \"successful_calls\": 1,\n  \"qel402_topup_sats\": 0";
    EXPECT_EQ(readFileText(ledger), counters + ",\n  \"tool_sats\": {\n    \"sum\": 2\n  },\n  \"client_sats\": {\n    \"" +
                                        localIdentityName() + "\": 2\n  }\n}\n");
    EXPECT_EQ(fileMode(ledger), 0600);
    EXPECT_EQ(fileMode(stateDir()), 0700);

    // A later run of the command line reads the same counters.
    auto usage = runKavrel({"usage"}, env());
    EXPECT_EQ(usage.out, counters + "\n}\n");
}

TEST_F(MCPServe, ArgumentsBecomeQueryOrBody) {
    auto r = serve(
        call("1", "kavrel_dns_lookup",
             R"({"name":"example.com","type":"A","n":1000000,"f":true,"l":["a",["b",2.5]],"o":{"z":null,"a":"<&>"},"x":"a b+c"})") +
        call("2", "kavrel_time") +
        call("3", "kavrel_echo") +
        call("4", "kavrel_echo", "{}") +
        call("5", "kavrel_echo", R"({"auth":"qel402","dry_run":true,"s":"<tag>"})"));
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = toolRequests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0]["target"],
              "/api/dns-lookup?f=true&l=a%2Cb%2C2.5&n=1e%2B06&name=example.com"
              "&o=%7B%22a%22%3A%22%5Cu003c%5Cu0026%5Cu003e%22%2C%22z%22%3Anull%7D&type=A&x=a+b%2Bc");
    EXPECT_EQ(reqs[1]["target"], "/api/time");
    EXPECT_EQ(reqs[2]["body"], "null");
    EXPECT_EQ(reqs[3]["body"], "{}");
    // Names like the client's own settings are ordinary arguments.
    EXPECT_EQ(reqs[4]["body"], R"({"auth":"qel402","dry_run":true,"s":"\u003ctag\u003e"})");
    EXPECT_EQ(recordedHeader(reqs[4], "Authorization"), "Bearer " + kToken);

    // Only an object body is structured content; the echo of null is text alone.
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl + 1 - at));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], toolResult("3", quoted("null"), false));
    EXPECT_EQ(lines[3], toolResult("4", quoted("{}"), false, "{}"));
    EXPECT_EQ(lines[4], toolResult("5", quoted(R"({"auth":"qel402","dry_run":true,"s":"\u003ctag\u003e"})"), false,
                                   R"({"auth":"qel402","dry_run":true,"s":"\u003ctag\u003e"})"));
    EXPECT_EQ(balance(), 100 - 3 - 1 - 1 - 1 - 1);
}

TEST_F(MCPServe, ToolCallsWithoutIdStillRunAndSpend) {
    auto r = serve(call("", "kavrel_sum", R"({"a":1,"b":1})") +
                   call("null", "kavrel_sum", R"({"a":1,"b":1})") +
                   call("9", "kavrel_usage"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usageResult("9", 4, 2, R"({"sum":4})"));
    EXPECT_EQ(toolRequests().size(), 2u);
    EXPECT_EQ(balance(), 96);
}

struct FailureCase {
    std::string what;
    std::map<std::string, std::string> env;
    std::string input;
    std::string want;     // standard output
    int64_t spent = 0;    // sats the session lost
    int64_t ledger = 0;   // API sats counted today
};

TEST_F(MCPServe, ToolFailuresAreErrorResultsAndTheServerGoesOn) {
    const FailureCase cases[] = {
        {"unknown tool", {}, call("1", "kavrel_nope"),
         toolResult("1", quoted(R"(unknown Kavrel tool "kavrel_nope")"), true)},
        {"built-in names are case-sensitive", {}, call("1", "KAVREL_USAGE"),
         toolResult("1", quoted(R"(unknown Kavrel tool "KAVREL_USAGE")"), true)},
        {"per-call limit", {{"KAVREL_MAX_CALL_SATS", "5"}}, call("1", "kavrel_word_count", R"({"text":"a b"})"),
         toolResult("1", quoted("endpoint costs 10 sats, above the configured per-call limit of 5"), true)},
        {"daily budget", {{"KAVREL_DAILY_BUDGET_SATS", "3"}},
         call("1", "kavrel_sum", R"({"a":1,"b":2})") + call("2", "kavrel_sum", R"({"a":1,"b":2})"),
         toolResult("1", quoted(R"({"sum":3})"), false, R"({"sum":3})") +
             toolResult("2", quoted("daily API budget would be exceeded: 2 + 2 > 3 sats"), true),
         2, 2},
        {"service refusal releases the reservation", {}, call("1", "kavrel_sum", R"({"a":"x"})"),
         toolResult("1", quoted(R"(Kavrel returned HTTP 400: {"error":"body must be an object with numbers a and b"})"), true)},
        {"no token", {{"KAVREL_TOKEN", ""}}, call("1", "kavrel_echo", "{}") + call("2", "kavrel_balance"),
         toolResult("1", quoted("no bearer token configured; pipe it to `kavrel config set-token` or set KAVREL_TOKEN"), true) +
             toolResult("2", quoted("no bearer token configured; pipe it to `kavrel config set-token` or set KAVREL_TOKEN"), true)},
        {"helper missing in qel402 mode", {{"KAVREL_AUTH", "qel402"}, {"KAVREL_QEL402_CLIENT", "no-such-helper"}},
         call("1", "kavrel_echo", "{}"),
         toolResult("1", quoted(R"(Qel-402 helper "no-such-helper" is unavailable: exec: "no-such-helper": )"
                                R"(executable file not found in $PATH)"), true)},
        {"unusable parameters", {},
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":""}})" "\n"
         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kavrel_echo","arguments":[1]}})" "\n",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid tools/call parameters"}})" "\n"
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid tools/call parameters"}})" "\n"
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid tools/call parameters"}})" "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        auto extra = c.env;
        extra["KAVREL_STATE_DIR"] = state.file("s");
        sandbox.seedSession(kToken, 100);
        auto r = serve(c.input + R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n", extra);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kClosed);
        std::string tail = R"({"jsonrpc":"2.0","id":"after","result":{}})" "\n";
        EXPECT_EQ(sortedLines(r.out), sortedLines(c.want + tail));
        EXPECT_EQ(balance(), 100 - c.spent);
        EXPECT_EQ(ledgerAPISats(state.file("s")), c.ledger);
    }
}

// Every tool the sandbox catalog gives an agent, in list order, with arguments
// that make a call succeed, and spend, when the tool is offered.
const std::pair<std::string, std::string> kSandboxTools[] = {
    {"kavrel_balance", ""}, {"kavrel_dns_lookup", R"({"name":"example.com"})"}, {"kavrel_echo", "{}"},
    {"kavrel_ping", ""},    {"kavrel_slow", R"({"delay_ms":0})"},             {"kavrel_sum", R"({"a":1,"b":2})"},
    {"kavrel_time", ""},    {"kavrel_usage", ""},                              {"kavrel_word_count", R"({"text":"a b"})"},
};

// Each tool's object in a tools/list answer line, as the bytes it was written with.
std::map<std::string, std::string> toolTexts(const std::string& line) {
    const std::string start = R"({"name":")";
    std::vector<size_t> at;
    for (size_t i = line.find(start + "kavrel_"); i != std::string::npos; i = line.find(start + "kavrel_", i + 1))
        at.push_back(i);
    std::map<std::string, std::string> out;
    for (size_t k = 0; k < at.size(); ++k) {
        size_t end = k + 1 < at.size() ? at[k + 1] - 1 : line.rfind("]}}");
        size_t nameEnd = line.find('"', at[k] + start.size());
        out[line.substr(at[k] + start.size(), nameEnd - at[k] - start.size())] = line.substr(at[k], end - at[k]);
    }
    return out;
}

struct ToolFilterCase {
    std::string value;                // KAVREL_MCP_TOOLS
    std::vector<std::string> listed;  // in list order
};

// One run per value: tools/list, then a call of every tool the list leaves out.
// The list must hold exactly the allowed tools with the bytes of the unfiltered
// list; every hidden call must answer as an unknown tool after one catalog
// request and nothing else: no tool request, no balance request, no ledger.
TEST_F(MCPServe, ToolFilterChoosesTheListAndHiddenToolsStayUnknown) {
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
    auto full = serve(list);
    ASSERT_EQ(full.status, 0) << full.err;
    const auto texts = toolTexts(full.out);
    ASSERT_EQ(texts.size(), std::size(kSandboxTools));

    const std::vector<std::string> all = {"kavrel_balance", "kavrel_dns_lookup", "kavrel_echo",  "kavrel_ping",
                                          "kavrel_slow",    "kavrel_sum",        "kavrel_time",  "kavrel_usage",
                                          "kavrel_word_count"};
    const ToolFilterCase cases[] = {
        {"", all},
        {" \t ", all},
        {"kavrel_dns_lookup,kavrel_usage", {"kavrel_dns_lookup", "kavrel_usage"}},
        {"!kavrel_word_count, !kavrel_balance",
         {"kavrel_dns_lookup", "kavrel_echo", "kavrel_ping", "kavrel_slow", "kavrel_sum", "kavrel_time", "kavrel_usage"}},
        {" kavrel_* , !kavrel_s*, !kavrel_*_* ", {"kavrel_balance", "kavrel_echo", "kavrel_ping", "kavrel_time", "kavrel_usage"}},
        {"kavrel_?ime,*ech?", {"kavrel_echo", "kavrel_time"}},
        {"kavrel_balance, kavrel_usage", {"kavrel_balance", "kavrel_usage"}},
        {"!kavrel_usage,!kavrel_balance",
         {"kavrel_dns_lookup", "kavrel_echo", "kavrel_ping", "kavrel_slow", "kavrel_sum", "kavrel_time",
          "kavrel_word_count"}},
        // A name in any spelling a call accepts; globs match case-sensitively.
        {"KAVREL_ECHO, kavrel_nothing_*, KAVREL_*", {"kavrel_echo"}},
        {"dns-lookup, /api/sum, w*-count", {"kavrel_dns_lookup", "kavrel_sum", "kavrel_word_count"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("KAVREL_MCP_TOOLS=" + c.value);
        sandbox.reset();
        sandbox.seedSession(kToken, 100);
        std::string input = list;
        std::string want = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)";
        for (size_t i = 0; i < c.listed.size(); ++i) want += (i ? "," : "") + texts.at(c.listed[i]);
        want += "]}}\n";
        bool catalogTool = false;
        std::vector<std::string> targets = {"/v1/catalog"};
        for (const auto& [name, args] : kSandboxTools) {
            if (std::find(c.listed.begin(), c.listed.end(), name) != c.listed.end()) {
                catalogTool = catalogTool || (name != "kavrel_balance" && name != "kavrel_usage");
                continue;
            }
            std::string id = std::to_string(input.size());
            input += call(id, name, args);
            want += toolResult(id, quoted("unknown Kavrel tool \"" + name + "\""), true);
            targets.push_back("/v1/catalog");
        }
        // The document is fetched only for schemas of catalog tools.
        if (catalogTool) targets.insert(targets.begin() + 1, "/openapi.json");

        auto r = serve(input, {{"KAVREL_MCP_TOOLS", c.value}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kClosed);
        // The list and the calls run side by side: their order is not fixed.
        EXPECT_EQ(sortedLines(r.out), sortedLines(want));
        std::vector<std::string> got;
        for (const auto& q : sandbox.requests()) got.push_back(q["target"]);
        std::sort(got.begin(), got.end());
        std::sort(targets.begin(), targets.end());
        EXPECT_EQ(got, targets);
        EXPECT_EQ(balance(), 100);
        EXPECT_FALSE(exists(stateDir())) << "a hidden call must not reach the ledger";
    }
}

// The filter judges the endpoint a name resolves to, so no other spelling of a
// hidden tool reaches it, while any spelling of an offered one does; a hidden
// built-in answers as an unknown name even when the catalog cannot be had; and
// the command line is not filtered at all.
TEST_F(MCPServe, ToolFilterJudgesTheEndpointNotTheSpelling) {
    const std::string lookup = R"({"name":"example.com"})";
    auto unknown = [](const std::string& id, const std::string& name) {
        return toolResult(id, quoted("unknown Kavrel tool " + nlohmann::json(name).dump()), true);
    };
    auto r = serve(call("1", "DNS-LOOKUP", lookup) + call("2", "/api/dns-lookup", lookup) +
                       call("3", "dns_lookup", lookup) + call("4", " kavrel_dns_lookup", lookup) +
                       call("5", "kavrel_dns_lookup", lookup),
                   {{"KAVREL_MCP_TOOLS", "!kavrel_dns_lookup"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, unknown("1", "DNS-LOOKUP") + unknown("2", "/api/dns-lookup") + unknown("3", "dns_lookup") +
                         unknown("4", " kavrel_dns_lookup") + unknown("5", "kavrel_dns_lookup"));
    EXPECT_TRUE(toolRequests().empty());
    EXPECT_EQ(balance(), 100);

    r = serve(call("1", "DNS-LOOKUP", lookup), {{"KAVREL_MCP_TOOLS", "kavrel_dns_lookup"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(R"("isError":false)"), std::string::npos) << r.out;
    EXPECT_EQ(balance(), 97);

    // With the catalog refused, a hidden built-in gets the unknown name's answer.
    sandbox.route({{"method", "GET"}, {"path", "/v1/catalog"}, {"status", 503}, {"body", R"({"error":"down"})"}});
    r = serve(call("1", "kavrel_usage") + call("1", "kavrel_nope"), {{"KAVREL_MCP_TOOLS", "kavrel_echo"}});
    EXPECT_EQ(r.status, 0);
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.substr(0, nl + 1), r.out.substr(nl + 1));
    EXPECT_NE(r.out.find("HTTP 503"), std::string::npos) << r.out;
    sandbox.reset();
    sandbox.seedSession(kToken, 100);

    auto e = env();
    e["KAVREL_MCP_TOOLS"] = "kavrel_usage";
    auto cli = runKavrel({"call", "dns-lookup", "--query", "name=example.com", "--pretty=false"}, e);
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(balance(), 97);
}

// A receipt as a tool result's "_meta" carries it (2025-06-18 on), keys sorted.
std::string receipt(int64_t charged, int64_t spentToday, int64_t budget = 1000) {
    return R"("_meta":{"com.kavrel/api_sats_today":)" + std::to_string(spentToday) + R"(,"com.kavrel/charged_sats":)" +
           std::to_string(charged) + R"(,"com.kavrel/client":")" + localIdentityName() +
           R"(","com.kavrel/daily_budget_left_sats":)" + std::to_string(budget - spentToday) + "}";
}

std::string initialize(const std::string& id, const std::string& version) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"initialize","params":{"protocolVersion":")" + version +
           R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})" "\n";
}

// The answer to request `id` among the lines of a run: answers go out as
// requests finish, not in the order they came.
std::string answerFor(const std::string& out, const std::string& id) {
    const std::string prefix = R"({"jsonrpc":"2.0","id":)" + id + ",";
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        if (out.compare(at, prefix.size(), prefix) == 0) return out.substr(at, nl + 1 - at);
    return "";
}

// The answer lines of a run.
std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> got;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        got.push_back(out.substr(at, nl + 1 - at));
    return got;
}

// One server run moving through the versions: each answer has the fields of the
// version agreed last; a paid call's receipt tells what it charged and what the
// ledger holds after it, also when the outcome is uncertain.
TEST_F(MCPServe, EachSessionSeesTheFieldsOfItsVersion) {
    auto list = [](int n) {
        return R"({"jsonrpc":"2.0","id":"l)" + std::to_string(n) + R"(","method":"tools/list"})" "\n";
    };
    const std::string sum = R"({"a":2,"b":3})";
    // The third sum never gets an answer: the connection is dropped after the
    // request arrived, so it may have been billed and stays counted.
    sandbox.route({{"method", "POST"}, {"path", "/api/sum"}, {"drop", true}, {"times", 1}});
    sandbox.route({{"method", "POST"}, {"path", "/api/sum"}, {"status", 200}, {"body", R"({"sum":5})"}, {"times", 2}});
    auto r = serve(list(0) + call("1", "kavrel_sum", sum) +
                       initialize("2", "2025-03-26") + list(1) + call("3", "kavrel_sum", sum) +
                       initialize("4", "2025-06-18") + list(2) + call("5", "kavrel_sum", sum) + call("6", "kavrel_sum", R"({"a":"x"})") +
                       initialize("7", "2024-11-05") + list(3),
                   {{"KAVREL_DAILY_BUDGET_SATS", "1000"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Answers go out as requests finish; each shows the version agreed when its
    // request arrived. Put them back in the order of the requests.
    const std::vector<std::string> order = {"\"l0\"", "1", "2", "\"l1\"", "3", "4", "\"l2\"", "5", "6", "7", "\"l3\""};
    std::vector<std::string> got;
    auto answers = lines(r.out);
    ASSERT_EQ(answers.size(), 11u) << r.out;
    for (const std::string& id : order)
        for (const std::string& a : answers)
            if (a.starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) got.push_back(a);
    ASSERT_EQ(got.size(), 11u) << r.out;
    const std::string text = R"({"content":[{"text":"{\"sum\":5}","type":"text"}],"isError":false)";
    const std::string today = got[0];
    EXPECT_EQ(today.find("annotations"), std::string::npos);
    EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","id":1,"result":)" + text + R"(,"structuredContent":{"sum":5}}})" "\n");
    // 2025-03-26: annotations, no title beside them, no structured content.
    EXPECT_NE(got[3].find(R"({"name":"kavrel_sum","description":"Add two numbers a and b. Costs 2 sats on success.","inputSchema":)"),
              std::string::npos);
    EXPECT_NE(got[3].find(R"("annotations":{"title":"sum","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true}})"),
              std::string::npos) << got[3];
    EXPECT_EQ(got[3].find("_meta"), std::string::npos);
    EXPECT_EQ(got[4], R"({"jsonrpc":"2.0","id":3,"result":)" + text + "}}\n");
    // 2025-06-18: titles, prices and receipts.
    EXPECT_NE(got[6].find(R"({"name":"kavrel_sum","title":"sum","description":"Add two numbers a and b. Costs 2 sats on success.","inputSchema":)"),
              std::string::npos);
    EXPECT_NE(got[6].find(R"("openWorldHint":true},"_meta":{"com.kavrel/cost_sats":2}})"), std::string::npos);
    EXPECT_NE(got[6].find(R"("annotations":{"title":"Kavrel local usage","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false},"_meta":{"com.kavrel/cost_sats":0}})"),
              std::string::npos);
    EXPECT_TRUE(got[7].starts_with(R"({"jsonrpc":"2.0","id":5,"result":{)" + receipt(2, 6) +
                                   R"(,"content":[{"text":"request failed with uncertain billing outcome: )")) << got[7];
    EXPECT_TRUE(got[7].ends_with(R"("type":"text"}],"isError":true}})" "\n")) << got[7];
    EXPECT_EQ(got[8], R"({"jsonrpc":"2.0","id":6,"result":{)" + receipt(0, 6) +
                          R"(,"content":[{"text":"Kavrel returned HTTP 400: {\"error\":\"body must be an object with numbers a and b\"}","type":"text"}],"isError":true}})" "\n");
    // Agreeing 2024-11-05 again gives back the bytes of a session without initialize.
    EXPECT_EQ(got[10].substr(got[10].find(",\"result\":")), today.substr(today.find(",\"result\":")));
    EXPECT_EQ(ledgerAPISats(stateDir()), 6);
}

// The tool list of a running server costs a conditional request per document:
// the sandbox answers 304 and the answer is the same; a new server starts afresh.
TEST_F(MCPServe, RepeatedListsAskConditionallyAndGet304) {
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
    auto r = serve(list + list + initialize("2", "2025-06-18") + list + list);
    ASSERT_EQ(r.status, 0) << r.err;
    // initialize is answered at once; the lists in their order.
    std::vector<std::string> got;
    for (const std::string& a : lines(r.out))
        if (!a.starts_with(R"({"jsonrpc":"2.0","id":2,)")) got.push_back(a);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[3], got[2]);
    EXPECT_NE(got[2], got[0]);
    auto second = serve(list);
    EXPECT_EQ(second.out, got[0]);

    std::map<std::string, std::vector<nlohmann::json>> statuses, tags;
    for (const auto& q : sandbox.requests()) {
        statuses[q["path"]].push_back(q["status"]);
        tags[q["path"]].push_back(recordedHeader(q, "If-None-Match").value_or("-"));
    }
    const std::vector<nlohmann::json> want = {200, 304, 304, 304, 200};
    EXPECT_EQ(statuses["/v1/catalog"], want);
    EXPECT_EQ(statuses["/openapi.json"], want);
    for (const std::string path : {"/v1/catalog", "/openapi.json"}) {
        const std::string etag = sandbox.send("GET", path).headers.at("ETag").at(0);
        EXPECT_EQ(tags[path], (std::vector<nlohmann::json>{"-", etag, etag, etag, "-"})) << path;
    }
}

// Nested paths and two methods on one path: the list shows safe names, which
// tools/call, KAVREL_MCP_TOOLS and the command line accept; the spellings that
// always worked still do.
TEST_F(MCPServe, SafeNamesReachTheirEndpointsEverywhere) {
    sandbox.setCatalog(R"({"endpoints":[
        {"path":"/v1/items/{id}","method":"GET","cost_sats":1,"description":"Read."},
        {"path":"/v1/items/{id}","method":"DELETE","cost_sats":2,"description":"Remove."},
        {"path":"/api/sum","method":"POST","cost_sats":2,"description":"Add."}]})");
    auto r = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" + call("2", "kavrel_v1_items_id_delete") +
                   call("3", "kavrel_v1_items_id_get") + call("4", "/v1/items/{id}") + call("5", "kavrel_sum", R"({"a":1,"b":1})"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto listed = nlohmann::json::parse(answerFor(r.out, "1"))["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& t : listed) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"kavrel_balance", "kavrel_sum", "kavrel_usage", "kavrel_v1_items_id_delete",
                                               "kavrel_v1_items_id_get"}));
    std::vector<std::string> sent;
    for (const auto& q : toolRequests()) sent.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /v1/items/{id}", "GET /v1/items/{id}", "GET /v1/items/{id}", "POST /api/sum"}));
    EXPECT_EQ(balance(), 100 - 2 - 1 - 1 - 2);

    // A filter naming the safe name offers that method alone.
    r = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" + call("2", "kavrel_v1_items_id_get"),
              {{"KAVREL_MCP_TOOLS", "kavrel_v1_items_id_delete"}});
    ASSERT_EQ(r.status, 0);
    listed = nlohmann::json::parse(answerFor(r.out, "1"))["result"]["tools"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "kavrel_v1_items_id_delete");
    EXPECT_EQ(answerFor(r.out, "2"), toolResult("2", quoted(R"(unknown Kavrel tool "kavrel_v1_items_id_get")"), true));
    // One naming the former spelling of the path offers both methods.
    r = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n", {{"KAVREL_MCP_TOOLS", "kavrel_/v1/items/*"}});
    EXPECT_EQ(nlohmann::json::parse(r.out)["result"]["tools"].size(), 2u);

    sandbox.reset();
    sandbox.setCatalog(R"({"endpoints":[{"path":"/v1/items/{id}","method":"GET","cost_sats":1,"description":"Read."},
        {"path":"/v1/items/{id}","method":"DELETE","cost_sats":2,"description":"Remove."}]})");
    sandbox.seedSession(kToken, 100);
    for (const std::string name : {"kavrel_v1_items_id_delete", "kavrel_/v1/items/{id}"}) {
        auto cli = runKavrel({"call", name, "--pretty=false"}, env());
        EXPECT_EQ(cli.status, 0) << name << ": " << cli.err;
    }
    sent.clear();
    for (const auto& q : toolRequests()) sent.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /v1/items/{id}", "GET /v1/items/{id}"}));
}

// ---- trace context ---------------------------------------------------------

const std::string kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// A tools/call of kavrel_echo whose params carry `meta` (JSON text) as _meta.
std::string tracedCall(int id, const std::string& meta) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"kavrel_echo","arguments":{"n":)" + std::to_string(id) +
           R"(},"_meta":)" + meta + "}}\n";
}

// What a host's trace context in a tool call's _meta becomes on the paid request:
// the headers as sent, or none where the value is malformed.
TEST_F(MCPServe, TraceContextInMetaReachesThePaidRequest) {
    struct TraceCase {
        std::string what;
        std::string meta;
        std::optional<std::string> traceparent, tracestate, baggage;  // nothing: not sent
    };
    const std::string future = "cc-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-later-fields";
    const TraceCase cases[] = {
        {"all three", R"({"traceparent":")" + kTraceparent + R"(","tracestate":"rojo=00f067aa0ba902b7, congo=t61rcWkgMzE","baggage":"userId=alice, isProduction = false;p"})",
         kTraceparent, "rojo=00f067aa0ba902b7, congo=t61rcWkgMzE", "userId=alice, isProduction = false;p"},
        {"beside other _meta keys", R"({"progressToken":"p","traceparent":")" + kTraceparent + R"("})", kTraceparent,
         std::nullopt, std::nullopt},
        {"a later version, as given", R"({"traceparent":")" + future + R"("})", future, std::nullopt, std::nullopt},
        {"uppercase hex: dropped with its tracestate",
         R"({"traceparent":"00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01","tracestate":"congo=x","baggage":"a=1"})",
         std::nullopt, std::nullopt, "a=1"},
        {"all-zero trace-id", R"({"traceparent":"00-00000000000000000000000000000000-b7ad6b7169203331-01"})",
         std::nullopt, std::nullopt, std::nullopt},
        {"a header smuggled after a line break",
         R"({"traceparent":")" + kTraceparent + R"(\r\nX-Injected: 1","baggage":"a=1\r\nX-Injected: 2"})",
         std::nullopt, std::nullopt, std::nullopt},
        {"a malformed tracestate beside a good traceparent", R"({"traceparent":")" + kTraceparent + R"(","tracestate":"a=1,a=2"})",
         kTraceparent, std::nullopt, std::nullopt},
        {"not a string", R"({"traceparent":1,"baggage":{"a":"1"}})", std::nullopt, std::nullopt, std::nullopt},
        {"keys spelt otherwise", R"({"TraceParent":")" + kTraceparent + R"(","BAGGAGE":"a=1"})", std::nullopt,
         std::nullopt, std::nullopt},
        {"_meta not an object", R"("traceparent")", std::nullopt, std::nullopt, std::nullopt},
    };
    std::string input;
    for (size_t i = 0; i < std::size(cases); ++i) input += tracedCall(static_cast<int>(i + 1), cases[i].meta);
    auto r = serve(input);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string body = R"({"n":)" + std::to_string(i + 1) + "}";
        EXPECT_NE(r.out.find(toolResult(std::to_string(i + 1), quoted(body), false, body)), std::string::npos)
            << "a dropped trace context costs the call nothing: " << cases[i].what;
    }
    auto reqs = toolRequests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TraceCase& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reqs[i]["body"], R"({"n":)" + std::to_string(i + 1) + "}");
        EXPECT_EQ(recordedHeader(reqs[i], "traceparent"), c.traceparent);
        EXPECT_EQ(recordedHeader(reqs[i], "tracestate"), c.tracestate);
        EXPECT_EQ(recordedHeader(reqs[i], "baggage"), c.baggage);
        EXPECT_FALSE(reqs[i]["headers"].contains("x-injected")) << reqs[i].dump();
    }
    // The catalog lookups are no part of the host's trace.
    for (const auto& req : sandbox.requests()) {
        if (req.value("path", "") == "/v1/catalog") {
            EXPECT_FALSE(req["headers"].contains("traceparent"));
        }
    }
}

// In qel402 mode the helper gets the call's trace context in its environment, in
// place of whatever kavrel inherited; a call without one leaves the inherited
// values alone. The sandbox's helper sends them on as headers, as a traced
// helper would.
TEST_F(MCPServe, TraceContextReachesThePaymentHelper) {
    const std::string helperToken = "e2e-helper-token";
    std::filesystem::create_directories(stateDir());
    chmod(stateDir().c_str(), 0700);
    testing_support::writeFileText(stateDir() + "/qel402-client.json",
                                   nlohmann::json{{"origin", sandbox.url()}, {"token", helperToken}}.dump());
    sandbox.seedSession(helperToken, 50);
    const std::string dump = home.file("helper-dump.json");
    const std::map<std::string, std::string> qel402 = {{"KAVREL_AUTH", "qel402"},
                                                       {"KAVREL_QEL402_CLIENT", KAVREL_SANDBOX_HELPER},
                                                       {"KAVREL_FAKE_HELPER_DUMP", dump},
                                                       {"TRACEPARENT", "00-11111111111111111111111111111111-2222222222222222-00"},
                                                       {"TRACESTATE", "inherited=1"},
                                                       {"BAGGAGE", "inherited=1"}};
    auto helperSaw = [&] { return nlohmann::json::parse(readFileText(dump), nullptr, false)["trace"]; };

    auto traced = serve(tracedCall(1, R"({"traceparent":")" + kTraceparent + R"(","baggage":"serverNode=DF%2028"})"), qel402);
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_NE(traced.out.find(R"("isError":false)"), std::string::npos) << traced.out;
    EXPECT_EQ(helperSaw(), (nlohmann::json{{"TRACEPARENT", kTraceparent},
                                           {"TRACESTATE", nullptr},
                                           {"BAGGAGE", "serverNode=DF%2028"}}));
    std::vector<nlohmann::json> paid;
    for (const auto& req : sandbox.requests()) {
        if (req.value("path", "") == "/api/echo") paid.push_back(req);
    }
    ASSERT_EQ(paid.size(), 1u);
    EXPECT_EQ(recordedHeader(paid[0], "traceparent"), kTraceparent);
    EXPECT_EQ(recordedHeader(paid[0], "tracestate"), std::nullopt) << "the inherited one is not mixed in";

    auto untraced = serve(tracedCall(2, R"({"traceparent":"not a traceparent"})"), qel402);
    ASSERT_EQ(untraced.status, 0) << untraced.err;
    EXPECT_EQ(helperSaw(), (nlohmann::json{{"TRACEPARENT", qel402.at("TRACEPARENT")},
                                           {"TRACESTATE", "inherited=1"},
                                           {"BAGGAGE", "inherited=1"}}));
}

TEST_F(MCPServe, LineLengthLimit) {
    const std::string ping = R"({"id":1,"method":"ping"})";
    const size_t limit = (size_t{16} << 20) - 1;  // bytes before the line feed

    // Padded with spaces to exactly the limit: still a request.
    auto r = serve(ping + std::string(limit - ping.size(), ' ') + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
    EXPECT_EQ(r.err, kClosed);

    // One byte more ends the server: no answer for that line or any after it,
    // and no closing notice.
    r = serve(ping + "\n" + std::string(limit + 1, 'x') + "\n" + R"({"id":2,"method":"ping"})" "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
    EXPECT_EQ(r.err, "kavrel: input line longer than 16777215 bytes\n");
}

// The largest time-out the settings take means "no time-out", not "none left":
// a paid call from the command line goes through, and in the server a call above
// the approval price waits for the person's answer instead of failing at once.
TEST_F(MCPServe, LargestTimeOutWaitsForTheApproval) {
    auto e = env();
    e["KAVREL_TIMEOUT_SECONDS"] = "9223372036";
    e["KAVREL_MCP_CONFIRM_ABOVE_SATS"] = "0";
    RunResult cli = runKavrel({"call", "sum", "--data", R"({"a":1,"b":1})"}, e);
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.err, "");

    Child server(ChildOptions{.argv = {KAVREL_BINARY, "mcp", "serve"}, .env = e, .timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                            R"("capabilities":{"elicitation":{}}}})" "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                            call("2", "kavrel_sum", R"({"a":2,"b":3})")));
    auto initialized = server.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(initialized) << server.err();
    EXPECT_EQ(nlohmann::json::parse(*initialized)["id"], 1);
    auto asked = server.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(asked) << server.err();
    const auto question = nlohmann::json::parse(*asked);
    EXPECT_EQ(question["method"], "elicitation/create") << *asked;
    // Nothing more comes while the person thinks: no cancellation, no answer.
    EXPECT_FALSE(server.readLine(std::chrono::milliseconds(500)));
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":)" + question["id"].dump() +
                            R"(,"result":{"action":"accept","content":{"approve":true}}})" "\n"))
        << server.err();
    auto answered = server.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(answered) << server.err();
    EXPECT_EQ(*answered, R"({"jsonrpc":"2.0","id":2,"result":{"_meta":{"com.kavrel/api_sats_today":4,)"
                         R"("com.kavrel/charged_sats":2,"com.kavrel/client":")" + localIdentityName() +
                         R"(","com.kavrel/daily_budget_left_sats":96},)"
                         R"("content":[{"text":"{\"sum\":5}","type":"text"}],"isError":false,"structuredContent":{"sum":5}}})");
    server.closeInput();
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.err(), kClosed);
    EXPECT_EQ(toolRequests().size(), 2u);
    EXPECT_EQ(balance(), 96);
}

TEST_F(MCPServe, UnwritableOutputEndsAtTheFirstResponse) {
    // Standard output on a full device: the lost parse error alone does not end
    // the server, the first response does, and the tool before it has run. The
    // call after it was read, but waits (one call at a time) and never starts.
    std::string input = "garbage\n" + call("", "kavrel_sum", R"({"a":1,"b":1})") + call("1", "kavrel_usage") +
                        call("2", "kavrel_sum", R"({"a":1,"b":1})");
    auto e = env();
    e["KAVREL_MCP_CONCURRENCY"] = "1";
    auto r = runProgram("/bin/sh", {"-c", "exec \"$0\" mcp serve >/dev/full", KAVREL_BINARY}, e, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrel: write /dev/stdout: No space left on device\n");
    EXPECT_EQ(toolRequests().size(), 1u);
    EXPECT_EQ(balance(), 98);
}

}  // namespace
