#include "mcp/methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/bearer.h"
#include "mcp/rpc.h"
#include "fake_service.h"
#include "files.h"
#include "base/clock.h"
#include "support/fakes.h"
#include "json/json.h"

namespace {

using mcptest::FakeService;
using mcptest::Reply;

constexpr std::string_view kCatalog = R"({"endpoints":[
  {"path":"/api/search","method":"GET","cost_sats":5,"description":"Search."},
  {"path":"/api/echo","method":"POST","cost_sats":7,"description":"Echo."},
  {"path":"/api/pricey","method":"POST","cost_sats":101,"description":"Too dear."}
]})";

constexpr std::string_view kOpenAPI = R"({"paths":{
  "/api/search":{"get":{"parameters":[{"in":"query","name":"q","required":true,"schema":{"type":"string"}}]}},
  "/api/echo":{"post":{"requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Echo"}}}}}}
},"components":{"schemas":{"Echo":{"properties":{"text":{"type":"string","description":"<b>&"}}}}}})";

class MCPMethods : public ::testing::Test {
protected:
    void SetUp() override {
        svc->routes["GET /v1/catalog"] = Reply{200, std::string(kCatalog)};
        svc->routes["GET /openapi.json"] = Reply{200, std::string(kOpenAPI)};
        svc->routes["POST /api/echo"] = Reply{200, R"( {"b":1,"a":"x<y"} )"};
    }

    // The whole response line for a request with id 1 (or the given id), or
    // "" when none is due.
    std::string answer(std::string_view method, std::string_view params = "", std::string id = "1") {
        mcp::rpcRequest req{"2.0", std::move(id), std::string(method), std::string(params)};
        mcp::mcpAnswer ans = mcp::handleMCP(*api, req);
        if (!ans.respond) return "";
        return mcp::encodeResponse(mcp::rpcResponse{req.ID, std::move(ans.result), std::move(ans.error)});
    }

    std::string call(std::string_view name, std::string_view arguments = "") {
        std::string params = R"({"name":")" + std::string(name) + "\"";
        if (!arguments.empty()) params += R"(,"arguments":)" + std::string(arguments);
        return answer("tools/call", params + "}");
    }

    static std::string today() { return platform::utcDate(std::chrono::system_clock::now()); }
    static std::string usageText() { return R"({"date_utc":")" + today() + "\""; }

    testing_support::TempDir dir;
    client::Config cfg = mcptest::testConfig(dir.path());
    std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
    std::unique_ptr<client::APIClient> api = mcptest::fakeClient(cfg, svc);
};

std::string textResult(std::string_view text, bool isError, std::string_view structured = "") {
    std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)";
    json::appendQuoted(out, text, true);
    out += R"(,"type":"text"}],"isError":)";
    out += isError ? "true" : "false";
    if (!structured.empty()) out += R"(,"structuredContent":)" + std::string(structured);
    return out + "}}\n";
}

TEST_F(MCPMethods, AnswersProtocolMethods) {
    struct MethodCase {
        std::string method, params, id, want;
    };
    const std::string init =
        R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Kavrel tools cost sats. )"
        R"(Local per-call and daily budgets are enforced before each paid request.","protocolVersion":")";
    const std::string server = R"(","serverInfo":{"name":"kavrel","version":"0.1.0"}})";
    const MethodCase cases[] = {
        {"ping", "", "1", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"},
        {"ping", "[1]", R"("p")", R"({"jsonrpc":"2.0","id":"p","result":{}})" "\n"},
        {"Ping", "", "1", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})" "\n"},
        {"", "", "1", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})" "\n"},
        {"notifications/progress", "", "2", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found"}})" "\n"},
        {"notifications/progress", "", "", ""},
        {"ping", "", "null", ""},
        {"notifications/initialized", "", "3", ""},
        {"notifications/cancelled", R"({"requestId":1})", "4", ""},
        {"initialize", "", "1", R"({"jsonrpc":"2.0","id":1,"result":)" + init + "2025-06-18" + server + "}\n"},
        {"initialize", "null", "1", R"({"jsonrpc":"2.0","id":1,"result":)" + init + "2025-06-18" + server + "}\n"},
        {"initialize", R"({"protocolVersion":""})", "1", R"({"jsonrpc":"2.0","id":1,"result":)" + init + "2025-06-18" + server + "}\n"},
        {"initialize", R"({"protocolVersion":7})", "1", R"({"jsonrpc":"2.0","id":1,"result":)" + init + "2025-06-18" + server + "}\n"},
        {"initialize", R"("x")", "1", R"({"jsonrpc":"2.0","id":1,"result":)" + init + "2025-06-18" + server + "}\n"},
        {"initialize", R"({"PROTOCOLVERSION":"1999-01-01"})", "1", R"({"jsonrpc":"2.0","id":1,"result":)" + init + "1999-01-01" + server + "}\n"},
        {"initialize", R"({"protocolVersion":"2024-11-05<"})", "1", R"({"jsonrpc":"2.0","id":1,"result":)" + init + "2024-11-05\\u003c" + server + "}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params + " id=" + c.id);
        EXPECT_EQ(answer(c.method, c.params, c.id), c.want);
    }
    EXPECT_TRUE(svc->requests.empty());
}

TEST_F(MCPMethods, RefusesUnusableToolCallParameters) {
    const std::string invalid =
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid tools/call parameters"}})" "\n";
    for (const char* params : {"", "null", "[]", "\"kavrel_usage\"", R"({})", R"({"name":""})",
                               R"({"name":null})", R"({"name":5})", R"({"name":"kavrel_usage","arguments":[]})",
                               R"({"name":"kavrel_usage","arguments":"x"})", "{bad json"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(answer("tools/call", params), invalid);
    }
    EXPECT_TRUE(svc->requests.empty());
}

TEST_F(MCPMethods, ListsToolsWithDerivedSchemas) {
    EXPECT_EQ(answer("tools/list"),
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
              R"({"name":"kavrel_balance","title":"Kavrel balance","description":"Read the current Bearer-session balance. Free.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"}},)"
              R"({"name":"kavrel_echo","title":"echo","description":"Echo. Costs 7 sats on success.",)"
              R"("inputSchema":{"properties":{"text":{"description":"\u003cb\u003e\u0026","type":"string"}},"type":"object"}},)"
              R"({"name":"kavrel_pricey","title":"pricey","description":"Too dear. Costs 101 sats on success.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"}},)"
              R"({"name":"kavrel_search","title":"search","description":"Search. Costs 5 sats on success.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"}},)"
              R"({"name":"kavrel_usage","title":"Kavrel local usage","description":"Read the client's local daily API and Qel-402 top-up spending counters. Free and local.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"}}]}})" "\n");
    EXPECT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/catalog", "GET /openapi.json"}));
    EXPECT_TRUE(svc->requests[1].headers.end() ==
                std::find_if(svc->requests[1].headers.begin(), svc->requests[1].headers.end(),
                             [](const auto& h) { return h.first == "Authorization"; }));
}

TEST_F(MCPMethods, ToolListFailuresAreInternalErrors) {
    struct ListCase {
        std::optional<Reply> catalog, openapi;
        std::string message;
        std::vector<std::string> seen;
    };
    const ListCase cases[] = {
        {Reply{503, " down \n"}, std::nullopt, "Kavrel returned HTTP 503: down", {"GET /v1/catalog"}},
        {std::nullopt, Reply{500, "oops"}, "Kavrel returned HTTP 500: oops", {"GET /v1/catalog", "GET /openapi.json"}},
        {std::nullopt, Reply{200, "[1]"}, "cannot decode a JSON array as an OpenAPI document",
         {"GET /v1/catalog", "GET /openapi.json"}},
        {std::nullopt, Reply{200, "{"}, "", {"GET /v1/catalog", "GET /openapi.json"}},
    };
    for (const auto& c : cases) {
        SetUp();
        svc->requests.clear();
        if (c.catalog) svc->routes["GET /v1/catalog"] = *c.catalog;
        if (c.openapi) svc->routes["GET /openapi.json"] = *c.openapi;
        std::string got = answer("tools/list");
        SCOPED_TRACE(got);
        EXPECT_TRUE(got.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")"));
        if (!c.message.empty()) {
            EXPECT_EQ(got, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")" + c.message + "\"}}\n");
        }
        EXPECT_EQ(svc->seen(), c.seen);
    }
}

TEST_F(MCPMethods, NullOpenAPIDocumentGivesEmptySchemas) {
    svc->routes["GET /openapi.json"] = Reply{200, " null "};
    std::string got = answer("tools/list");
    EXPECT_NE(got.find(R"("name":"kavrel_search","title":"search","description":"Search. Costs 5 sats on success.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"}})"),
              std::string::npos)
        << got;
}

TEST_F(MCPMethods, GetArgumentsBecomeQueryValues) {
    svc->routes["GET /api/search?a=10&b=true&c=a%2Cb&d=%7B%22k%22%3A%22%5Cu003c%22%7D&e=1e%2B06&q=x+y"] =
        Reply{200, "[1,2]"};
    EXPECT_EQ(call("kavrel_search", R"({"a":10,"b":true,"c":["a","b"],"d":{"k":"<"},"e":1000000,"q":"x y"})"),
              textResult("[1,2]", false));
    // The tool is resolved once: one catalog request per call.
    EXPECT_EQ(svc->seen(),
              (std::vector<std::string>{"GET /v1/catalog",
                                        "GET /api/search?a=10&b=true&c=a%2Cb&d=%7B%22k%22%3A%22%5Cu003c%22%7D&e=1e%2B06&q=x+y"}));
    EXPECT_FALSE(svc->requests.back().body.has_value());

    svc->requests.clear();
    svc->routes["GET /api/search"] = Reply{200, "plain words\n"};
    EXPECT_EQ(call("search"), textResult("plain words", false));
    EXPECT_EQ(svc->seen().back(), "GET /api/search");
}

TEST_F(MCPMethods, OtherMethodsSendArgumentsAsCompactJSON) {
    struct BodyCase {
        std::string arguments;
        std::string body;
    };
    const BodyCase cases[] = {
        {"", "null"},
        {"null", "null"},
        {"{}", "{}"},
        {R"({"z":1.50,"a":"<&>","n":{"y":[1e2,true,null]}})", R"({"a":"\u003c\u0026\u003e","n":{"y":[100,true,null]},"z":1.5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        svc->requests.clear();
        EXPECT_EQ(call("kavrel_echo", c.arguments),
                  textResult(R"({"b":1,"a":"x<y"})", false, R"({"a":"x\u003cy","b":1})"));
        ASSERT_EQ(svc->seen().back(), "POST /api/echo");
        EXPECT_EQ(svc->requests.back().body.value_or("<none>"), c.body);
    }
}

TEST_F(MCPMethods, StructuredContentOnlyForObjectBodies) {
    struct BodyCase {
        std::string body, text, structured;
    };
    const BodyCase cases[] = {
        {R"( {"k":12345678901234567890} )", R"({"k":12345678901234567890})", R"({"k":12345678901234567000})"},
        {"[1,2]", "[1,2]", ""},
        {"\"str\"", "\"str\"", ""},
        {"42", "42", ""},
        {"true", "true", ""},
        {"null", "null", ""},
        {"", "", ""},
        {"  not json\n", "not json", ""},
        {"{} {}", "{} {}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string want = R"({"content":[{"text":)";
        json::appendQuoted(want, c.text, true);
        want += R"(,"type":"text"}],"isError":false)";
        if (!c.structured.empty()) want += R"(,"structuredContent":)" + c.structured;
        EXPECT_EQ(mcp::encodeCompact(mcp::mcpBodyResult(c.body)), want + "}");
    }
}

TEST_F(MCPMethods, ToolFailuresAreErrorResults) {
    svc->routes["POST /api/echo"] = Reply{402, "  payment required  "};
    EXPECT_EQ(call("kavrel_echo", "{}"), textResult("Kavrel returned HTTP 402: payment required", true));
    EXPECT_EQ(call("kavrel_nothing"), textResult(R"(unknown Kavrel tool "kavrel_nothing")", true));
    EXPECT_EQ(call("KAVREL_USAGE"), textResult(R"(unknown Kavrel tool "KAVREL_USAGE")", true));
    EXPECT_EQ(call("kavrel_pricey", "{}"),
              textResult("endpoint costs 101 sats, above the configured per-call limit of 100", true));
    svc->routes["GET /v1/catalog"] = Reply{200, "{"};
    std::string got = call("kavrel_echo", "{}");
    EXPECT_TRUE(got.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"catalog response was invalid: )"))
        << got;
    EXPECT_TRUE(got.ends_with(R"(,"type":"text"}],"isError":true}})" "\n")) << got;
}

TEST_F(MCPMethods, UsageCountsPaidCallsOnly) {
    EXPECT_EQ(call("kavrel_usage", R"({"ignored":1})"),
              textResult(usageText() + R"(,"api_sats":0,"successful_calls":0,"qel402_topup_sats":0})", false,
                         R"({"api_sats":0,"date_utc":")" + today() + R"(","qel402_topup_sats":0,"successful_calls":0})"));
    EXPECT_TRUE(svc->requests.empty());

    // Refused before any reservation, released after a refusal, counted after success.
    call("kavrel_pricey", "{}");
    svc->routes["POST /api/echo"] = Reply{500, "no"};
    call("kavrel_echo", "{}");
    svc->routes["POST /api/echo"] = Reply{200, "{}"};
    call("kavrel_echo", "{}");
    EXPECT_EQ(call("kavrel_usage"),
              textResult(usageText() + R"(,"api_sats":7,"successful_calls":1,"qel402_topup_sats":0})", false,
                         R"({"api_sats":7,"date_utc":")" + today() + R"(","qel402_topup_sats":0,"successful_calls":1})"));
}

TEST_F(MCPMethods, BalanceAlwaysUsesTheBearerToken) {
    svc->routes["GET /v1/balance"] = Reply{200, R"({"balance_sats":12})"};
    cfg.AuthMode = client::Auth::Qel402;
    api = mcptest::fakeClient(cfg, svc);
    EXPECT_EQ(call("kavrel_balance", R"({"x":1})"),
              textResult(R"({"balance_sats":12})", false, R"({"balance_sats":12})"));
    ASSERT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/balance"}));
    bool sentToken = false;
    for (const auto& [k, v] : svc->requests[0].headers) sentToken |= k == "Authorization" && v == "Bearer test-token";
    EXPECT_TRUE(sentToken);

    svc->requests.clear();
    api = mcptest::fakeClient(cfg, svc, {});
    auto missing = client::loadToken(cfg, platform::fakeEnv({}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(call("kavrel_balance"), textResult(missing.error().message(), true));
    EXPECT_TRUE(svc->requests.empty());
}

TEST_F(MCPMethods, NotificationToolCallsStillRun) {
    EXPECT_EQ(answer("tools/call", R"({"name":"kavrel_echo","arguments":{}})", ""), "");
    EXPECT_EQ(answer("tools/call", R"({"name":"kavrel_echo","arguments":{}})", "null"), "");
    EXPECT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/catalog", "POST /api/echo", "GET /v1/catalog",
                                                     "POST /api/echo"}));
}

}  // namespace
