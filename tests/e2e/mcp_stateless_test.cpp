// `kavrel mcp serve` spoken to as a host of the stateless revision (2026-07-28)
// speaks to it: no initialize, every request naming its version, capabilities
// and client in params._meta; a person's yes brought back by a retried call.
// Each run is a fresh process on the same state directory, as a host that
// starts the server per request, or a second instance, would have it.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "sandbox.h"
#include "support.h"

using Json = nlohmann::json;
using testing_support::exists;
using testing_support::fileMode;
using testing_support::localIdentityName;
using testing_support::readFileText;
using testing_support::recordedHeader;
using testing_support::RunResult;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::todayUTC;

namespace {

// Drives the real program with hand-built JSON-RPC lines and checks three things: the answers,
// what the sandbox service recorded and charged, and what the state directory holds. Small
// builders assemble a request, the base fixture pipes it into a new process, and the answer lines
// come back parsed. Within one test the sandbox and the state directory outlive the single run, so
// an earlier run's charge or signing key is there for the next. The approval fixture splits a paid
// call in two: a first call obtains a question with a state string, and a second call brings that
// string back with the person's answer.
const std::string kClosed = "kavrel MCP stdio closed\n";
const std::string kToken = "e2e-stateless-token";
// A bare member without braces, to be spliced into larger expected objects; it needs "{" and "}"
// around it before it parses alone.
const std::string kServerInfo = R"("io.modelcontextprotocol/serverInfo":{"name":"kavrel","version":"0.1.0"})";

// params._meta of a stateless request.
Json meta(const std::string& client = "agent-one", Json capabilities = Json::object(),
          const std::string& version = "2026-07-28") {
    // An argument written as {} for capabilities arrives as JSON null, not as an empty object,
    // because empty braces default-construct a Json. Leave the argument out to send {}.
    return Json{{"io.modelcontextprotocol/protocolVersion", version},
                {"io.modelcontextprotocol/clientInfo", {{"name", client}, {"version", "1.0"}}},
                {"io.modelcontextprotocol/clientCapabilities", capabilities}};
}

// Yields {"elicitation":{"form":{}}}, the same shape the server names as required when a request
// leaves it out.
const Json kCanAsk = {{"elicitation", {{"form", Json::object()}}}};

// dump() without an indent writes no line break and escapes those inside strings, so the one added
// here ends exactly one request line.
std::string request(int id, const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

// The last argument replaces the whole _meta; to vary a single key, callers edit a copy of meta()
// and pass that.
Json callParams(const std::string& name, Json arguments, Json m = meta()) {
    return Json{{"name", name}, {"arguments", arguments}, {"_meta", m}};
}

// Only text ended by a line feed counts as an answer, so an unfinished last line is missing from
// the result and shows up in the size checks. A line that is not JSON throws and fails the test.
std::vector<Json> lines(const std::string& out) {
    std::vector<Json> got;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        got.push_back(Json::parse(out.substr(at, nl - at)));
    return got;
}

class MCPStateless : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // sandbox.
        ASSERT_TRUE(sandbox.ok());
        // The balances expected below start from these 100 sats: one sum at 2 sats leaves 98.
        sandbox.seedSession(kToken, 100);
    }

    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        // A concurrency of 1 runs tool calls one after another in arrival order, which the tests
        // rely on when they match recorded requests to calls by position.
        std::map<std::string, std::string> e{{"HOME", home.path()},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"KAVREL_BASE_URL", sandbox.url()},
                                             {"KAVREL_TOKEN", kToken},
                                             {"KAVREL_STATE_DIR", stateDir()},
                                             {"KAVREL_TOKEN_FILE", home.file("token")},
                                             {"KAVREL_MCP_CONCURRENCY", "1"}};
        // Extras win over the defaults, which is how a test moves a single run to another state
        // directory.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::string stateDir() const { return home.file("state"); }

    // Every run must end with status 0 and write nothing but the closing notice to standard error,
    // even when the request itself is refused. These are EXPECT checks because the ASSERT macros
    // return without a value and do not compile in a function that returns one.
    RunResult serve(const std::string& input, std::map<std::string, std::string> extra = {}) {
        RunResult r = runKavrel({"mcp", "serve"}, env(std::move(extra)), input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kClosed);
        return r;
    }
    // The one answer of a run of one request.
    Json answer(const std::string& input, std::map<std::string, std::string> extra = {}) {
        auto got = lines(serve(input, std::move(extra)).out);
        EXPECT_EQ(got.size(), 1u);
        // Without any answer this gives null; looking up "result" in it gives null again, so the
        // caller's comparison fails instead of reading past the end of an empty vector.
        return got.empty() ? Json() : got[0];
    }

    // Paid requests the sandbox received (the catalog and document left out).
    int paidRequests() {
        // Counts over the whole life of the sandbox, not per run, so a later check of 1 means that
        // no further request was added. Any path but the two excluded ones counts, whatever it
        // costs.
        int n = 0;
        for (const auto& r : sandbox.requests()) {
            std::string path = r.value("path", "");
            n += path != "/v1/catalog" && path != "/openapi.json";
        }
        return n;
    }
    // -1 stands for a session the sandbox does not know, to keep that apart from one spent down to
    // 0.
    int64_t balance() { return sandbox.sessions().value(kToken, int64_t{-1}); }
    // One journal file per month: the first seven characters of the day, as in 2026-07, go into
    // its name. A file that does not exist reads as an empty string.
    std::string journal() const { return readFileText(stateDir() + "/calls-" + todayUTC().substr(0, 7) + ".jsonl"); }

    Sandbox sandbox;
    TempDir home;
};

TEST_F(MCPStateless, DiscoverIsAnsweredAlikeForEveryVersionAndWithoutInitialize) {
    const std::string result =
        R"({"_meta":{)" + kServerInfo + R"(},"cacheScope":"public","capabilities":{"tools":{"listChanged":false}},)"
        R"("instructions":"Kavrel tools cost sats. Local per-call and daily budgets are enforced before each paid request.",)"
        R"("resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
        R"("ttlMs":3600000})";
    // A host's probe before anything else, a 2025 session's, a 2024-11-05
    // session's, and a stateless one's.
    auto r = serve(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})" "\n" +
                   request(2, "server/discover", {{"_meta", meta()}}) +
                   R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})" "\n"
                   R"({"jsonrpc":"2.0","id":4,"method":"server/discover","params":{}})" "\n");
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    // Only the first answer is compared byte for byte, which fixes the order of its keys; the
    // others are compared as parsed values. Index 2 is skipped below because it holds the answer
    // to initialize.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
    EXPECT_EQ(got[1]["result"], Json::parse(result));
    EXPECT_EQ(got[3]["result"], Json::parse(result));
    // initialize never agrees the stateless version; one whose _meta names
    // another version is a handshake all the same.
    auto init = answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})" "\n");
    // A version that initialize cannot agree is answered with 2025-11-25, the newest one it does
    // agree.
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
    auto withMeta = answer(request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"_meta", meta("a", {}, "2025-06-18")}}));
    EXPECT_EQ(withMeta["result"]["protocolVersion"], "2025-06-18");
    // Not even the catalog is fetched for these methods.
    EXPECT_TRUE(sandbox.requests().empty());
}

TEST_F(MCPStateless, ListAndCallNeedNoInitialize) {
    auto r = serve(request(1, "tools/list", {{"_meta", meta()}}) +
                   request(2, "tools/call", callParams("kavrel_sum", {{"a", 2}, {"b", 3}})));
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), 2u) << r.out;
    std::map<int, Json> by;
    // The list may be answered before or after the call, so answers are found by id, not by
    // position.
    for (auto& g : got) by[g["id"].get<int>()] = g;

    const Json& list = by[1]["result"];
    EXPECT_EQ(list["resultType"], "complete");
    EXPECT_EQ(list["ttlMs"], 60000);
    EXPECT_EQ(list["cacheScope"], "public");
    EXPECT_EQ(list["_meta"], Json::parse("{" + kServerInfo + "}"));
    std::vector<std::string> names;
    for (const auto& t : list["tools"]) names.push_back(t["name"]);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The same tools as a 2025-11-25 session sees, field for field.
    auto legacy = lines(serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n")
                            .out);
    ASSERT_EQ(legacy.size(), 2u);
    // This second run makes no paid call, so the balance checked below still reflects the single
    // sum.
    EXPECT_EQ(list["tools"], legacy[1]["result"]["tools"]);

    // Both sides are dumped from parsed JSON, so key order cannot matter, but 2 and 2.0 still
    // differ, which comparing the values would let pass. The 98 sats left come from the daily
    // budget of 100 in force here, less the 2 just spent.
    EXPECT_EQ(by[2].dump(),
              Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"_meta":{"com.kavrel/api_sats_today":2,)"
                          R"("com.kavrel/charged_sats":2,"com.kavrel/client":")" + localIdentityName() +
                          R"(","com.kavrel/daily_budget_left_sats":98,)" + kServerInfo +
                          R"(},"content":[{"text":"{\"sum\":5}","type":"text"}],"isError":false,)"
                          R"("resultType":"complete","structuredContent":{"sum":5}}})")
                  .dump());
    EXPECT_EQ(balance(), 98);
    // The journal books the call under the client the request names.
    EXPECT_NE(journal().find(R"("mcp_client":"agent-one")"), std::string::npos) << journal();

    // With a tool filter the list is this server's own: private.
    auto filtered = answer(request(1, "tools/list", {{"_meta", meta()}}), {{"KAVREL_MCP_TOOLS", "kavrel_sum"}});
    EXPECT_EQ(filtered["result"]["cacheScope"], "private");
    ASSERT_EQ(filtered["result"]["tools"].size(), 1u);
}

// The trace context rides in the same _meta as the revision's own keys.
TEST_F(MCPStateless, ACallsTraceContextGoesWithItsPaidRequest) {
    const std::string traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    Json traced = meta();
    traced["traceparent"] = traceparent;
    traced["baggage"] = "userId=alice";
    Json malformed = meta();
    // The same ids in uppercase hex, which the trace context format does not allow.
    malformed["traceparent"] = "00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01";
    auto r = serve(request(1, "tools/call", callParams("kavrel_sum", {{"a", 1}, {"b", 1}}, traced)) +
                   request(2, "tools/call", callParams("kavrel_sum", {{"a", 2}, {"b", 2}}, malformed)));
    ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
    std::vector<Json> paid;
    for (const auto& q : sandbox.requests())
        if (q.value("path", "") == "/api/sum") paid.push_back(q);
    // Both calls are paid for: a malformed traceparent costs the call its header, not its
    // execution.
    ASSERT_EQ(paid.size(), 2u);
    EXPECT_EQ(recordedHeader(paid[0], "traceparent"), traceparent);
    EXPECT_EQ(recordedHeader(paid[0], "baggage"), "userId=alice");
    EXPECT_FALSE(recordedHeader(paid[1], "traceparent"));
}

TEST_F(MCPStateless, RequestsTheRevisionRefusesReachNothing) {
    struct Case {
        std::string name;
        std::string line;
        std::string want;
    };
    Json noCaps = meta();
    // Removes the key altogether, unlike the {} arguments below, which send it as null.
    noCaps.erase("io.modelcontextprotocol/clientCapabilities");
    const std::string supported = R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])";
    // Each request breaks one rule on purpose, but those passing {} to meta also carry null
    // capabilities, so their expected error shows that the version is judged first. Naming
    // 2026-07-28 in _meta is what makes ping and initialize unknown methods; a handshake session
    // has both.
    const Case cases[] = {
        {"unsupported version", request(1, "tools/call", callParams("kavrel_sum", {{"a", 1}}, meta("a", {}, "2099-01-01"))),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01","supported":)" +
             supported + "}}}"},
        {"a handshake version is not a stateless one",
         request(1, "tools/list", {{"_meta", meta("a", {}, "2025-11-25")}}),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2025-11-25","supported":)" +
             supported + "}}}"},
        {"no client capabilities", request(1, "tools/call", callParams("kavrel_sum", {{"a", 1}}, noCaps)),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid request metadata: io.modelcontextprotocol/clientCapabilities must be an object"}})"},
        {"a method this server has not", request(1, "resources/list", {{"_meta", meta()}}),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
        {"ping, which the revision has not", request(1, "ping", {{"_meta", meta()}}),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
        {"initialize, which the revision has not",
         request(1, "initialize", {{"protocolVersion", "2025-11-25"}, {"_meta", meta()}}),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
        {"no name", request(1, "tools/call", {{"_meta", meta()}}),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid tools/call parameters"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.line).out, c.want + "\n");
    }
    // The sandbox adds up over all the runs above, so one check after the loop covers every case.
    EXPECT_EQ(paidRequests(), 0);
    EXPECT_EQ(balance(), 100);
}

// Above KAVREL_MCP_CONFIRM_ABOVE_SATS a stateless call is answered
// input_required; each retry below runs in a process of its own, on the state
// directory the question was asked from.
class MCPStatelessApproval : public MCPStateless {
protected:
    std::map<std::string, std::string> confirm(std::map<std::string, std::string> extra = {}) {
        // A sum costs 2 sats, which is above 1, so each call made through this map needs approval.
        // Any threshold already in extra is overwritten.
        extra["KAVREL_MCP_CONFIRM_ABOVE_SATS"] = "1";
        return extra;
    }
    // The first round: the question and its state.
    Json ask(Json arguments, const std::string& client = "agent-one", std::map<std::string, std::string> extra = {}) {
        return answer(request(1, "tools/call", callParams("kavrel_sum", arguments, meta(client, kCanAsk))),
                      confirm(std::move(extra)))["result"];
    }
    Json retry(Json arguments, const std::string& state, Json response, const std::string& client = "agent-one",
               std::map<std::string, std::string> extra = {}) {
        // A retry is a complete tools/call again, with the same arguments and client, plus the
        // state and the answer. The answer sits under the key the question had in inputRequests.
        Json params = callParams("kavrel_sum", arguments, meta(client, kCanAsk));
        params["requestState"] = state;
        // A null response leaves inputResponses out entirely, which is how a retry without an
        // answer is made.
        if (!response.is_null()) params["inputResponses"] = {{"kavrel_approval", response}};
        return answer(request(2, "tools/call", params), confirm(std::move(extra)))["result"];
    }
    static std::string errorText(const Json& result) {
        // A result that is no error is returned whole, so a failed comparison prints what the
        // server really sent.
        return result.value("isError", false) ? result["content"][0]["text"].get<std::string>() : result.dump();
    }
    // Accepting is not enough by itself: approve must be true as well, as the "unticked" case
    // below shows.
    const Json yes = {{"action", "accept"}, {"content", {{"approve", true}}}};
};

TEST_F(MCPStatelessApproval, TheQuestionReservesNothingAndTheYesGoesOn) {
    Json asked = ask({{"a", 2}, {"b", 3}});
    EXPECT_EQ(asked["resultType"], "input_required");
    const Json& question = asked["inputRequests"]["kavrel_approval"];
    EXPECT_EQ(question["method"], "elicitation/create");
    EXPECT_EQ(question["params"]["mode"], "form");
    EXPECT_EQ(question["params"]["requestedSchema"]["required"], Json::array({"approve"}));
    EXPECT_NE(question["params"]["message"].get<std::string>().find("Pay 2 sats for sum (kavrel_sum)?"),
              std::string::npos);
    // Fatal, because the retry below converts this value to a string and would throw on any other
    // type.
    ASSERT_TRUE(asked["requestState"].is_string());
    // count() looks without touching the object, whereas [] on a missing key would insert it.
    EXPECT_EQ(asked.count("ttlMs"), 0u);
    // Nothing reserved, sent or journaled; the key is private to the user.
    EXPECT_EQ(paidRequests(), 0);
    EXPECT_FALSE(exists(stateDir() + "/usage.json"));
    EXPECT_EQ(journal(), "");
    // The question alone already creates the signing key, although no ledger exists yet. The
    // retry, in another process, needs that same key to recognise the state.
    EXPECT_EQ(fileMode(stateDir() + "/signing.key"), 0600);

    Json done = retry({{"a", 2}, {"b", 3}}, asked["requestState"], yes);
    EXPECT_EQ(done["resultType"], "complete");
    EXPECT_EQ(done["structuredContent"], Json::parse(R"({"sum":5})"));
    EXPECT_EQ(done["_meta"]["com.kavrel/charged_sats"], 2);
    EXPECT_EQ(paidRequests(), 1);
    EXPECT_EQ(balance(), 98);

    // A retry that brings no answer is asked again.
    Json again = retry({{"a", 2}, {"b", 3}}, asked["requestState"], nullptr);
    EXPECT_EQ(again["resultType"], "input_required");
    EXPECT_EQ(paidRequests(), 1);
}

TEST_F(MCPStatelessApproval, AnythingButAGenuineYesForThisCallIsRefused) {
    const Json args = {{"a", 2}, {"b", 3}};
    const std::string state = ask(args)["requestState"];
    std::string altered = state;
    // Replaces one character by a different one whatever it was: '0' becomes '1' and anything else
    // becomes '0'.
    altered[3] = altered[3] == '0' ? '1' : '0';
    const std::string otherClientState = ask(args, "agent-two")["requestState"];
    // Only the asking run has the one-second time-out; the retry runs with the usual one and is
    // still refused, so the expiry is settled when the question is asked.
    const std::string shortLived = ask(args, "agent-one", {{"KAVREL_TIMEOUT_SECONDS", "1"}})["requestState"];

    // A state from another state directory was signed under another key.
    TempDir elsewhere;
    const std::string foreign =
        answer(request(1, "tools/call", callParams("kavrel_sum", args, meta("agent-one", kCanAsk))),
               confirm({{"KAVREL_STATE_DIR", elsewhere.file("state")}}))["result"]["requestState"];
    // Waits well past that one second, while the states asked for under the usual time-out stay
    // valid for the other cases.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    // Only a state that fails its checks gets this prefix; a person's no or cancel is reported
    // without it.
    const std::string asking = "asking to approve paying 2 sats for sum failed: ";
    struct Case {
        std::string name;
        Json arguments;
        std::string state;
        Json response;
        std::string client;
        std::string want;
    };
    // Each case departs from the accepted combination of args, state, yes and agent-one in one
    // respect, so the message can only come from that. Keep it so when adding a case.
    const Case cases[] = {
        {"declined", args, state, {{"action", "decline"}}, "agent-one", "paying 2 sats for sum was declined"},
        {"unticked", args, state, {{"action", "accept"}, {"content", {{"approve", false}}}}, "agent-one",
         "paying 2 sats for sum was declined"},
        {"cancelled", args, state, {{"action", "cancel"}}, "agent-one", "paying 2 sats for sum was cancelled"},
        {"forged", args, "00ff.1234", yes, "agent-one", asking + "the approval state is not genuine"},
        {"altered", args, altered, yes, "agent-one", asking + "the approval state is not genuine"},
        {"signed elsewhere", args, foreign, yes, "agent-one", asking + "the approval state is not genuine"},
        {"other arguments", {{"a", 20}, {"b", 30}}, state, yes, "agent-one",
         asking + "the approval state was made for another call"},
        {"another client's", args, otherClientState, yes, "agent-one",
         asking + "the approval state was made for another client"},
        {"expired", args, shortLived, yes, "agent-one", asking + "the approval state has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json got = retry(c.arguments, c.state, c.response, c.client);
        // A refusal is a finished tool result marked as an error, not another question, so the
        // host is not led into asking again.
        EXPECT_EQ(got["resultType"], "complete");
        EXPECT_EQ(errorText(got), c.want);
        EXPECT_EQ(got["_meta"]["com.kavrel/charged_sats"], 0);
    }
    EXPECT_EQ(paidRequests(), 0);
    EXPECT_EQ(balance(), 100);
    // None of the questions or refused retries reserved anything, not even for a moment that would
    // have left a ledger file behind.
    EXPECT_FALSE(exists(stateDir() + "/usage.json"));
}

TEST_F(MCPStatelessApproval, AHostThatCannotAskIsToldWhichCapabilityIsMissing) {
    // The default meta() declares an empty capabilities object, which is valid metadata but offers
    // no way to ask. The reply is therefore a protocol error, not a tool result.
    auto got = serve(request(1, "tools/call", callParams("kavrel_sum", {{"a", 1}, {"b", 1}})), confirm()).out;
    // The second literal needs its own delimiter x because the message contains a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    EXPECT_EQ(got, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32021,"message":"paying 2 sats for sum needs a person's approval )"
                   R"x((above KAVREL_MCP_CONFIRM_ABOVE_SATS=1), but this request did not declare the elicitation capability (form)",)x"
                   R"("data":{"requiredCapabilities":{"elicitation":{"form":{}}}}}})" "\n");
    EXPECT_EQ(paidRequests(), 0);
}

}  // namespace
