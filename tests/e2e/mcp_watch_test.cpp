// What an operator watches of `kavrel mcp serve --listen`: the real program on
// 127.0.0.1 against kavrel-sandbox, scraped by a real Prometheus, probed while
// its PostgreSQL ledger goes away and comes back, and its log read line by line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_server.h"
#include "postgres.h"
#include "sandbox.h"
#include "state/database_ledger.h"
#include "support.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::freePort;
using testing_support::httpExchange;
using testing_support::mcpCall;
using testing_support::mcpHeaders;
using testing_support::MCPServer;
using testing_support::Sandbox;
using testing_support::sandboxEnv;
using testing_support::TempDir;
using testing_support::toolCall;
using testing_support::writeFileText;
using Env = std::map<std::string, std::string>;
using Headers = std::vector<platform::HttpHeader>;

namespace {

const std::string kSession = "watch-e2e-session-token";
const std::string kAlice = "alice-token-0123456789abcdef";
const std::string kBob = "bob-token-fedcba9876543210xyz";

std::string urlEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Polls `probe` every 100 ms until it holds or `limit` passes.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!probe()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class MCPWatch : public testing_support::SharedSandbox {
public:
    using SharedSandbox::sb;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SharedSandbox::SetUp());
        sb().seedSession(kSession, 100000);
        writeFileText(home_.file("tokens"), "alice " + kAlice + "\nbob " + kBob + "\n", 0600);
    }
    Env env(const Env& extra = {}) {
        return sandboxEnv(sb(), home_, kSession,
                          {{"KAVREL_TOKEN_FILE", home_.file("token")},
                           {"KAVREL_DAILY_BUDGET_SATS", "1000"},
                           {"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("tokens")}},
                          extra);
    }
    // The journal's succeeded calls: sats by tool. A call's first line books it
    // (tool, price), its last says how it ended.
    std::map<std::string, int64_t> journalSpend() {
        struct call {
            std::string tool;
            int64_t price = 0;
            std::string outcome;
        };
        std::map<std::string, call> calls;
        for (const auto& f : std::filesystem::directory_iterator(home_.file("state"))) {
            const std::string name = f.path().filename();
            if (!name.starts_with("calls-")) continue;
            std::ifstream in(f.path());
            std::string line;
            while (std::getline(in, line)) {
                Json r = Json::parse(line);
                call& c = calls[r["call_id"]];
                if (r.contains("tool")) c = call{r["tool"], r["price_sats"], ""};
                c.outcome = r["outcome"];
            }
        }
        std::map<std::string, int64_t> out;
        for (const auto& [_, c] : calls) {
            if (c.outcome == "succeeded") out[c.tool] += c.price;
        }
        return out;
    }

    TempDir home_;
};

// ---- Prometheus scrapes it ----

class Prometheus {
public:
    // Scrapes every second: job "mcp" on /mcp's listener with `token`, job "own"
    // on the metrics listener without one.
    Prometheus(int mcpPort, const std::string& token, int ownPort) : port_(freePort()) {
        writeFileText(dir_.file("prometheus.yml"),
                      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n"
                      "  - job_name: mcp\n    authorization:\n      credentials: " + token +
                          "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(mcpPort) + "']\n"
                          "  - job_name: own\n    static_configs:\n      - targets: ['127.0.0.1:" +
                          std::to_string(ownPort) + "']\n",
                      0600);
        child_ = std::make_unique<Child>(ChildOptions{
            .argv = {"/usr/bin/prometheus", "--config.file=" + dir_.file("prometheus.yml"),
                     "--storage.tsdb.path=" + dir_.file("data"),
                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
            .env = testing_support::Environment{{"HOME", dir_.path()}},
            .in = testing_support::Stream::Null,
            .out = testing_support::Stream::Null,
            .err = testing_support::Stream::Null,
            .logFile = dir_.file("log"),
            .ownSession = true,
            .deathSignal = SIGKILL,
        });
    }
    bool started() const { return child_->started(); }
    std::string log() const { return testing_support::readFileText(dir_.file("log")); }
    // The instant vector of `query`: labels' values (of `by`) -> value; nothing
    // when the API did not answer with success.
    std::optional<std::map<std::string, double>> query(const std::string& q, const std::string& by) {
        auto r = httpExchange(port_, "GET", "/api/v1/query?query=" + urlEncode(q));
        if (r.status != 200) return std::nullopt;
        Json j = Json::parse(r.body, nullptr, false);
        if (!j.is_object() || j["status"] != "success") return std::nullopt;
        std::map<std::string, double> out;
        for (const auto& s : j["data"]["result"]) {
            std::string key = by.empty() ? "" : s["metric"].value(by, "");
            out[key] = std::stod(s["value"][1].get<std::string>());
        }
        return out;
    }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Child> child_;
};

TEST_F(MCPWatch, PrometheusScrapesTheSpendTheJournalHolds) {
    MCPServer server(env({{"KAVREL_MCP_METRICS_LISTEN", "127.0.0.1:0"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_GT(server.metricsPort(), 0) << server.log();

    // /metrics on /mcp's listener asks for the same credentials; its own listener none.
    EXPECT_EQ(httpExchange(server.port(), "GET", "/metrics").status, 401);
    auto scraped = httpExchange(server.port(), "GET", "/metrics", {{"Authorization", "Bearer " + kBob}});
    EXPECT_EQ(scraped.status, 200);
    EXPECT_EQ(scraped.headers.at("Content-Type").front(), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    EXPECT_TRUE(scraped.body.ends_with("# EOF\n"));
    auto text = httpExchange(server.metricsPort(), "GET", "/metrics", {{"Accept", "text/plain;version=0.0.4"}});
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.headers.at("Content-Type").front(), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(text.body.find("# EOF"), std::string::npos);
    EXPECT_EQ(httpExchange(server.metricsPort(), "GET", "/mcp").status, 404);

    struct Paid {
        std::string token, tool, args;
        int times;
    };
    const Paid paid[] = {
        {kAlice, "kavrel_echo", R"({"a":1})", 3},
        {kAlice, "kavrel_sum", R"({"a":1,"b":2})", 2},
        {kBob, "kavrel_dns_lookup", R"({"name":"example.com"})", 1},
        {kBob, "kavrel_word_count", R"({"text":"a b c"})", 2},
        {kBob, "kavrel_no_such_tool", "{}", 1},
    };
    int id = 0;
    for (const auto& p : paid) {
        for (int i = 0; i < p.times; ++i) ASSERT_EQ(mcpCall(server.port(), p.token, toolCall(++id, p.tool, p.args)).status, 200);
    }
    const auto journal = journalSpend();
    ASSERT_EQ(journal, (std::map<std::string, int64_t>{{"echo", 3}, {"sum", 4}, {"dns-lookup", 3}, {"word-count", 20}}));

    Prometheus prom(server.port(), kAlice, server.metricsPort());
    ASSERT_TRUE(prom.started());
    std::map<std::string, double> want;
    for (const auto& [tool, sats] : journal) want[tool] = static_cast<double>(sats);
    for (const std::string job : {"mcp", "own"}) {
        SCOPED_TRACE(job);
        std::optional<std::map<std::string, double>> got;
        EXPECT_TRUE(eventually(
            [&] {
                got = prom.query("sum by (tool) (kavrel_mcp_spent_sats_total{job=\"" + job + "\",tool!=\"\"})", "tool");
                return got && *got == want;
            },
            60s))
            << prom.log() << server.log();
    }
    auto calls = prom.query("sum by (outcome) (kavrel_mcp_tool_calls_total{job=\"own\",identity=\"bob\"})", "outcome");
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls, (std::map<std::string, double>{{"ok", 3}, {"unknown_tool", 1}}));
    auto left = prom.query("kavrel_ledger_budget_left_sats{job=\"own\"}", "");
    EXPECT_TRUE(eventually([&] {
        left = prom.query("kavrel_ledger_budget_left_sats{job=\"own\"}", "");
        return left && *left == std::map<std::string, double>{{"", 1000 - 30}};
    }, 30s)) << prom.log();
    // A fleet policy tighter than the environment is the budget in force.
    ASSERT_EQ(testing_support::runKavrel({"policy", "set", "daily_budget_sats", "500"}, env({})).status, 0);
    EXPECT_TRUE(eventually([&] {
        left = prom.query("kavrel_ledger_budget_left_sats{job=\"own\"}", "");
        return left && *left == std::map<std::string, double>{{"", 500 - 30}};
    }, 30s)) << prom.log();
    auto lists = prom.query("kavrel_mcp_request_duration_seconds_count{job=\"mcp\",method=\"tools/call\"}", "method");
    ASSERT_TRUE(lists);
    EXPECT_EQ(*lists, (std::map<std::string, double>{{"tools/call", 9}}));
}

// ---- readiness follows the ledger ----

TEST_F(MCPWatch, ReadyzTurnsNotReadyWhileTheLedgerDatabaseIsDown) {
    testing_support::PostgresServer db({.durable = false, .trustedUsers = {"team"}});
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.createUser("team", "team-pw", "kavrel"));
    for (std::string_view table : {state::kLedgerTableSQL, state::kToolUsageTableSQL, state::kPauseTableSQL,
                                   state::kCallsTableSQL, state::kCallsIndexSQL})
        ASSERT_TRUE(db.query(std::string(table), {}, "kavrel").has_value());
    ASSERT_TRUE(db.query("GRANT SELECT, INSERT, UPDATE ON kavrel_usage, kavrel_tool_usage, kavrel_calls TO team", {},
                         "kavrel")
                    .has_value());
    ASSERT_TRUE(db.query("GRANT SELECT, INSERT, UPDATE, DELETE ON kavrel_pause TO team", {}, "kavrel").has_value());
    MCPServer server(env({{"KAVREL_LEDGER_URL", db.url("team", "team-pw")}, {"KAVREL_TIMEOUT_SECONDS", "5"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    auto status = [&](const std::string& path) { return httpExchange(server.port(), "GET", path).status; };
    auto readyIs = [&](int want) { return eventually([&] { return status("/readyz") == want; }, 30s); };

    ASSERT_TRUE(readyIs(200)) << server.log();
    EXPECT_EQ(httpExchange(server.port(), "GET", "/readyz").body, "ok\n");
    ASSERT_EQ(mcpCall(server.port(), kAlice, toolCall(1, "kavrel_echo")).status, 200);

    db.stop();
    EXPECT_TRUE(readyIs(503)) << server.log();
    EXPECT_EQ(httpExchange(server.port(), "GET", "/readyz").body, "not ready\n");
    EXPECT_EQ(status("/healthz"), 200);
    // A call meanwhile is a tool error, and its line says so.
    auto lineOf = [&](int id) {
        const size_t before = server.lines().size();
        auto r = mcpCall(server.port(), kAlice, toolCall(id, "kavrel_echo"));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(eventually([&] { return server.lines().size() > before; }, 5s));
        auto lines = server.lines(before);
        return std::make_pair(r.body, lines.empty() ? std::string() : lines.back());
    };
    auto [answer, line] = lineOf(2);
    EXPECT_NE(answer.find(R"("isError":true)"), std::string::npos) << answer;
    EXPECT_TRUE(line.ends_with(" client=alice outcome=tool_error kind=ledger")) << line;

    ASSERT_TRUE(db.start());
    EXPECT_TRUE(readyIs(200)) << server.log();
    std::tie(answer, line) = lineOf(3);
    EXPECT_EQ(answer.find(R"("isError":true)"), std::string::npos) << answer;
    EXPECT_TRUE(line.ends_with(" client=alice outcome=ok")) << line;
}

// ---- settings ----

TEST_F(MCPWatch, RefusesBadWatchSettingsInOneLine) {
    struct Case {
        Env extra;
        std::string err;
    };
    const Case cases[] = {
        {{{"KAVREL_LOG_FORMAT", "xml"}}, "kavrel: KAVREL_LOG_FORMAT must be text or json\n"},
        {{{"KAVREL_MCP_METRICS", "maybe"}}, "kavrel: KAVREL_MCP_METRICS must be on or off\n"},
        {{{"KAVREL_MCP_METRICS_LISTEN", "9464"}, {"KAVREL_LOG_FORMAT", "JSON"}},
         "kavrel: KAVREL_LOG_FORMAT must be text or json\n"},
        {{{"KAVREL_MCP_METRICS_LISTEN", "nope"}}, "kavrel: KAVREL_MCP_METRICS_LISTEN: invalid listen address \"nope\"\n"},
        {{{"KAVREL_MCP_METRICS_LISTEN", "example.com:1"}},
         "kavrel: KAVREL_MCP_METRICS_LISTEN: listen example.com:1: invalid listen host \"example.com\": an IP "
         "address or localhost\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        auto r = testing_support::runKavrel({"mcp", "serve", "--listen", "127.0.0.1:0"}, env(c.extra));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(MCPWatch, MetricsOffCountsNothingAndServesNoMetrics) {
    MCPServer server(env({{"KAVREL_MCP_METRICS", "off"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(mcpCall(server.port(), kAlice, toolCall(1, "kavrel_echo")).status, 200);
    EXPECT_EQ(httpExchange(server.port(), "GET", "/metrics", {{"Authorization", "Bearer " + kAlice}}).status, 404);
    // The probes stay, without credentials; HEAD as GET without the body.
    auto health = httpExchange(server.port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(httpExchange(server.port(), "POST", "/healthz", {}, "").status, 405);
    EXPECT_TRUE(eventually([&] { return httpExchange(server.port(), "HEAD", "/readyz").status == 200; }, 30s));
    // The call is still logged with its outcome; the probes are not logged.
    const auto lines = server.lines();
    ASSERT_EQ(lines.size(), 3u) << server.log();
    EXPECT_TRUE(lines[1].ends_with(" client=alice outcome=ok")) << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex("kavrel mcp http: GET 404 rpc=- tool=- ms=[0-9.]+ client=- outcome=refused reason=not_found")))
        << lines[2];
}

// ---- every log line says what came of its request ----

// The lines of a run of requests, each checked in `format` (text or json).
void MCPWatchLogCases(MCPWatch& t, const std::string& format);

TEST_F(MCPWatch, EachLogLineSaysTheOutcomeInText) { MCPWatchLogCases(*this, "text"); }
TEST_F(MCPWatch, EachLogLineSaysTheOutcomeInJSON) { MCPWatchLogCases(*this, "json"); }

void MCPWatchLogCases(MCPWatch& t, const std::string& format) {
    struct Case {
        std::string name;
        std::string method, path;
        Headers headers;
        std::string body;
        // The line's fields.
        int status;
        std::string rpc, tool, client, outcome, key, value;  // key: kind, code or reason; none when empty
    };
    const std::string ok = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
    const Case cases[] = {
        {"a paid call", "POST", "/mcp", mcpHeaders(kAlice), toolCall(1, "kavrel_echo", R"({"a":1})"), 200,
         "tools/call", "kavrel_echo", "alice", "ok", "", ""},
        {"over the budget", "POST", "/mcp", mcpHeaders(kAlice), toolCall(2, "kavrel_dns_lookup", R"({"name":"x"})"),
         200, "tools/call", "kavrel_dns_lookup", "alice", "tool_error", "kind", "budget"},
        {"over the per-call limit", "POST", "/mcp", mcpHeaders(kBob), toolCall(3, "kavrel_word_count"), 200,
         "tools/call", "kavrel_word_count", "bob", "tool_error", "kind", "invalid"},
        {"an unknown tool", "POST", "/mcp", mcpHeaders(kBob), toolCall(4, "kavrel_nothing"), 200, "tools/call",
         "kavrel_nothing", "bob", "tool_error", "kind", "unknown_tool"},
        {"over the tool's cap", "POST", "/mcp", mcpHeaders(kBob), toolCall(41, "kavrel_sum", R"({"a":1,"b":2})"), 200,
         "tools/call", "kavrel_sum", "bob", "tool_error", "kind", "cap"},
        {"refused by the service", "POST", "/mcp", mcpHeaders(kBob), toolCall(42, "kavrel_time"), 200, "tools/call",
         "kavrel_time", "bob", "tool_error", "kind", "payment"},
        {"an answer lost on the way", "POST", "/mcp", mcpHeaders(kBob), toolCall(43, "kavrel_ping"), 200,
         "tools/call", "kavrel_ping", "bob", "tool_error", "kind", "uncertain"},
        {"a call without a name", "POST", "/mcp", mcpHeaders(kBob),
         R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}})", 200, "tools/call", "", "bob", "rpc_error",
         "code", "-32602"},
        {"an unknown method", "POST", "/mcp", mcpHeaders(kBob), R"({"jsonrpc":"2.0","id":6,"method":"nope/x"})", 200,
         "nope/x", "", "bob", "rpc_error", "code", "-32601"},
        {"a body that is not JSON", "POST", "/mcp", mcpHeaders(kBob), "{", 400, "", "", "bob", "rpc_error", "code",
         "-32700"},
        {"a notification", "POST", "/mcp", mcpHeaders(kBob), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         202, "notifications/initialized", "", "bob", "accepted", "", ""},
        {"ping", "POST", "/mcp", mcpHeaders(kBob), ok, 200, "ping", "", "bob", "ok", "", ""},
        {"no token", "POST", "/mcp", mcpHeaders(""), ok, 401, "", "", "", "refused", "reason", "missing_token"},
        {"a token not listed", "POST", "/mcp", mcpHeaders("not-a-listed-token-0000"), ok, 401, "", "", "",
         "refused", "reason", "unknown_token"},
        {"another scheme", "POST", "/mcp", {{"Authorization", "Basic " + kAlice}}, ok, 401, "", "", "", "refused",
         "reason", "not_bearer"},
        {"a foreign origin", "POST", "/mcp", {{"Authorization", "Bearer " + kAlice}, {"Origin", "https://evil.example"}},
         ok, 403, "", "", "", "refused", "reason", "origin"},
        {"GET /mcp", "GET", "/mcp", {{"Authorization", "Bearer " + kAlice}}, "", 405, "", "", "alice", "refused",
         "reason", "method"},
        {"another path", "GET", "/elsewhere", {}, "", 404, "", "", "", "refused", "reason", "not_found"},
    };
    {
        MCPWatch::sb().route(Json::array({
            {{"method", "GET"}, {"path", "/api/time"}, {"status", 402}, {"body", {{"error", "insufficient balance"}}}},
            {{"method", "GET"}, {"path", "/api/ping"}, {"drop", true}},
        }));
        MCPServer server(t.env({{"KAVREL_LOG_FORMAT", format},
                                {"KAVREL_DAILY_BUDGET_SATS", "3"},
                                {"KAVREL_MAX_CALL_SATS", "9"},
                                {"KAVREL_TOOL_BUDGETS", "sum=1"}}));
        ASSERT_GT(server.port(), 0) << server.log();
        size_t seen = server.lines().size();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::optional<std::string> body;
            if (c.method == "POST") body = c.body;
            auto r = httpExchange(server.port(), c.method, c.path, c.headers, body);
            EXPECT_EQ(r.status, c.status);
            ASSERT_TRUE(eventually([&] { return server.lines().size() > seen; }, 5s)) << server.log();
            const auto lines = server.lines(seen);
            ASSERT_EQ(lines.size(), 1u) << server.log();
            seen += 1;
            const std::string& line = lines[0];
            auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
            if (format == "text") {
                std::string want = "kavrel mcp http: " + c.method + " " + std::to_string(c.status) +
                                   " rpc=" + dash(c.rpc) + " tool=" + dash(c.tool) + " ms=[0-9]+\\.[0-9] client=" +
                                   dash(c.client) + " outcome=" + c.outcome;
                if (!c.key.empty()) want += " " + c.key + "=" + c.value;
                EXPECT_TRUE(std::regex_match(line, std::regex(want))) << line << "\nwant " << want;
            } else {
                Json j = Json::parse(line, nullptr, false);
                ASSERT_TRUE(j.is_object()) << line;
                EXPECT_EQ(j["http_method"], c.method);
                EXPECT_EQ(j["status"], c.status);
                EXPECT_EQ(j["rpc"], dash(c.rpc));
                EXPECT_EQ(j["tool"], dash(c.tool));
                EXPECT_TRUE(j["ms"].is_number());
                EXPECT_EQ(j["client"], dash(c.client));
                EXPECT_EQ(j["outcome"], c.outcome);
                size_t fields = 7;
                if (c.key == "code") {
                    EXPECT_EQ(j["code"], std::stoll(c.value));
                } else if (!c.key.empty()) {
                    EXPECT_EQ(j[c.key], c.value);
                }
                if (!c.key.empty()) ++fields;
                EXPECT_EQ(j.size(), fields) << line;
            }
        }
        const std::string log = server.log();
        for (const std::string& secret : {kAlice, kBob, kSession, std::string("Bearer"), std::string("Basic")})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        if (format == "json") {
            for (const auto& line : server.lines())
                EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << line;
        }
    }
}

}  // namespace
