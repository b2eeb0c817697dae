/*
 * Drives the MCP request handler against a fake service and compares whole response lines, byte
 * for byte where it can. Each test sets canned replies by method and path, sends a request through
 * the fixture, then checks both the answer and the list of requests the service saw. The fixture
 * keeps one client, one tool list cache and one session, so spending, cached documents and the
 * agreed version carry over between calls within a test. Order matters there: an initialize
 * changes the shape of the answers after it.
 */
#include "mcp/methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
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

// The costs are chosen around the per-call limit of 100 sats: 5 and 7 pass, 101 is refused.
constexpr std::string_view kCatalog = R"({"endpoints":[
  {"path":"/api/search","method":"GET","cost_sats":5,"description":"Search."},
  {"path":"/api/echo","method":"POST","cost_sats":7,"description":"Echo."},
  {"path":"/api/pricey","method":"POST","cost_sats":101,"description":"Too dear."}
]})";

// Search takes its schema from query parameters and echo from a referenced body schema. Pricey is
// left out on purpose, which shows what a tool without an OpenAPI entry gets. The description of
// text holds characters that must come out as unicode escapes.
constexpr std::string_view kOpenAPI = R"({"paths":{
  "/api/search":{"get":{"parameters":[{"in":"query","name":"q","required":true,"schema":{"type":"string"}}]}},
  "/api/echo":{"post":{"requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Echo"}}}}}}
},"components":{"schemas":{"Echo":{"properties":{"text":{"type":"string","description":"<b>&"}}}}}})";

// Members are built in the order they are declared: the configuration needs the directory, and the
// client needs the configuration and the service. Tests that change cfg build api again
// afterwards.
class MCPMethods : public ::testing::Test {
protected:
    // Restores these three routes only. Recorded requests, the cached lists and the session stay
    // as they are, which matters to the test that calls this again between cases.
    void SetUp() override {
        svc->routes["GET /v1/catalog"] = Reply{200, std::string(kCatalog)};
        svc->routes["GET /openapi.json"] = Reply{200, std::string(kOpenAPI)};
        svc->routes["POST /api/echo"] = Reply{200, R"( {"b":1,"a":"x<y"} )"};
    }

    // The whole response line for a request with id 1 (or the given id), or
    // "" when none is due.
    std::string answer(std::string_view method, std::string_view params = "", std::string id = "1") {
        // The id is raw JSON text: a string id must bring its own quotes, and an empty one stands
        // for a request without an id.
        mcp::rpcRequest req{"2.0", std::move(id), std::string(method), std::string(params)};
        mcp::mcpAnswer ans = mcp::handleMCP(*api, lists, session, req);
        // Without this check a notification would be encoded as if an answer were due.
        if (!ans.respond) return "";
        return mcp::encodeResponse(mcp::rpcResponse{req.ID, std::move(ans.result), std::move(ans.error)});
    }

    // Agrees `version` for the fixture's session.
    void initialize(std::string_view version) {
        // The requested version must come back in the answer, which fails if the server falls back
        // to another one. A failed assertion leaves only this helper, and the calling test goes
        // on.
        ASSERT_NE(answer("initialize", R"({"protocolVersion":")" + std::string(version) + "\"}").find(version),
                  std::string::npos);
    }

    // Arguments are pasted in as raw JSON, so a test can send null or an unusual number spelling.
    // An empty string leaves the key out altogether, which is a different request from sending an
    // empty object.
    std::string call(std::string_view name, std::string_view arguments = "") {
        std::string params = R"({"name":")" + std::string(name) + "\"";
        if (!arguments.empty()) params += R"(,"arguments":)" + std::string(arguments);
        return answer("tools/call", params + "}");
    }

    static std::string today() { return platform::utcDate(std::chrono::system_clock::now()); }
    // Left open after the date so that callers can append the counters. The text form starts with
    // the date, whereas the structured form has its keys sorted and starts with api_sats.
    static std::string usageText() { return R"({"date_utc":")" + today() + "\""; }

    testing_support::TempDir dir;
    client::Config cfg = mcptest::testConfig(dir.path());
    std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
    std::unique_ptr<client::APIClient> api = mcptest::fakeClient(cfg, svc);
    mcp::ToolListCache lists;
    mcp::SessionState session;
};

// Builds the expected line for a tools/call with id 1 in a session that gets no receipt. The text
// is quoted with angle brackets and ampersands escaped; structured is raw JSON, and when empty its
// key is left out.
std::string textResult(std::string_view text, bool isError, std::string_view structured = "") {
    std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)";
    json::appendQuoted(out, text, true);
    out += R"(,"type":"text"}],"isError":)";
    out += isError ? "true" : "false";
    if (!structured.empty()) out += R"(,"structuredContent":)" + std::string(structured);
    return out + "}}\n";
}

TEST_F(MCPMethods, AnswersProtocolMethods) {
    // The id and want fields are raw text. An empty want means that no response may be sent.
    struct MethodCase {
        std::string method, params, id, want;
    };
    const std::string init =
        R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Kavrel tools cost sats. )"
        R"(Local per-call and daily budgets are enforced before each paid request.","protocolVersion":")";
    const std::string server = R"(","serverInfo":{"name":"kavrel","version":"0.1.0"}})";
    // Method names are case-sensitive and ping ignores its parameters. An unknown notification
    // gets an error if it carries an id and silence if it does not, while the two known
    // notifications stay silent even with an id. A null id counts as no id.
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
        {"initialize", R"({"protocolVersion":"2025-03-26"})", "7", R"({"jsonrpc":"2.0","id":7,"result":)" + init + "2025-03-26" + server + "}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params + " id=" + c.id);
        EXPECT_EQ(answer(c.method, c.params, c.id), c.want);
    }
    // None of the protocol methods needs the catalog, so the service is not contacted.
    EXPECT_TRUE(svc->requests.empty());
}

// Malformed parameters are a JSON-RPC error with code -32602. A well-formed call to an unknown
// tool is instead a normal result flagged as an error, as ToolFailuresAreErrorResults shows.
TEST_F(MCPMethods, RefusesUnusableToolCallParameters) {
    const std::string invalid =
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid tools/call parameters"}})" "\n";
    // The name must be a non-empty string and the arguments, if given, an object. Null arguments
    // are missing here because they are accepted; the compact JSON test sends them.
    for (const char* params : {"", "null", "[]", "\"kavrel_usage\"", R"({})", R"({"name":""})",
                               R"({"name":null})", R"({"name":5})", R"({"name":"kavrel_usage","arguments":[]})",
                               R"({"name":"kavrel_usage","arguments":"x"})", "{bad json"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(answer("tools/call", params), invalid);
    }
    EXPECT_TRUE(svc->requests.empty());
}

// The two local tools are sorted by name among those from the catalog. Search gets a closed schema
// with q required, echo keeps its referenced schema without additionalProperties, and pricey,
// absent from the OpenAPI document, gets a closed schema without properties.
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
    // The second request is the OpenAPI document, which is fetched without the bearer token.
    EXPECT_TRUE(svc->requests[1].headers.end() ==
                std::find_if(svc->requests[1].headers.begin(), svc->requests[1].headers.end(),
                             [](const auto& h) { return h.first == "Authorization"; }));
}

TEST_F(MCPMethods, ToolListFailuresAreInternalErrors) {
    // An unset reply keeps the fixture's good one. An empty message means that only the error
    // prefix is checked, since the rest is the JSON parser's own wording.
    struct ListCase {
        std::optional<Reply> catalog, openapi;
        std::string message;
        std::vector<std::string> seen;
    };
    // A catalog failure ends the work before the OpenAPI document is requested, hence the single
    // entry in the first case. The body is trimmed before it goes into the message: the padded
    // down arrives as plain down.
    const ListCase cases[] = {
        {Reply{503, " down \n"}, std::nullopt, "Kavrel returned HTTP 503: down", {"GET /v1/catalog"}},
        {std::nullopt, Reply{500, "oops"}, "Kavrel returned HTTP 500: oops", {"GET /v1/catalog", "GET /openapi.json"}},
        {std::nullopt, Reply{200, "[1]"}, "cannot decode a JSON array as an OpenAPI document",
         {"GET /v1/catalog", "GET /openapi.json"}},
        {std::nullopt, Reply{200, "{"}, "", {"GET /v1/catalog", "GET /openapi.json"}},
    };
    for (const auto& c : cases) {
        // Called by hand to undo the routes of the case before. It does not clear the recorded
        // requests, so that is done separately.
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

// A JSON null is taken as a document that describes no paths, so search loses q but stays listed.
// An array in the same place is an error, as the test above shows.
TEST_F(MCPMethods, NullOpenAPIDocumentGivesEmptySchemas) {
    svc->routes["GET /openapi.json"] = Reply{200, " null "};
    std::string got = answer("tools/list");
    EXPECT_NE(got.find(R"("name":"kavrel_search","title":"search","description":"Search. Costs 5 sats on success.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"}})"),
              std::string::npos)
        << got;
}

TEST_F(MCPMethods, GetArgumentsBecomeQueryValues) {
    // The key holds the full encoded query. The array is joined to a,b before its comma is
    // escaped, the object becomes compact JSON with the angle bracket as a unicode escape and is
    // then percent-encoded, and 1000000 is written 1e+06, whose plus sign becomes %2B. A space
    // becomes a plus.
    svc->routes["GET /api/search?a=10&b=true&c=a%2Cb&d=%7B%22k%22%3A%22%5Cu003c%22%7D&e=1e%2B06&q=x+y"] =
        Reply{200, "[1,2]"};
    EXPECT_EQ(call("kavrel_search", R"({"a":10,"b":true,"c":["a","b"],"d":{"k":"<"},"e":1000000,"q":"x y"})"),
              textResult("[1,2]", false));
    // The tool is resolved once: one catalog request per call.
    EXPECT_EQ(svc->seen(),
              (std::vector<std::string>{"GET /v1/catalog",
                                        "GET /api/search?a=10&b=true&c=a%2Cb&d=%7B%22k%22%3A%22%5Cu003c%22%7D&e=1e%2B06&q=x+y"}));
    // A GET has no body at all, which differs from an empty one.
    EXPECT_FALSE(svc->requests.back().body.has_value());

    svc->requests.clear();
    svc->routes["GET /api/search"] = Reply{200, "plain words\n"};
    // The name also works without its prefix. With no arguments the path gets no question mark,
    // and the reply loses its trailing newline.
    EXPECT_EQ(call("search"), textResult("plain words", false));
    EXPECT_EQ(svc->seen().back(), "GET /api/search");
}

TEST_F(MCPMethods, OtherMethodsSendArgumentsAsCompactJSON) {
    struct BodyCase {
        std::string arguments;
        std::string body;
    };
    // Missing arguments and null both send null, while an empty object stays an object. Values are
    // parsed and written anew: keys are sorted, 1.50 becomes 1.5 and 1e2 becomes 100.
    const BodyCase cases[] = {
        {"", "null"},
        {"null", "null"},
        {"{}", "{}"},
        {R"({"z":1.50,"a":"<&>","n":{"y":[1e2,true,null]}})", R"({"a":"\u003c\u0026\u003e","n":{"y":[100,true,null]},"z":1.5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        svc->requests.clear();
        // The text keeps the service's own key order and spelling, trimmed of outer spaces. The
        // structured copy is re-encoded, so a comes before b.
        EXPECT_EQ(call("kavrel_echo", c.arguments),
                  textResult(R"({"b":1,"a":"x<y"})", false, R"({"a":"x\u003cy","b":1})"));
        ASSERT_EQ(svc->seen().back(), "POST /api/echo");
        // The placeholder tells a request without a body apart from one whose body is empty.
        EXPECT_EQ(svc->requests.back().body.value_or("<none>"), c.body);
    }
}

// Calls the body conversion directly, with no session or service involved. Valid JSON that is not
// an object still yields only text.
TEST_F(MCPMethods, StructuredContentOnlyForObjectBodies) {
    struct BodyCase {
        std::string body, text, structured;
    };
    // The big number shows the difference between the two forms: the text keeps all twenty digits,
    // while the structured copy passes through a double and ends in 000. Two objects in a row are
    // not one JSON value, so they stay text only.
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
        // The closing brace is added here because structuredContent, when expected, has to go in
        // before it.
        EXPECT_EQ(mcp::encodeCompact(mcp::mcpBodyResult(c.body)), want + "}");
    }
}

// A failure of the tool itself is a successful JSON-RPC response with isError set, so the reason
// arrives as text content. Tool names are case-sensitive, and 101 sats exceeds the limit of 100.
TEST_F(MCPMethods, ToolFailuresAreErrorResults) {
    svc->routes["POST /api/echo"] = Reply{402, "  payment required  "};
    EXPECT_EQ(call("kavrel_echo", "{}"), textResult("Kavrel returned HTTP 402: payment required", true));
    EXPECT_EQ(call("kavrel_nothing"), textResult(R"(unknown Kavrel tool "kavrel_nothing")", true));
    EXPECT_EQ(call("KAVREL_USAGE"), textResult(R"(unknown Kavrel tool "KAVREL_USAGE")", true));
    EXPECT_EQ(call("kavrel_pricey", "{}"),
              textResult("endpoint costs 101 sats, above the configured per-call limit of 100", true));
    svc->routes["GET /v1/catalog"] = Reply{200, "{"};
    std::string got = call("kavrel_echo", "{}");
    // Only the start and end are compared, because the middle is the parser's own message.
    EXPECT_TRUE(got.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"catalog response was invalid: )"))
        << got;
    EXPECT_TRUE(got.ends_with(R"(,"type":"text"}],"isError":true}})" "\n")) << got;
}

TEST_F(MCPMethods, UsageCountsPaidCallsOnly) {
    // Usage tolerates unknown arguments and answers from local state, so the service sees nothing.
    EXPECT_EQ(call("kavrel_usage", R"({"ignored":1})"),
              textResult(usageText() + R"(,"api_sats":0,"successful_calls":0,"qel402_topup_sats":0,"tool_sats":{}})",
                         false,
                         R"({"api_sats":0,"date_utc":")" + today() +
                             R"(","qel402_topup_sats":0,"successful_calls":0,"tool_sats":{}})"));
    EXPECT_TRUE(svc->requests.empty());

    // Refused before any reservation, released after a refusal, counted after success.
    call("kavrel_pricey", "{}");
    // The failed call gives its 7 sats back, so the total after all three calls is 7 from the last
    // one alone, with one successful call. The counter is kept under echo, without the prefix.
    svc->routes["POST /api/echo"] = Reply{500, "no"};
    call("kavrel_echo", "{}");
    svc->routes["POST /api/echo"] = Reply{200, "{}"};
    call("kavrel_echo", "{}");
    EXPECT_EQ(call("kavrel_usage"),
              textResult(usageText() +
                             R"(,"api_sats":7,"successful_calls":1,"qel402_topup_sats":0,"tool_sats":{"echo":7}})",
                         false,
                         R"({"api_sats":7,"date_utc":")" + today() +
                             R"(","qel402_topup_sats":0,"successful_calls":1,"tool_sats":{"echo":7}})"));
}

TEST_F(MCPMethods, PausedCallsAreToolErrorsAndTheJournalNamesTheHost) {
    // The client name given at initialize is what the journal records for later calls, so this has
    // to come first.
    answer("initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"claude-code","version":"1.0"}})");
    auto paused = api->pause("invoice dispute");
    ASSERT_TRUE(paused) << paused.error().message();
    // Being paused is reported as a tool error, and the paid request is not sent.
    EXPECT_EQ(call("kavrel_echo", "{}"),
              textResult("paid calls are paused since " + paused->since + ": invoice dispute", true));
    // Usage still answers during a pause and gains a paused entry: last in the text, but between
    // date_utc and qel402_topup_sats in the sorted structured form.
    EXPECT_EQ(call("kavrel_usage"),
              textResult(usageText() + R"(,"api_sats":0,"successful_calls":0,"qel402_topup_sats":0,"tool_sats":{},)" +
                             R"("paused":{"since":")" + paused->since + R"(","reason":"invoice dispute"}})",
                         false,
                         R"({"api_sats":0,"date_utc":")" + today() + R"(","paused":{"reason":"invoice dispute","since":")" +
                             paused->since + R"("},"qel402_topup_sats":0,"successful_calls":0,"tool_sats":{}})"));
    ASSERT_TRUE(api->resume().value());
    call("kavrel_echo", "{}");
    // The first catalog request belongs to the refused call, which looks up its tool before it is
    // stopped. The usage call sends nothing, and the resumed call adds the other two.
    EXPECT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/catalog", "GET /v1/catalog", "POST /api/echo"}));

    auto report = api->usageReport({});
    ASSERT_TRUE(report) << report.error().message();
    // A multiset compares the outcomes without relying on the order of the report. Two entries
    // also mean that the usage call was not journaled.
    std::multiset<std::string> outcomes;
    for (const client::JournaledCall& c : report->calls) {
        outcomes.insert(c.outcome);
        EXPECT_EQ(c.mcpClient, "claude-code");
        EXPECT_EQ(c.tool, "echo");
    }
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"refused_pause", "succeeded"}));
}

TEST_F(MCPMethods, BalanceAlwaysUsesTheBearerToken) {
    svc->routes["GET /v1/balance"] = Reply{200, R"({"balance_sats":12})"};
    // The other payment mode is set so that the token seen below cannot come from the mode paid
    // calls use. The client is built again to work with the changed configuration.
    cfg.AuthMode = client::Auth::Qel402;
    api = mcptest::fakeClient(cfg, svc);
    EXPECT_EQ(call("kavrel_balance", R"({"x":1})"),
              textResult(R"({"balance_sats":12})", false, R"({"balance_sats":12})"));
    // Balance is a built-in tool, so there is no catalog lookup before it.
    ASSERT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/balance"}));
    bool sentToken = false;
    for (const auto& [k, v] : svc->requests[0].headers) sentToken |= k == "Authorization" && v == "Bearer test-token";
    EXPECT_TRUE(sentToken);

    svc->requests.clear();
    // This client has no token. The expected text is taken from loadToken with an empty
    // environment, which keeps the two messages equal without spelling them out here.
    api = mcptest::fakeClient(cfg, svc, {});
    auto missing = client::loadToken(cfg, platform::fakeEnv({}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(call("kavrel_balance"), textResult(missing.error().message(), true));
    EXPECT_TRUE(svc->requests.empty());
}

// Leaving out the id, or sending null, suppresses the answer but not the work: each call looks up
// its tool and posts to the paid endpoint.
TEST_F(MCPMethods, NotificationToolCallsStillRun) {
    EXPECT_EQ(answer("tools/call", R"({"name":"kavrel_echo","arguments":{}})", ""), "");
    EXPECT_EQ(answer("tools/call", R"({"name":"kavrel_echo","arguments":{}})", "null"), "");
    EXPECT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/catalog", "POST /api/echo", "GET /v1/catalog",
                                                     "POST /api/echo"}));
}

TEST_F(MCPMethods, NegotiatesTheRequestedVersionElseTheLatest) {
    struct VersionCase {
        std::string params, want;
    };
    // The key is matched without regard to case, but the value must match exactly: one trailing
    // space is enough to fall back. Missing, null or wrongly typed parameters also get the latest
    // version and not an error.
    const VersionCase cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26","capabilities":{}})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
        {R"({"PROTOCOLVERSION":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
        {R"({"protocolVersion":"not-a-version"})", "2025-11-25"},
        {R"({"protocolVersion":"2025-06-18 "})", "2025-11-25"},
        {R"({"protocolVersion":"2024-11-05<"})", "2025-11-25"},
        {R"({"protocolVersion":""})", "2025-11-25"},
        {R"({"protocolVersion":7})", "2025-11-25"},
        {R"("x")", "2025-11-25"},
        {"null", "2025-11-25"},
        {"", "2025-11-25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // Starting from the oldest version makes a fallback visible in the session as well as in
        // the answer.
        session.version = mcp::ProtocolVersion::v2024_11_05;
        EXPECT_EQ(answer("initialize", c.params),
                  R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},)"
                  R"("instructions":"Kavrel tools cost sats. Local per-call and daily budgets are enforced before each paid request.",)"
                  R"("protocolVersion":")" + c.want + R"(","serverInfo":{"name":"kavrel","version":"0.1.0"}}})" "\n");
        EXPECT_EQ(mcp::versionName(session.version), c.want);
    }
    EXPECT_TRUE(svc->requests.empty());
}

// Follows one listing through the versions. The oldest has a top-level title and no annotations,
// 2025-03-26 has the title only inside annotations, and from 2025-06-18 both are present together
// with the cost in _meta.
TEST_F(MCPMethods, ToolListFieldsFollowTheSessionVersion) {
    const std::string schema = R"("inputSchema":{"additionalProperties":false,"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})";
    const std::string search = R"({"name":"kavrel_search","title":"search","description":"Search. Costs 5 sats on success.",)" + schema + "}";
    // Search is a GET, yet it is not marked read-only or idempotent; those hints are true for the
    // two free tools.
    const std::string hints = R"("readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true})";
    const std::string annotated = R"({"name":"kavrel_search","description":"Search. Costs 5 sats on success.",)" + schema +
                                  R"(,"annotations":{"title":"search",)" + hints + "}";
    const std::string full = R"({"name":"kavrel_search","title":"search","description":"Search. Costs 5 sats on success.",)" + schema +
                             R"(,"annotations":{"title":"search",)" + hints + R"(,"_meta":{"com.kavrel/cost_sats":5}})";
    // This fragment stops after the annotations, so it fits 2025-03-26 too. The usage fragment
    // runs on into _meta and fits only the later versions.
    const std::string balance = R"("annotations":{"title":"Kavrel balance","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})";
    const std::string usage = R"("annotations":{"title":"Kavrel local usage","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false},"_meta":{"com.kavrel/cost_sats":0}})";

    // Taken before any initialize, so it records what a session without an agreed version sees.
    // The loop expects 2024-11-05 to give exactly the same.
    const std::string today = answer("tools/list");
    ASSERT_NE(today.find(search), std::string::npos) << today;
    EXPECT_EQ(today.find("annotations"), std::string::npos);
    EXPECT_EQ(today.find("_meta"), std::string::npos);

    struct FormCase {
        std::string version;
        std::vector<std::string> present, absent;
    };
    const FormCase cases[] = {
        {"2024-11-05", {search}, {"annotations", "_meta"}},
        {"2025-03-26", {annotated, balance}, {R"("title":"search","description")", "_meta"}},
        {"2025-06-18", {full, balance, usage}, {}},
        {"2025-11-25", {full, balance, usage}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        initialize(c.version);
        const std::string got = answer("tools/list");
        if (c.version == "2024-11-05") {
            EXPECT_EQ(got, today);
        }
        for (const auto& p : c.present) EXPECT_NE(got.find(p), std::string::npos) << p << "\n" << got;
        for (const auto& a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << a;
    }

    // Sessions sharing one server's lists each see their own version's fields.
    mcp::SessionState fresh;
    // The cache last served a 2025-11-25 session, yet a new session must still get the oldest form
    // from it.
    auto other = mcp::handleMCP(*api, lists, fresh, mcp::rpcRequest{"2.0", "1", "tools/list", ""});
    EXPECT_EQ(mcp::encodeResponse(mcp::rpcResponse{"1", std::move(other.result), std::nullopt}), today);
}

TEST_F(MCPMethods, ToolResultsFollowTheSessionVersionWithReceipts) {
    const std::string echoText = R"({"content":[{"text":"{\"b\":1,\"a\":\"x\u003cy\"}","type":"text"}],"isError":false)";
    const std::string echoStructured = R"(,"structuredContent":{"a":"x\u003cy","b":1})";
    // Every receipt names the identity: over standard input and output, the local user.
    const std::string client = R"(,"com.kavrel/client":")" + api->configuredCallOptions().identity.name + "\"";
    ASSERT_TRUE(client.starts_with(R"(,"com.kavrel/client":"cli:)")) << client;
    // Without a spent figure the receipt drops both the day's total and the budget left, and keeps
    // the charge and the client. With one, the budget left is 1000 minus it: 21 spent leaves 979.
    auto receipt = [&](int64_t charged, std::optional<int64_t> spent) {
        std::string out = R"("_meta":{"com.kavrel/api_sats_today":)" + std::to_string(spent.value_or(0)) +
                          R"(,"com.kavrel/charged_sats":)" + std::to_string(charged) + client +
                          R"(,"com.kavrel/daily_budget_left_sats":)" + std::to_string(1000 - spent.value_or(0)) + "}";
        if (!spent) out = R"("_meta":{"com.kavrel/charged_sats":)" + std::to_string(charged) + client + "}";
        return out;
    };
    auto result = [](const std::string& body) { return R"({"jsonrpc":"2.0","id":1,"result":)" + body + "}\n"; };

    // Two calls of 7 sats are made before the loop, one here and one under 2025-03-26, which
    // accounts for the 14 it starts from. The second of them has no structured content, and
    // neither has a receipt.
    EXPECT_EQ(call("kavrel_echo", "{}"), result(echoText + echoStructured + "}"));
    initialize("2025-03-26");
    EXPECT_EQ(call("kavrel_echo", "{}"), result(echoText + "}"));

    for (std::string version : {"2025-06-18", "2025-11-25"}) {
        SCOPED_TRACE(version);
        // Set again because each round ends with this route answering 500.
        svc->routes["POST /api/echo"] = Reply{200, R"( {"b":1,"a":"x<y"} )"};
        initialize(version);
        // Each round has two successful calls of 7 sats. The first goes from 14 to 21 and 28, the
        // second from 28 to 35 and 42.
        const int64_t before = version == "2025-06-18" ? 14 : 28;
        // The receipt is the first key of the result, so the opening brace of echoText is cut off
        // and written in front of it.
        EXPECT_EQ(call("kavrel_echo", "{}"), result("{" + receipt(7, before + 7) + "," + echoText.substr(1) + echoStructured + "}"));
        svc->routes["POST /api/echo"] = Reply{200, "[1,2]"};
        EXPECT_EQ(call("kavrel_echo", "{}"),
                  result("{" + receipt(7, before + 14) + R"(,"content":[{"text":"[1,2]","type":"text"}],"isError":false})"));
        // Given back, refused before booking, unknown: nothing charged.
        svc->routes["POST /api/echo"] = Reply{500, "no"};
        // The charge is 0 and the day's total stays where the last success left it, as in the
        // refused and unknown calls that follow.
        EXPECT_EQ(call("kavrel_echo", "{}"),
                  result("{" + receipt(0, before + 14) + R"(,"content":[{"text":"Kavrel returned HTTP 500: no","type":"text"}],"isError":true})"));
        EXPECT_EQ(call("kavrel_pricey", "{}"),
                  result("{" + receipt(0, before + 14) +
                         R"(,"content":[{"text":"endpoint costs 101 sats, above the configured per-call limit of 100","type":"text"}],"isError":true})"));
        EXPECT_EQ(call("kavrel_nothing"),
                  result("{" + receipt(0, before + 14) + R"(,"content":[{"text":"unknown Kavrel tool \"kavrel_nothing\"","type":"text"}],"isError":true})"));
        const std::string usage = call("kavrel_usage");
        EXPECT_TRUE(usage.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{)" + receipt(0, before + 14) + R"(,"content":)"))
            << usage;
    }

    // A ledger that cannot be read leaves the figures out, not the receipt.
    cfg.StateDir = "/dev/null/state";
    // The state directory lies below a device file, so it cannot be created. The session still has
    // the last agreed version and therefore still gets receipts.
    api = mcptest::fakeClient(cfg, svc);
    EXPECT_EQ(call("kavrel_nothing"),
              result("{" + receipt(0, std::nullopt) + R"(,"content":[{"text":"unknown Kavrel tool \"kavrel_nothing\"","type":"text"}],"isError":true})"));
}

TEST_F(MCPMethods, ToolListIsKeptWhileTheDocumentsAreUnchanged) {
    // Returns the pointer to the list's text and not a copy, so comparing two results shows
    // whether the very same list was served.
    auto list = [&] {
        mcp::mcpAnswer ans = mcp::handleMCP(*api, lists, session, mcp::rpcRequest{"2.0", "1", "tools/list", ""});
        EXPECT_FALSE(ans.error) << ans.error->Message;
        return ans.result ? std::get<mcp::rawJSON>(*ans.result).text : nullptr;
    };
    // Requests are counted from 0 over the whole test. Each listing sends two, the catalog at the
    // even index and the OpenAPI document at the odd one.
    auto sent = [&](size_t i, std::string_view name) {
        const std::string* v = client::findHeader(svc->requests.at(i).headers, name);
        return v ? *v : std::string("<none>");
    };
    const std::string catalog(kCatalog), openapi(kOpenAPI);

    // Validators on both: asked for again with If-None-Match; a 304 costs no
    // download and the list derived before is served as it is.
    svc->routes["GET /v1/catalog"] = Reply{200, catalog, {{"ETag", "\"c1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}};
    // The header name is in lower case and the value is padded: both must be tolerated, and the
    // weak tag is sent back trimmed with its prefix.
    svc->routes["GET /openapi.json"] = Reply{200, openapi, {{"etag", " W/\"o1\" "}}};
    auto first = list();
    ASSERT_TRUE(first);
    EXPECT_EQ(sent(0, "If-None-Match"), "<none>");
    svc->routes["GET /v1/catalog"] = Reply{304, ""};
    svc->routes["GET /openapi.json"] = Reply{304, ""};
    auto second = list();
    EXPECT_EQ(second, first);
    EXPECT_EQ(sent(2, "If-None-Match"), "\"c1\"");
    // The catalog had a Last-Modified too, but the ETag takes precedence and is sent alone.
    EXPECT_EQ(sent(2, "If-Modified-Since"), "<none>");
    EXPECT_EQ(sent(3, "If-None-Match"), "W/\"o1\"");

    // Never stale: a changed document is derived anew.
    svc->routes["GET /openapi.json"] = Reply{200, " null ", {{"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}}};
    // The catalog still answers 304 here, so the kept catalog is combined with the new OpenAPI
    // document.
    auto third = list();
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *first);
    EXPECT_NE(third->find(R"("name":"kavrel_search","title":"search","description":"Search. Costs 5 sats on success.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"}})"),
              std::string::npos);
    // Only Last-Modified: asked for with If-Modified-Since.
    svc->routes["GET /openapi.json"] = Reply{304, ""};
    EXPECT_EQ(list(), third);
    // The old tag went with the document it belonged to. Sending it now would ask about content
    // that is no longer held.
    EXPECT_EQ(sent(7, "If-None-Match"), "<none>");
    EXPECT_EQ(sent(7, "If-Modified-Since"), "Tue, 02 Jan 2024 00:00:00 GMT");

    // Without validators both are downloaded, and the same bytes reuse the list.
    svc->routes["GET /v1/catalog"] = Reply{200, catalog};
    svc->routes["GET /openapi.json"] = Reply{200, openapi};
    auto fourth = list();
    // Compares the text, not the pointer: the list was derived again after the null document had
    // replaced it. The next line compares pointers, since nothing changed in between.
    EXPECT_EQ(*fourth, *first);
    EXPECT_EQ(list(), fourth);
    EXPECT_EQ(sent(10, "If-None-Match"), "<none>");
    EXPECT_EQ(sent(11, "If-Modified-Since"), "<none>");

    // A 304 nobody asked for is an error, not an empty document.
    svc->routes["GET /v1/catalog"] = Reply{304, ""};
    // The last catalog came without validators, so the request was unconditional and a 304 leaves
    // nothing it could refer to.
    EXPECT_EQ(answer("tools/list"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"unexpected HTTP 304 for /v1/catalog"}})" "\n");
}

TEST_F(MCPMethods, StatelessListIsMadeOncePerKeptListAndNeverStale) {
    // The version travels in the request's own _meta, so this form of the list does not depend on
    // what the session agreed.
    const std::string meta = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                             R"("io.modelcontextprotocol/clientCapabilities":{}}})";
    auto list = [&](const std::string& params) {
        mcp::mcpAnswer ans = mcp::handleMCP(*api, lists, session, mcp::rpcRequest{"2.0", "1", "tools/list", params});
        EXPECT_FALSE(ans.error) << ans.error->Message;
        return ans.result ? std::get<mcp::rawJSON>(*ans.result).text : nullptr;
    };
    const std::string search = R"({"name":"kavrel_search","title":"search","description":"Search. Costs 5 sats on success.",)";
    // These fields follow the tools array. The text starts with the bracket that closes the array,
    // which the comparison further down relies on.
    const std::string tail = R"(],"resultType":"complete","ttlMs":60000,"cacheScope":"public",)"
                             R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kavrel","version":"0.1.0"}}})";
    svc->routes["GET /v1/catalog"] = Reply{200, std::string(kCatalog), {{"ETag", "\"c1\""}}};
    svc->routes["GET /openapi.json"] = Reply{200, std::string(kOpenAPI), {{"ETag", "\"o1\""}}};
    auto first = list(meta);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ends_with(tail)) << *first;
    EXPECT_NE(first->find(search + R"("inputSchema":{"additionalProperties":false,"properties":{"q")"), std::string::npos);

    // Unchanged documents: the very text made for the first, a session's list
    // asked for between them notwithstanding.
    svc->routes["GET /v1/catalog"] = Reply{304, ""};
    svc->routes["GET /openapi.json"] = Reply{304, ""};
    // Puts a session listing between two stateless ones, to show that serving one form does not
    // push out the other.
    initialize("2025-11-25");
    auto kept = list("");
    ASSERT_TRUE(kept);
    EXPECT_EQ(list(meta), first);
    // The stateless text is the 2025-11-25 list with more fields. The last brace of the kept list
    // is removed, and substr(2) skips the bracket and comma that the list already has or that are
    // written here.
    EXPECT_EQ(*first, kept->substr(0, kept->size() - 1) + "," + tail.substr(2));

    // A changed document changes the stateless list too.
    svc->routes["GET /openapi.json"] = Reply{200, " null ", {{"ETag", "\"o2\""}}};
    auto changed = list(meta);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->find(search + R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"})"),
              std::string::npos) << *changed;
    EXPECT_TRUE(changed->ends_with(tail));
    svc->routes["GET /openapi.json"] = Reply{304, ""};
    // The changed list is now the kept one, and a 304 serves the same pointer again.
    EXPECT_EQ(list(meta), changed);
}

TEST_F(MCPMethods, ToolsAreListedAndCalledBySafeNames) {
    // Two methods share one path, so each name gets its method as a suffix, and slashes and braces
    // are reduced to underscores. GET comes first in the catalog, which is why the raw path
    // spelling at the end reaches it.
    svc->routes["GET /v1/catalog"] = Reply{200, R"({"endpoints":[
      {"path":"/v1/items/{id}","method":"GET","cost_sats":1,"description":"Read."},
      {"path":"/v1/items/{id}","method":"DELETE","cost_sats":2,"description":"Remove."}]})"};
    svc->routes["GET /v1/items/{id}"] = Reply{200, "read"};
    svc->routes["DELETE /v1/items/{id}"] = Reply{200, "removed"};
    const std::string got = answer("tools/list");
    EXPECT_NE(got.find(R"({"name":"kavrel_v1_items_id_delete","title":"/v1/items/{id}","description":"Remove. Costs 2 sats on success.")"),
              std::string::npos) << got;
    EXPECT_NE(got.find(R"({"name":"kavrel_v1_items_id_get","title":"/v1/items/{id}","description":"Read. Costs 1 sats on success.")"),
              std::string::npos) << got;
    // The suffix alone decides the HTTP method here: the path sent is the same for both tools.
    EXPECT_EQ(call("kavrel_v1_items_id_delete"), textResult("removed", false));
    EXPECT_EQ(call("kavrel_v1_items_id_get"), textResult("read", false));
    // The spelling that always reached the path still reaches its first method.
    EXPECT_EQ(call("kavrel_/v1/items/{id}"), textResult("read", false));
}


}  // namespace
