// kavrel-sandbox and its payment helper, run as real processes on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "support/sandbox.h"

namespace {

using nlohmann::json;
using testing_support::Sandbox;

// Exceptions are turned off, so text that isn't JSON gives a discarded value instead of throwing.
// Tests can then compare it or ask is_discarded(), and a bad reply shows up as a failed check.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// Adds the steps the tests repeat: sending a request as some session, opening a session over the
// public route, and reading a balance from the sandbox's session table instead of from the service
// under test.
class SandboxTest : public testing_support::SharedSandbox {
protected:
    // An empty token sends no Authorization header at all, which is how the tests play a caller
    // without a session. A body of std::nullopt differs from an empty string: the first sends
    // none, the second is a body of no bytes.
    platform::HttpResponse call(const std::string& method, const std::string& target,
                                std::optional<std::string> body = std::nullopt, const std::string& token = "") {
        std::vector<platform::HttpHeader> headers;
        if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
        return sb().send(method, target, std::move(body), headers);
    }
    // Returns a value, so it can't use ASSERT. A failed request is reported by EXPECT, and the
    // caller then gets an empty token if the reply is an object without one. A reply that is no
    // object makes value() throw.
    std::string newSession(int64_t sats) {
        platform::HttpResponse res = call("POST", "/v1/sessions", json{{"amount_sats", sats}}.dump());
        EXPECT_EQ(res.status, 200) << res.body;
        return parse(res.body).value("token", "");
    }
    // Gives -1 for a token the sandbox doesn't know, so that a missing session can't be mistaken
    // for one whose balance has run down to 0.
    int64_t balanceOf(const std::string& token) {
        json sessions = sb().sessions();
        return sessions.is_object() ? sessions.value(token, int64_t{-1}) : -1;
    }
};

TEST_F(SandboxTest, SessionsHoldRandomTokensAndTopUps) {
    platform::HttpResponse res = call("POST", "/v1/sessions", "{\"amount_sats\":5}");
    ASSERT_EQ(res.status, 200);
    json session = parse(res.body);
    const std::string token = session.value("token", "");
    // regex_match has to cover the entire string, so a token with anything before or after its 64
    // lower-case hex digits fails.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_EQ(session["balance_sats"], 5);
    // The same amount requested again must still open a different session.
    EXPECT_NE(newSession(5), token);

    res = call("GET", "/v1/balance", std::nullopt, token);
    EXPECT_EQ(res.status, 200);
    // Compares the entire object, so an extra field in the reply fails as well as a wrong balance.
    EXPECT_EQ(parse(res.body), (json{{"balance_sats", 5}}));

    // With the session's own bearer token a new session request tops it up.
    res = call("POST", "/v1/sessions", "{\"amount_sats\":7}", token);
    EXPECT_EQ(parse(res.body)["token"], token);
    // 5 sats from the first request plus 7 from the second. The token stays the same, so the
    // credit went to the existing session.
    EXPECT_EQ(balanceOf(token), 12);

    // The empty string tests a request with no Authorization header and "nope" one with an unknown
    // token. Both must get 401.
    for (const std::string& wrong : {std::string(), std::string("nope")}) {
        res = call("GET", "/v1/balance", std::nullopt, wrong);
        EXPECT_EQ(res.status, 401);
    }
}

TEST_F(SandboxTest, RefusesBadSessionRequests) {
    // An empty body, objects and arrays without the amount, zero, a negative, a fraction, a
    // string, and a number too large for 64 bits. They all get the same status and error text.
    for (const char* body : {"", "{}", "[]", "{\"amount_sats\":0}", "{\"amount_sats\":-3}", "{\"amount_sats\":1.5}",
                             "{\"amount_sats\":\"10\"}", "{\"amount_sats\":99999999999999999999}"}) {
        SCOPED_TRACE(body);
        platform::HttpResponse res = call("POST", "/v1/sessions", std::string(body));
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(parse(res.body), (json{{"error", "amount_sats must be a positive integer"}}));
    }
    // No refused request may leave a session behind. The check covers the entire session table, so
    // the test must start with none.
    EXPECT_EQ(sb().sessions(), json::object());
}

TEST_F(SandboxTest, ToolCallsAreChargedOnlyWhenTheySucceed) {
    // Seeding gives a token and balance known beforehand, so the table below can name both.
    sb().seedSession("tok", 4);
    struct Case {
        const char* name;
        std::string method, target;
        std::optional<std::string> body;
        std::string token;
        int wantStatus;
        int64_t wantBalance;
    };
    // The cases run in order against one session, so each wantBalance builds on the one before: 4,
    // then 2 after a sum costing 2, unchanged by the refused and free calls, 402 for the lookup
    // costing 3, and 0 after the last sum. A case added or moved changes the balances wanted after
    // it.
    const Case cases[] = {
        {"no token", "POST", "/api/sum", "{\"a\":1,\"b\":2}", "", 401, 4},
        {"unknown token", "POST", "/api/sum", "{\"a\":1,\"b\":2}", "other", 401, 4},
        {"paid", "POST", "/api/sum", "{\"a\":1,\"b\":2}", "tok", 200, 2},
        {"tool refuses its input", "POST", "/api/sum", "{\"a\":\"x\"}", "tok", 400, 2},
        {"free tool", "GET", "/api/ping", std::nullopt, "tok", 200, 2},
        {"price above balance", "GET", "/api/dns-lookup?name=a", std::nullopt, "tok", 402, 2},
        {"wrong method", "GET", "/api/sum", std::nullopt, "tok", 405, 2},
        {"balance exactly enough", "POST", "/api/sum", "{\"a\":0,\"b\":0}", "tok", 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HttpResponse res = call(c.method, c.target, c.body, c.token);
        // The status shows what the caller was told and the balance what was taken. Both are
        // needed, since a tool that refuses its input must answer 400 without charging.
        EXPECT_EQ(res.status, c.wantStatus) << res.body;
        EXPECT_EQ(balanceOf("tok"), c.wantBalance);
        if (c.wantStatus == 402) {
            EXPECT_EQ(parse(res.body), (json{{"error", "insufficient balance"}}));
        }
    }
}

TEST_F(SandboxTest, BuiltinToolsAnswer) {
    // Enough credit for the entire table, so no case fails for lack of balance.
    sb().seedSession("tok", 1000);
    struct Case {
        std::string method, target;
        std::optional<std::string> body;
        int wantStatus;
        json want;
    };
    // In these nested braces a list of pairs that start with a string becomes a JSON object, and
    // other lists become arrays: {"k", {1, 2}} is the key k with the array [1,2]. The word-count
    // text reaches the tool with its \n decoded to one byte, so "one two", the newline and "three"
    // make 7 + 1 + 5 = 13 bytes on 2 lines.
    const Case cases[] = {
        {"POST", "/api/echo", "{\"k\":[1,2]}", 200, {{"k", {1, 2}}}},
        {"POST", "/api/echo", "not json", 400, {{"error", "body must be JSON"}}},
        {"POST", "/api/sum", "{\"a\":2,\"b\":40}", 200, {{"sum", 42}}},
        {"POST", "/api/sum", "{\"a\":0.5,\"b\":1}", 200, {{"sum", 1.5}}},
        {"GET", "/api/dns-lookup?name=localhost", std::nullopt, 200,
         {{"name", "localhost"}, {"type", "A"}, {"addresses", {"127.0.0.1"}}, {"simulated", true}}},
        {"GET", "/api/dns-lookup?name=localhost&type=AAAA", std::nullopt, 200,
         {{"name", "localhost"}, {"type", "AAAA"}, {"addresses", {"::1"}}, {"simulated", true}}},
        {"GET", "/api/dns-lookup", std::nullopt, 400, {{"error", "query parameter name is required"}}},
        {"POST", "/api/word-count", "{\"text\":\"one two\\nthree\"}", 200, {{"words", 3}, {"lines", 2}, {"bytes", 13}}},
        {"GET", "/api/ping", std::nullopt, 200, {{"pong", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        platform::HttpResponse res = call(c.method, c.target, c.body, "tok");
        EXPECT_EQ(res.status, c.wantStatus);
        EXPECT_EQ(parse(res.body), c.want);
    }
    // The clock differs on each run, so only the shape of the answer is checked, not its value. If
    // the field is missing, value() gives an empty string, which doesn't match.
    json time = parse(call("GET", "/api/time", std::nullopt, "tok").body);
    EXPECT_TRUE(std::regex_match(time.value("utc", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// Takes the catalog as the list of what must exist and looks up each entry in the OpenAPI
// document, so a tool added to the catalog alone fails here.
TEST_F(SandboxTest, BuiltinOpenAPIDescribesEveryCatalogEndpoint) {
    platform::HttpResponse res = call("GET", "/v1/catalog");
    json catalog = parse(res.body);
    ASSERT_TRUE(catalog.contains("endpoints"));
    json doc = parse(call("GET", "/openapi.json").body);
    ASSERT_TRUE(doc.is_object());
    std::set<std::string> paths;
    for (const json& e : catalog["endpoints"]) {
        const std::string path = e["path"], method = e["method"];
        SCOPED_TRACE(path);
        paths.insert(path);
        EXPECT_TRUE(e["cost_sats"].is_number_integer());
        EXPECT_GE(e["cost_sats"].get<int64_t>(), 0);
        EXPECT_LE(e["cost_sats"].get<int64_t>(), 10);
        EXPECT_FALSE(e["description"].get<std::string>().empty());
        // OpenAPI uses lower-case method names as keys under a path, while the catalog writes them
        // in upper case.
        std::string lower = method;
        for (char& c : lower) c = static_cast<char>(std::tolower(c));
        // doc isn't const, so indexing with a missing key inserts a null instead of failing. The
        // contains() check catches a missing path or method before op is bound to such a null.
        ASSERT_TRUE(doc["paths"][path].contains(lower));
        const json& op = doc["paths"][path][lower];
        // A GET tool takes its input from query parameters, and the array must be there even if
        // the tool has none. Other methods must describe a JSON body.
        if (method == "GET") {
            EXPECT_TRUE(op["parameters"].is_array());
        } else {
            EXPECT_TRUE(op["requestBody"]["content"]["application/json"]["schema"].is_object());
        }
    }
    // The set drops duplicates, so equal sizes mean that no path is listed twice, not even with
    // different methods.
    EXPECT_EQ(paths.size(), catalog["endpoints"].size());
    // References that the client resolves: a request body and a query parameter.
    EXPECT_EQ(doc["paths"]["/api/sum"]["post"]["requestBody"]["content"]["application/json"]["schema"],
              (json{{"$ref", "#/components/schemas/SumRequest"}}));
    // The property behind that reference is a reference too, so a client that resolves only one
    // level doesn't get its type.
    EXPECT_TRUE(doc["components"]["schemas"]["SumRequest"]["properties"]["a"].contains("$ref"));
    // Indexing with 0 makes the order part of the check: name must be the first parameter, before
    // the optional ones.
    const json& name = doc["paths"]["/api/dns-lookup"]["get"]["parameters"][0];
    EXPECT_EQ(name["in"], "query");
    EXPECT_EQ(name["name"], "name");
    EXPECT_EQ(name["required"], true);
}

// Starts a sandbox of its own instead of using the fixture, because the document files are passed
// when the sandbox is constructed.
TEST(SandboxFiles, ServesLoadedDocumentsAsTheyAreAndEchoesUnknownTools) {
    testing_support::TempDir scratch;
    const std::string dir = scratch.path();
    // The final newline here and the odd spacing in the OpenAPI text would be lost if the
    // documents were parsed and written out again, so equal bytes show they are served as loaded.
    const std::string catalogText =
        "{\"endpoints\":[{\"path\":\"/tools/x\",\"method\":\"post\",\"description\":\"X\",\"cost_sats\":4}]}\n";
    const std::string openapiText = "{ \"openapi\" : \"3.1.0\", \"paths\": {} }";
    // The stream is a temporary, destroyed at the end of the statement. The file is therefore
    // flushed and closed before the sandbox reads it.
    std::ofstream(dir + "/catalog.json") << catalogText;
    std::ofstream(dir + "/openapi.json") << openapiText;
    Sandbox sb({"", "", dir + "/catalog.json", dir + "/openapi.json"});
    ASSERT_TRUE(sb.ok());
    EXPECT_EQ(sb.send("GET", "/v1/catalog").body, catalogText);
    EXPECT_EQ(sb.send("GET", "/openapi.json").body, openapiText);

    sb.seedSession("tok", 10);
    // The catalog gives the method as "post", yet a POST request matches it and the echo reports
    // "POST". The query comes back in a field of its own, without the question mark and not as
    // part of the path.
    platform::HttpResponse res =
        sb.send("POST", "/tools/x?q=1", std::string("{\"in\":true}"), {{"Authorization", "Bearer tok"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(parse(res.body),
              (json{{"method", "POST"}, {"path", "/tools/x"}, {"query", "q=1"}, {"body", {{"in", true}}}}));
    // The price comes from the loaded catalog: 10 - 4 = 6.
    EXPECT_EQ(sb.sessions()["tok"], 6);
    // A loaded catalog replaces the built-in one instead of adding to it, so a built-in tool it
    // doesn't list is not found.
    EXPECT_EQ(sb.send("GET", "/api/time", std::nullopt, {{"Authorization", "Bearer tok"}}).status, 404);
}

TEST_F(SandboxTest, RoutesOverrideForTheirTimesAndNewestFirst) {
    // Neither route with a count outlives it. The GETs below take the newest route once (500),
    // then the older one twice (503), then reach the service (200). The 201 route names POST, so
    // no GET uses it, and it has no count.
    sb().route(json::array({{{"path", "/v1/catalog"}, {"status", 503}, {"body", "down"}, {"times", 2}},
                            {{"path", "/v1/catalog"}, {"method", "POST"}, {"status", 201}}}));
    sb().route({{"path", "/v1/catalog"}, {"method", "GET"}, {"status", 500}, {"times", 1}, {"body", {{"e", 1}}}});
    platform::HttpResponse first = call("GET", "/v1/catalog");
    EXPECT_EQ(first.status, 500);
    // An object given as body is sent as compact JSON, while the string "down" goes out as it is,
    // without quotes.
    EXPECT_EQ(first.body, "{\"e\":1}");
    EXPECT_EQ(call("GET", "/v1/catalog").status, 503);
    EXPECT_EQ(call("GET", "/v1/catalog").body, "down");
    EXPECT_EQ(call("GET", "/v1/catalog").status, 200);  // all used up: the service answers again
    EXPECT_EQ(call("POST", "/v1/catalog", std::string()).status, 201);

    // In order: no path, a path without a leading slash, a status that is a string, a drop that is
    // no boolean, a header value that is no string, and text that isn't JSON. Refusing them keeps
    // a mistyped route in a test from being ignored.
    for (const char* bad : {"{\"status\":200}", "{\"path\":\"x\"}", "{\"path\":\"/a\",\"status\":\"500\"}",
                            "{\"path\":\"/a\",\"drop\":1}", "{\"path\":\"/a\",\"headers\":{\"X\":1}}", "nope"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call("POST", "/_sandbox/route", std::string(bad)).status, 400);
    }
}

TEST_F(SandboxTest, RecordsServiceRequestsButNotControls) {
    // %41 would decode to A, and y has no value, so the query survives unchanged only if it is
    // recorded raw. The reply isn't checked, because only the record matters here.
    call("POST", "/api/echo?x=%41&y", std::string("{\"b\":1}"), "tok");
    call("GET", "/_sandbox/sessions");
    json all = sb().requests();
    // One entry only: neither the sessions request above nor the one that fetches this list may be
    // counted.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["method"], "POST");
    EXPECT_EQ(all[0]["path"], "/api/echo");
    EXPECT_EQ(all[0]["query"], "x=%41&y");
    EXPECT_EQ(all[0]["body"], "{\"b\":1}");
    // The header was sent as "Authorization" and is looked up in lower case, so the lookup must
    // not depend on the case sent.
    EXPECT_EQ(testing_support::recordedHeader(all[0], "authorization"), "Bearer tok");
    EXPECT_FALSE(all[0]["headers"].contains("remote_addr"));
    sb().reset();
    EXPECT_EQ(sb().requests(), json::array());
}

TEST_F(SandboxTest, ServesAReplacedCatalogVerbatim) {
    // The replacement isn't checked for being JSON, which lets client tests be fed a broken
    // document.
    sb().setCatalog("{not json");
    EXPECT_EQ(call("GET", "/v1/catalog").body, "{not json");
    sb().setOpenAPI("null");
    EXPECT_EQ(call("GET", "/openapi.json").body, "null");
    // Besides clearing the record, a reset drops the replaced documents and brings back the
    // built-in ones.
    sb().reset();
    EXPECT_TRUE(parse(call("GET", "/v1/catalog").body).contains("endpoints"));
}

TEST_F(SandboxTest, DocumentsCarryAnETagAndAnswer304WhileUnchanged) {
    for (const std::string path : {"/v1/catalog", "/openapi.json"}) {
        SCOPED_TRACE(path);
        // Clears the request log and undoes a replaced document, so the status list at the end of
        // the loop counts this path's requests only. Without it the second round would also see
        // the seven of the first.
        sb().reset();
        platform::HttpResponse first = call("GET", path);
        ASSERT_EQ(first.status, 200);
        ASSERT_TRUE(first.headers.contains("ETag"));
        const std::string etag = first.headers.at("ETag").at(0);
        EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{16}\""))) << etag;
        // Sends the same request with the given tags. It captures path by reference and is used
        // only within this round of the loop.
        auto conditional = [&](const std::string& tags) {
            return sb().send("GET", path, std::nullopt, {{"If-None-Match", tags}});
        };
        // The tag itself, its weak form, the tag as second in a list, and the wildcard:
        // If-None-Match is met by each of them, so each must give 304.
        for (const std::string& tags : std::vector<std::string>{etag, "W/" + etag, "\"other\", " + etag, "*"}) {
            platform::HttpResponse again = conditional(tags);
            EXPECT_EQ(again.status, 304) << tags;
            EXPECT_EQ(again.body, "");
            // A 304 has no body but still names the tag, so the client knows which copy was
            // confirmed.
            EXPECT_EQ(again.headers.at("ETag").at(0), etag);
        }
        // A tag that doesn't match must bring the full document, not a 304.
        EXPECT_EQ(conditional("\"other\"").body, first.body);
        // A changed document has another tag.
        if (path == "/v1/catalog") sb().setCatalog("{\"endpoints\":[]}");
        else sb().setOpenAPI("{}");
        // Sends the tag of the old document, which must no longer match once the content has
        // changed.
        platform::HttpResponse changed = conditional(etag);
        EXPECT_EQ(changed.status, 200);
        EXPECT_NE(changed.headers.at("ETag").at(0), etag);

        std::vector<json> statuses;
        for (const json& r : sb().requests()) statuses.push_back(r["status"]);
        // The first request, four matches, the unknown tag, then the changed document. Replacing
        // the document is a control request and leaves no entry.
        EXPECT_EQ(statuses, (std::vector<json>{200, 304, 304, 304, 304, 200, 200}));
    }
}

TEST_F(SandboxTest, LogsNoStatusForADroppedConnection) {
    sb().route({{"path", "/gone"}, {"drop", true}});
    platform::HttpClient http(std::chrono::seconds(30));
    // A dropped connection gives no response at all, so the result itself must be a failure, not a
    // response with an error status.
    EXPECT_FALSE(http.send({"GET", sb().url() + "/gone", {}, std::nullopt, false}));
    // The request is still logged, but with a JSON null as its status, since no status was ever
    // sent.
    EXPECT_EQ(sb().requests().at(0)["status"], nullptr);
}

// ---- the payment helper ----

class HelperTest : public SandboxTest {
protected:
    // The base class must set up first, since the tests need its sandbox. The state file is only
    // named here, not created, so the first run in each test starts without a stored session.
    void SetUp() override {
        SandboxTest::SetUp();
        dir_ = scratch_.path();
        state_ = dir_ + "/qel402-client.json";
    }

    // The helper with this process's environment and `env` ("NAME=value") added.
    testing_support::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        // These options come before the caller's arguments on each run. DumpsHowItWasRun expects
        // exactly this order, so a change here must be made there too.
        std::vector<std::string> argv = {KAVREL_SANDBOX_HELPER, "--state", state_, "--raw"};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::Environment vars = testing_support::inheritedEnvironment();
        // Splits at the first '=', so a value may contain more of them. Each entry must have one.
        // A variable that is also inherited takes the value given here.
        for (const std::string& e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        // Standard input is the null device, which the dump test checks. The timeout keeps a
        // helper that hangs from stopping the test run.
        return testing_support::runChild(
            {.argv = argv, .env = vars, .in = testing_support::Stream::Null, .timeout = std::chrono::seconds(60)});
    }
    // Uses the same path each time, so a second call overwrites the first body. The mode is set
    // explicitly so that it doesn't depend on the umask, and the dump test expects to see it.
    std::string bodyFile(const std::string& content) {
        const std::string path = dir_ + "/.request-body-1.json";
        std::ofstream(path) << content;
        chmod(path.c_str(), 0600);
        return path;
    }
    std::string url(const std::string& path) { return sb().url() + path; }

    testing_support::TempDir scratch_;
    std::string dir_, state_;
};

TEST_F(HelperTest, TopsUpWhatIsMissingAndKeepsItsSession) {
    // The limit is 50 but the call costs 2 and there is no credit yet, so exactly 2 are paid and
    // none are left over.
    testing_support::RunResult first = run({"--topup", "50", "post", url("/api/sum"), "--body-file", bodyFile("{\"a\":1,\"b\":2}")});
    ASSERT_EQ(first.status, 0) << first.err;
    // Compared as text, not as parsed JSON, so the order of the fields and the final newline are
    // fixed as well.
    EXPECT_EQ(first.out, "{\"protocol\":\"kavrel-client/v1\",\"status\":200,\"paid_sats\":2,\"price_sats\":2,"
                         "\"credit_remaining_sats\":0,\"body\":{\"sum\":3}}\n");
    struct stat st {};
    ASSERT_EQ(stat(state_.c_str(), &st), 0);
    // The mask removes the file type bits. The file holds the session token, so only its owner may
    // read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Credit left over from a bigger top-up is used before paying again.
    sb().seedSession(parse(testing_support::readFileText(state_)).value("token", ""), 5);
    // Auto-pay is off, so this succeeds only if the helper finds the stored token and spends its
    // credit: 5 - 3 = 2 left and nothing paid.
    testing_support::RunResult second = run({"--no-auto-pay", "get", url("/api/dns-lookup?name=localhost")});
    ASSERT_EQ(second.status, 0) << second.err;
    json envelope = parse(second.out);
    EXPECT_EQ(envelope["paid_sats"], 0);
    EXPECT_EQ(envelope["price_sats"], 3);
    EXPECT_EQ(envelope["credit_remaining_sats"], 2);
    EXPECT_EQ(envelope["body"]["addresses"], json::array({"127.0.0.1"}));
}

TEST_F(HelperTest, FailsWhenCreditIsShortAndMayNotBeToppedUp) {
    struct Case {
        std::vector<std::string> pay;
        const char* wantErr;
    };
    // The tool costs 10. The limit of 9 is one short, so it tests the edge, and each message names
    // its own reason.
    const Case cases[] = {
        {{"--no-auto-pay"}, "qel402: insufficient credit: 0 sats available, 10 needed; auto-pay is off\n"},
        {{"--topup", "9"},
         "qel402: insufficient credit: 0 sats available, 10 needed; the top-up limit of 9 sats is too low\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.pay;
        args.insert(args.end(), {"post", url("/api/word-count"), "--body-file", bodyFile("{\"text\":\"a\"}")});
        testing_support::RunResult r = run(args);
        // On failure the reason goes to standard error and standard output stays empty, so a
        // caller never finds half an envelope there.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.wantErr);
        EXPECT_EQ(r.out, "");
    }
    // The helper must give up before it opens a session; otherwise the sandbox would list one.
    EXPECT_EQ(sb().sessions(), json::object());
}

TEST_F(HelperTest, ReportsServiceRefusalsInTheEnvelope) {
    // An error from the service is no failure of the helper: it exits with 0 and passes the status
    // on. The body isn't JSON, so the envelope holds it as a string.
    sb().route({{"path", "/api/ping"}, {"status", 503}, {"body", "maintenance"}});
    testing_support::RunResult r = run({"--no-auto-pay", "get", url("/api/ping")});
    ASSERT_EQ(r.status, 0) << r.err;
    json envelope = parse(r.out);
    EXPECT_EQ(envelope["status"], 503);
    EXPECT_EQ(envelope["body"], "maintenance");
}

TEST_F(HelperTest, FaultModesForTests) {
    struct Case {
        std::string mode;
        int wantExit;
        std::function<void(const testing_support::RunResult&)> check;
    };
    // Each mode pairs an exit code with a check of the output. For overpay, 21 is one more than
    // the --topup 20 given below. The sleep case checks only that a normal envelope follows, not
    // how long it took.
    const Case cases[] = {
        {"fail", 1, [](const auto& r) { EXPECT_EQ(r.err, "qel402: simulated payment failure\n"); }},
        {"garbage", 0, [](const auto& r) { EXPECT_TRUE(parse(r.out).is_discarded()); }},
        {"empty", 0, [](const auto& r) { EXPECT_EQ(r.out, ""); }},
        {"log-line-before-envelope", 0,
         [](const auto& r) {
             // Splits at the first newline: what comes before must not parse as JSON, and what
             // comes after must be a complete envelope.
             size_t nl = r.out.find('\n');
             EXPECT_TRUE(parse(r.out.substr(0, nl)).is_discarded());
             EXPECT_EQ(parse(r.out.substr(nl + 1))["status"], 200);
         }},
        {"overpay", 0, [](const auto& r) { EXPECT_EQ(parse(r.out)["paid_sats"], 21); }},
        {"bad-protocol", 0, [](const auto& r) { EXPECT_EQ(parse(r.out)["protocol"], "kavrel-client/v0"); }},
        {"sleep:0.1", 0, [](const auto& r) { EXPECT_EQ(parse(r.out)["protocol"], "kavrel-client/v1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The cases share one state file, so a later mode can start with the session an earlier
        // one stored.
        testing_support::RunResult r =
            run({"--topup", "20", "get", url("/api/time")}, {"KAVREL_FAKE_HELPER_MODE=" + c.mode});
        EXPECT_EQ(r.status, c.wantExit) << r.err;
        c.check(r);
    }
    // The text given replaces the default message of the fail mode instead of being added to it,
    // so the comparison is exact.
    testing_support::RunResult custom = run({"--no-auto-pay", "get", url("/api/time")},
                                         {"KAVREL_FAKE_HELPER_MODE=fail", "KAVREL_FAKE_HELPER_STDERR=custom words\n"});
    EXPECT_EQ(custom.err, "custom words\n");
}

TEST_F(HelperTest, DumpsHowItWasRun) {
    const std::string dump = dir_ + "/dump.json";
    // The path is kept because the expected argv and the dumped body_file must both name it.
    const std::string body = bodyFile("{\"x\":\"y\"}");
    testing_support::RunResult r = run({"--topup", "5", "post", url("/api/echo"), "--body-file", body},
                                    {"KAVREL_FAKE_HELPER_DUMP=" + dump, "RUST_LOG=warn"});
    ASSERT_EQ(r.status, 0) << r.err;
    json d = parse(testing_support::readFileText(dump));
    // The entire argument list in order, from the program path on, including the options that
    // run() puts in front.
    EXPECT_EQ(d["argv"], json::array({KAVREL_SANDBOX_HELPER, "--state", state_, "--raw", "--topup", "5", "post",
                                      url("/api/echo"), "--body-file", body}));
    EXPECT_EQ(d["rust_log"], "warn");
    EXPECT_EQ(d["stdin"], "/dev/null");
    // The mode is dumped as octal text with its leading zero, and the content as the raw string,
    // not as parsed JSON.
    EXPECT_EQ(d["body_file"], (json{{"path", body}, {"mode", "0600"}, {"content", "{\"x\":\"y\"}"}}));
}

TEST_F(HelperTest, RefusesAnotherCommandLine) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"get", url("/api/time")},                                  // neither --topup nor --no-auto-pay
             {"--topup", "1", "--no-auto-pay", "get", url("/api/time")},  // both
             {"--no-auto-pay", "put", url("/api/time")},
             {"--no-auto-pay", "post", url("/api/echo")},  // no body file
             {"--topup", "-1", "get", url("/api/time")},
         }) {
        // Exit status 2 marks a wrong command line, as opposed to 1 for a payment that failed.
        testing_support::RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
    }
    // Arguments are checked before anything is sent, so the sandbox has seen no request at all.
    EXPECT_EQ(sb().requests(), json::array());
}

}  // namespace
