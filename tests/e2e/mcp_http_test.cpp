// `kavrel mcp serve --listen` as a team runs it: the real program on 127.0.0.1,
// spoken to over real sockets, against kavrel-sandbox (and a PostgreSQL ledger
// of the test's own), checking what each client gets, what the sandbox
// received, what the ledger holds and what the log says.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/database_ledger.h"
#include "mcp_server.h"
#include "postgres.h"
#include "sandbox.h"
#include "support.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::connectLoopback;
using testing_support::runKavrel;
using testing_support::sandboxEnv;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::toolCall;
using testing_support::writeFileText;
using Env = std::map<std::string, std::string>;

namespace {

const std::string kSession = "http-e2e-session-token";
const std::string kAlice = "alice-token-0123456789abcdef";
const std::string kBob = "bob-token-fedcba9876543210xyz";
// printf %s "$kBob" | sha256sum
const std::string kBobSha256 = "01ee3ff845ec83a89aeafde75e0fe1971a415037f1259f1fcb7ed0fcf1e7bc2f";

// ---- a tiny HTTP client over a raw socket ----


bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Everything until the peer closes (or the receive time-out).
std::string readToEnd(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;                            // de-chunked
};

Reply parseReply(const std::string& raw) {
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        pos = eol + 2;
    }
    std::string rest = raw.substr(end + 4);
    if (r.headers["transfer-encoding"] == "chunked") {
        size_t p = 0;
        for (;;) {
            size_t eol = rest.find("\r\n", p);
            if (eol == std::string::npos) break;
            size_t len = std::stoul(rest.substr(p, eol - p), nullptr, 16);
            if (len == 0) break;
            r.body += rest.substr(eol + 2, len);
            p = eol + 2 + len + 2;
        }
    } else {
        r.body = rest;
    }
    return r;
}

// One request on a fresh connection ("Connection: close"), the reply read to the end.
Reply exchange(int port, const std::string& method, const std::vector<std::string>& headers,
               const std::string& body = "", const std::string& target = "/mcp") {
    int fd = connectLoopback(port);
    if (fd < 0) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    sendAll(fd, req);
    Reply r = parseReply(readToEnd(fd));
    ::close(fd);
    return r;
}

const std::vector<std::string> kJSONHeaders = {"Content-Type: application/json",
                                               "Accept: application/json, text/event-stream"};

std::vector<std::string> withHeaders(std::vector<std::string> more) {
    std::vector<std::string> h = kJSONHeaders;
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

// The JSON-RPC messages of a reply: the body, or each "data:" line of a stream.
std::vector<Json> messages(const Reply& r) {
    std::vector<Json> out;
    if (r.headers.count("content-type") && r.headers.at("content-type") == "text/event-stream") {
        size_t p = 0;
        while ((p = r.body.find("data: ", p)) != std::string::npos) {
            size_t eol = r.body.find('\n', p);
            out.push_back(Json::parse(r.body.substr(p + 6, eol - p - 6)));
            p = eol;
        }
    } else if (!r.body.empty()) {
        out.push_back(Json::parse(r.body));
    }
    return out;
}

// VmRSS of a process, in KiB.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// ---- the server under test ----

// `kavrel mcp serve --listen` in the background (support's MCPServer, its log
// in a file); SIGKILLed and reaped on destruction when still running.
class Server : public testing_support::MCPServer {
public:
    using MCPServer::MCPServer;
    pid_t pid() { return child().pid(); }
    void signal(int sig) { child().signal(sig); }
    // The exit status, or 128 + signal.
    int wait() { return child().wait(); }
};

class MCPHttp : public testing_support::SharedSandbox {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        SharedSandbox::SetUpTestSuite();
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SharedSandbox::SetUp());
        sb().seedSession(kSession, 100000);
        writeFileText(home_.file("tokens"),
                      "# the team's agents\nalice " + kAlice + "\nbob sha256:" + kBobSha256 + "\n",
                      0600);
    }
    Env env(const Env& extra = {}) {
        return sandboxEnv(sb(), home_, kSession,
                          {{"KAVREL_TOKEN_FILE", home_.file("token")},
                           {"KAVREL_DAILY_BUDGET_SATS", "1000"},
                           {"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("tokens")}},
                          extra);
    }
    // Requests the sandbox saw on a tool path.
    int toolRequests(const std::string& path) {
        int n = 0;
        for (const auto& r : sb().requests()) n += r["path"] == path;
        return n;
    }
    Json usage() { return Json::parse(runKavrel({"usage"}, env()).out); }

    TempDir home_;
};

// ---- who may call ----

TEST_F(MCPHttp, OnlyListedClientsFromAllowedOriginsReachTheService) {
    Server server(env({{"KAVREL_MCP_HTTP_ORIGINS", "https://agents.example.com, http://localhost:3000"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        int status;
        std::string challenge;  // WWW-Authenticate, for 401
        std::string client;     // in the log line, for 200
    };
    const Case cases[] = {
        {"no token", {}, 401, R"(Bearer realm="kavrel")", ""},
        {"wrong token", {"Authorization: Bearer not-a-listed-token-000"}, 401,
         R"(Bearer realm="kavrel", error="invalid_token")", ""},
        {"token in another scheme", {"Authorization: Basic " + kAlice}, 401,
         R"(Bearer realm="kavrel", error="invalid_token")", ""},
        {"alice's token with a letter changed", {"Authorization: Bearer " + kAlice.substr(0, kAlice.size() - 1) + "g"},
         401, R"(Bearer realm="kavrel", error="invalid_token")", ""},
        {"alice", {"Authorization: Bearer " + kAlice}, 200, "", "alice"},
        {"bob, listed by hash", {"authorization: bearer " + kBob}, 200, "", "bob"},
        {"foreign origin", {"Authorization: Bearer " + kAlice, "Origin: https://evil.example"}, 403, "", ""},
        {"foreign origin without a token", {"Origin: http://127.0.0.1.evil.example"}, 403, "", ""},
        {"null origin", {"Authorization: Bearer " + kAlice, "Origin: null"}, 403, "", ""},
        {"configured origin", {"Authorization: Bearer " + kBob, "Origin: https://agents.example.com"}, 200, "", "bob"},
        {"second configured origin", {"Authorization: Bearer " + kBob, "Origin: http://localhost:3000"}, 200, "", "bob"},
        {"own origin", {"Authorization: Bearer " + kAlice, own}, 200, "", "alice"},
    };
    int paid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = withHeaders(c.headers);
        headers.push_back("MCP-Protocol-Version: 2025-06-18");
        Reply r = exchange(server.port(), "POST", headers, toolCall(1, "kavrel_echo", R"({"n":1})"));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(r.headers["www-authenticate"], c.challenge);
        }
        if (c.status == 200) {
            ++paid;
            auto msgs = messages(r);
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0]["result"]["structuredContent"], Json({{"n", 1}}));
            EXPECT_EQ(msgs[0]["result"]["_meta"]["com.kavrel/charged_sats"], 1);
            server.waitFor("client=" + c.client + " outcome=");
            EXPECT_NE(server.log().find("tool=kavrel_echo ms="), std::string::npos);
        }
        // Nothing is fetched, reserved or sent for a refused request.
        EXPECT_EQ(toolRequests("/api/echo"), paid);
        EXPECT_EQ(usage()["api_sats"], paid);
    }
    // Without the version header a request speaks 2025-03-26: no structured
    // content, no receipt.
    Reply old = exchange(server.port(), "POST", withHeaders({"Authorization: Bearer " + kAlice}),
                         toolCall(2, "kavrel_echo", R"({"n":2})"));
    ASSERT_EQ(old.status, 200);
    auto oldMsgs = messages(old);
    ASSERT_EQ(oldMsgs.size(), 1u);
    EXPECT_EQ(oldMsgs[0]["result"]["content"][0]["text"], R"({"n":2})");
    EXPECT_FALSE(oldMsgs[0]["result"].contains("structuredContent"));
    EXPECT_FALSE(oldMsgs[0]["result"].contains("_meta"));
    std::string log = server.log();
    EXPECT_EQ(log.find(kAlice), std::string::npos) << "a token reached the log";
    EXPECT_EQ(log.find(kBob), std::string::npos) << "a token reached the log";
    EXPECT_NE(log.find("kavrel mcp http: POST 401 rpc=- tool=- ms="), std::string::npos) << log;
    EXPECT_NE(log.find("kavrel mcp http: POST 403 rpc=- tool=- ms="), std::string::npos) << log;
    EXPECT_NE(log.find("kavrel mcp http: POST 200 rpc=tools/call tool=kavrel_echo ms="), std::string::npos) << log;
}

TEST_F(MCPHttp, RefusesToStartUnsafelyInOneLine) {
    writeFileText(home_.file("open-tokens"), "alice " + kAlice + "\n", 0644);
    writeFileText(home_.file("bad-tokens"), "alice short\n", 0600);
    ASSERT_EQ(::mkfifo(home_.file("fifo-tokens").c_str(), 0600), 0);
    struct Case {
        std::string name;
        Env extra;
        std::string listen;
        std::string err;
    };
    const Case cases[] = {
        {"tokens file others can read", {{"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("open-tokens")}}, "127.0.0.1:0",
         "kavrel: KAVREL_MCP_HTTP_TOKENS_FILE " + home_.file("open-tokens") +
             " must be private to its owner (chmod 600)\n"},
        {"missing tokens file", {{"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("none")}}, "127.0.0.1:0",
         "kavrel: KAVREL_MCP_HTTP_TOKENS_FILE: open " + home_.file("none") + ": No such file or directory\n"},
        {"a FIFO for a tokens file", {{"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("fifo-tokens")}}, "127.0.0.1:0",
         "kavrel: KAVREL_MCP_HTTP_TOKENS_FILE " + home_.file("fifo-tokens") + " is not a regular file\n"},
        {"short token", {{"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("bad-tokens")}}, "127.0.0.1:0",
         "kavrel: KAVREL_MCP_HTTP_TOKENS_FILE " + home_.file("bad-tokens") +
             " line 1: a token is at least 16 visible ASCII characters\n"},
        {"every interface without authentication", {{"KAVREL_MCP_HTTP_TOKENS_FILE", ""}}, "0.0.0.0:0",
         "kavrel: refusing to listen on 0.0.0.0:0 without client authentication: set "
         "KAVREL_MCP_HTTP_TOKENS_FILE or KAVREL_MCP_OAUTH_ISSUER\n"},
        {"an issuer over cleartext elsewhere",
         {{"KAVREL_MCP_OAUTH_ISSUER", "http://issuer.example"}, {"KAVREL_MCP_PUBLIC_URL", "https://mcp.example/mcp"}},
         "127.0.0.1:0", "kavrel: KAVREL_MCP_OAUTH_ISSUER must be an https URL (http only on loopback)\n"},
        {"an issuer without the public URL", {{"KAVREL_MCP_OAUTH_ISSUER", "https://issuer.example"}}, "127.0.0.1:0",
         "kavrel: KAVREL_MCP_OAUTH_ISSUER needs KAVREL_MCP_PUBLIC_URL (the URL hosts use, such as "
         "https://mcp.example.com/mcp)\n"},
        {"a public URL with a query",
         {{"KAVREL_MCP_OAUTH_ISSUER", "https://issuer.example"}, {"KAVREL_MCP_PUBLIC_URL", "https://mcp.example/mcp?x"}},
         "127.0.0.1:0",
         "kavrel: KAVREL_MCP_PUBLIC_URL must be an https URL (http only on loopback) without a query\n"},
        {"a scope OAuth cannot write",
         {{"KAVREL_MCP_OAUTH_ISSUER", "https://issuer.example"}, {"KAVREL_MCP_PUBLIC_URL", "https://mcp.example/mcp"},
          {"KAVREL_MCP_OAUTH_SCOPES", "kavrel say\"hi"}},
         "127.0.0.1:0", "kavrel: KAVREL_MCP_OAUTH_SCOPES holds say\"hi, which is not an OAuth scope\n"},
        {"a host name", {}, "example.com:80",
         "kavrel: invalid listen host \"example.com\": an IP address or localhost\n"},
        {"no port", {}, "127.0.0.1", "kavrel: invalid listen address \"127.0.0.1\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runKavrel({"mcp", "serve", "--listen", c.listen}, env(c.extra));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// ---- the transport ----

TEST_F(MCPHttp, AnswersAsTheTransportSpecifies) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string auth = "Authorization: Bearer " + kAlice;
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        std::string name;
        std::string method;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string contentType;  // of the reply; empty: no body
        std::string target = "/mcp";
    };
    const Case cases[] = {
        {"initialize", "POST", withHeaders({auth}), init, 200, "application/json"},
        {"a known version", "POST", withHeaders({auth, "MCP-Protocol-Version: 2025-06-18"}), init, 200,
         "application/json"},
        {"a tool call streams", "POST", withHeaders({auth}), toolCall(2, "kavrel_usage"), 200, "text/event-stream"},
        {"a tool call for a JSON-only client", "POST",
         {auth, "Content-Type: application/json", "Accept: application/json"}, toolCall(3, "kavrel_usage"), 200,
         "application/json"},
        {"a notification", "POST", withHeaders({auth}), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         202, ""},
        {"a response from the client", "POST", withHeaders({auth}), R"({"jsonrpc":"2.0","id":9,"result":{}})", 202,
         ""},
        {"a batch in 2025-03-26", "POST", withHeaders({auth}),
         R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])", 200,
         "application/json"},
        {"a batch in 2025-06-18", "POST", withHeaders({auth, "MCP-Protocol-Version: 2025-06-18"}),
         R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, "application/json"},
        {"malformed JSON", "POST", withHeaders({auth}), R"({"jsonrpc":"2.0","id":1,)", 400, "application/json"},
        {"not a message", "POST", withHeaders({auth}), R"({"hello":1})", 400, "application/json"},
        {"an id but no method", "POST", withHeaders({auth}), R"({"jsonrpc":"2.0","id":7})", 400, "application/json"},
        {"a batch holding a number", "POST", withHeaders({auth}), R"([{"jsonrpc":"2.0","id":1,"method":"ping"},2])",
         400, "application/json"},
        {"another content type", "POST", {auth, "Content-Type: text/plain"}, init, 415, "application/json"},
        {"an unacceptable Accept", "POST", {auth, "Content-Type: application/json", "Accept: text/html"}, init, 406,
         "application/json"},
        {"GET: no server stream", "GET", {auth, "Accept: text/event-stream"}, "", 405, "application/json"},
        {"DELETE: a session holds nothing to end", "DELETE", {auth, "Mcp-Session-Id: abc"}, "", 405,
         "application/json"},
        {"a session id this server never made", "POST", withHeaders({auth, "Mcp-Session-Id: abc"}), ping, 404,
         "application/json"},
        {"PUT", "PUT", withHeaders({auth}), init, 405, "application/json"},
        {"another path", "POST", withHeaders({auth}), init, 404, "application/json", "/other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = exchange(server.port(), c.method, c.headers, c.body, c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.contentType.empty()) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.headers["content-type"], c.contentType);
        }
        if (c.status == 405) {
            EXPECT_EQ(r.headers["allow"], "POST");
        }
        // An error before the request was read as one: its id is not known, and
        // JSON-RPC has such an error carry "id": null.
        if (c.status >= 400) {
            Json body = Json::parse(r.body);
            EXPECT_TRUE(body.contains("id") && body["id"].is_null()) << r.body;
        }
    }
    // The answers themselves.
    Reply init25 = exchange(server.port(), "POST", withHeaders({auth}), init);
    EXPECT_EQ(Json::parse(init25.body)["result"]["protocolVersion"], "2025-11-25");
    // The session id records what initialize agreed; a later request naming it is
    // served in that version without a version header.
    const std::string sessionID = init25.headers["mcp-session-id"];
    EXPECT_TRUE(std::regex_match(sessionID, std::regex("[0-9a-f]{32}\\.20251125\\.n\\.[0-9a-f]{32}"))) << sessionID;
    Reply listed = exchange(server.port(), "POST", {auth, "Content-Type: application/json",
                                                    "Accept: application/json", "Mcp-Session-Id: " + sessionID},
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_EQ(listed.status, 200);
    EXPECT_TRUE(Json::parse(listed.body)["result"]["tools"][0].contains("title")) << "not served as 2025-11-25";
    // The list goes out from the bytes kept for its form, in parts: whole, and counted whole.
    EXPECT_EQ(listed.headers["content-length"], std::to_string(listed.body.size()));
    EXPECT_TRUE(listed.body.starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)")) << listed.body.substr(0, 80);
    EXPECT_TRUE(listed.body.ends_with("]}}")) << listed.body.substr(listed.body.size() - 20);
    Reply batch = exchange(server.port(), "POST", withHeaders({auth}),
                           R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":"b","method":"ping"}])");
    EXPECT_EQ(Json::parse(batch.body), Json::parse(R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":"b","result":{}}])"));
    Reply bad = exchange(server.port(), "POST", withHeaders({auth}), "{nope");
    EXPECT_EQ(bad.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
    Reply invalid = exchange(server.port(), "POST", withHeaders({auth}), R"({"jsonrpc":"2.0","id":7})");
    EXPECT_EQ(invalid.body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: not a JSON-RPC message"}})");
    EXPECT_EQ(toolRequests("/api/echo"), 0);
}

// A host's trace context in a tool call's _meta goes with the paid request,
// over HTTP as over standard input; a malformed one is not sent.
TEST_F(MCPHttp, TraceContextInMetaReachesThePaidRequest) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    auto traced = [&](int id, const std::string& meta) {
        Reply r = exchange(server.port(), "POST", withHeaders({"Authorization: Bearer " + kAlice}),
                           R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                               R"(,"method":"tools/call","params":{"name":"kavrel_echo","arguments":{"n":1},"_meta":)" +
                               meta + "}}");
        EXPECT_EQ(r.status, 200) << r.body;
        for (const auto& req : sb().requests()) {
            if (req["path"] == "/api/echo") return req;
        }
        ADD_FAILURE() << "no paid request";
        return Json();
    };
    Json sent = traced(1, R"({"traceparent":")" + traceparent + R"(","tracestate":"congo=t61rcWkgMzE","baggage":"a=1"})");
    EXPECT_EQ(testing_support::recordedHeader(sent, "traceparent"), traceparent);
    EXPECT_EQ(testing_support::recordedHeader(sent, "tracestate"), "congo=t61rcWkgMzE");
    EXPECT_EQ(testing_support::recordedHeader(sent, "baggage"), "a=1");
    sb().reset();
    sb().seedSession(kSession, 100000);
    Json dropped = traced(2, R"({"traceparent":"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01","tracestate":"congo=t61rcWkgMzE"})");
    EXPECT_FALSE(dropped["headers"].contains("traceparent")) << dropped.dump();
    EXPECT_FALSE(dropped["headers"].contains("tracestate")) << dropped.dump();
}

// ---- hostile clients ----

TEST_F(MCPHttp, HostileClientsAreCutOffAndOthersStillServed) {
    Server server(env({{"KAVREL_MCP_HTTP_IDLE_TIMEOUT_SECONDS", "2"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    const std::string auth = "Authorization: Bearer " + kAlice;
    auto served = [&] {
        Reply r = exchange(port, "POST", withHeaders({auth}), toolCall(1, "kavrel_usage"));
        return r.status == 200 && messages(r).size() == 1;
    };
    ASSERT_TRUE(served());
    const long rssBefore = rssKiB(server.pid());

    // A 1 GiB body, announced: 413 before it is read; the client could not push
    // much more than the sockets' buffers.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "Content-Length: 1 GiB" : "chunked, 1 GiB");
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nContent-Type: application/json\r\n";
        head += announced ? "Content-Length: 1073741824\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
        ASSERT_TRUE(sendAll(fd, head));
        std::atomic<size_t> sent{0};
        std::thread pusher([&] {
            std::string piece(1 << 20, ' ');
            if (!announced) piece = "100000\r\n" + piece + "\r\n";
            for (int i = 0; i < 1024; ++i) {
                if (!sendAll(fd, piece)) return;
                sent += piece.size();
            }
        });
        std::string raw = readToEnd(fd);
        ::shutdown(fd, SHUT_RDWR);
        pusher.join();
        ::close(fd);
        EXPECT_EQ(parseReply(raw).status, 413) << raw.substr(0, 200);
        EXPECT_LT(sent.load(), size_t(128) << 20);
    }

    // A head past 64 KiB.
    Reply big = exchange(port, "POST", withHeaders({auth, "X-Filler: " + std::string(70 << 10, 'a')}), "{}");
    EXPECT_EQ(big.status, 431);

    // A slow client: half a head, then nothing; and one that trickles a byte a
    // second. Both are dropped after the time-out (2 s here).
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "silent");
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        sendAll(fd, "POST /mcp HTTP/1.1\r\nHost: x\r\n");
        auto start = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - start < 60s) {
            if (trickle && !sendAll(fd, "X")) closed = true;
            pollfd p{fd, POLLIN, 0};
            if (!closed && ::poll(&p, 1, 1000) > 0) {
                char c;
                ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
                closed = n == 0 || (n < 0 && errno != EAGAIN);
            }
        }
        EXPECT_TRUE(closed);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "dropped before its time-out";
        ::close(fd);
    }

    // Nothing paid by any of it.
    EXPECT_TRUE(served());
    EXPECT_EQ(sb().requests().size(), 0u);
    EXPECT_EQ(usage()["api_sats"], 0);
    std::string log = server.log();
    EXPECT_NE(log.find(" 413 rpc=-"), std::string::npos) << log;
    EXPECT_NE(log.find(" 431 rpc=-"), std::string::npos) << log;
    // Far below the 1 GiB offered; the sanitizers' quarantine keeps freed blocks a while.
    const long boundKiB = KAVREL_SANITIZED ? 512L << 10 : 64L << 10;
    EXPECT_LT(rssKiB(server.pid()) - rssBefore, boundKiB) << "KiB after a 1 GiB body";
}

TEST_F(MCPHttp, ThousandsOfIdleConnectionsCostLittleAndBlockNoOne) {
    Server server(env({{"KAVREL_MCP_HTTP_IDLE_TIMEOUT_SECONDS", "10"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    auto served = [&] {
        Reply r = exchange(port, "POST", withHeaders({"Authorization: Bearer " + kAlice}), toolCall(1, "kavrel_usage"));
        return r.status == 200 && messages(r).size() == 1;
    };
    ASSERT_TRUE(served());
    const long rssBefore = rssKiB(server.pid());
    constexpr int kIdle = 4000;
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = connectLoopback(port);
        if (fd < 0) break;
        // The first byte of a head, so the server has read from every one.
        sendAll(fd, "P");
        idle.push_back(fd);
    }
    ASSERT_EQ(idle.size(), size_t(kIdle));
    EXPECT_TRUE(served());
    const long rssIdle = rssKiB(server.pid());
    // An instrumented server keeps shadow memory beside each connection's own.
    const long perConnectionKiB = KAVREL_SANITIZED ? 32 : 16;
    EXPECT_LT(rssIdle - rssBefore, kIdle * perConnectionKiB) << "KiB for " << kIdle << " idle connections";
    std::printf("[ figures ] %d idle connections: server RSS %ld KiB -> %ld KiB\n", kIdle, rssBefore, rssIdle);
    // Each is dropped after the time-out.
    int closedCount = 0;
    for (int fd : idle) {
        char c;
        closedCount += ::recv(fd, &c, 1, 0) == 0;
        ::close(fd);
    }
    EXPECT_EQ(closedCount, kIdle);
    EXPECT_TRUE(served());
    EXPECT_EQ(sb().requests().size(), 0u);
}

TEST_F(MCPHttp, ConnectionsPastTheLimitGet503) {
    Server server(env({{"KAVREL_MCP_HTTP_MAX_CONNECTIONS", "8"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(connectLoopback(server.port()));
    for (int fd : held) sendAll(fd, "P");
    // Connections are taken in order: the ninth is past the limit.
    Reply r = exchange(server.port(), "POST", withHeaders({"Authorization: Bearer " + kAlice}), toolCall(1, "kavrel_usage"));
    EXPECT_EQ(r.status, 503);
    for (int fd : held) ::close(fd);
    // Freed places are taken again.
    bool servedAgain = false;
    for (int i = 0; i < 100 && !servedAgain; ++i) {
        servedAgain = exchange(server.port(), "POST", withHeaders({"Authorization: Bearer " + kAlice}),
                               toolCall(1, "kavrel_usage"))
                          .status == 200;
        if (!servedAgain) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(servedAgain);
}

// ---- the event loop never waits ----

// A POST sent on a connection of its own; the reply is read later from the descriptor.
int sendPost(int port, const std::vector<std::string>& headers, const std::string& body) {
    int fd = connectLoopback(port);
    if (fd < 0) return -1;
    std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sendAll(fd, req);
    return fd;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST_F(MCPHttp, NothingThatWaitsOnTheServiceHoldsUpOtherRequests) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    const auto headers = withHeaders({"Authorization: Bearer " + kAlice});
    // The catalog takes 4 s: a tool list waits on it.
    sb().route({{"method", "GET"}, {"path", "/v1/catalog"}, {"delay_ms", 4000}, {"body", {{"endpoints", Json::array()}}}});
    int list = sendPost(port, headers, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_GE(list, 0);
    auto catalogRequests = [&] { return toolRequests("/v1/catalog"); };
    for (int i = 0; i < 300 && catalogRequests() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(catalogRequests(), 1);

    // While it waits, what needs no service is answered on other connections:
    // a tools/list without an id (no answer is due, so nothing is done), ping
    // and initialize; the list is still waiting after all of them.
    const auto start = std::chrono::steady_clock::now();
    struct Case {
        std::string name, body;
        int status;
    };
    const Case cases[] = {
        {"a tools/list notification", R"({"jsonrpc":"2.0","method":"tools/list"})", 202},
        {"a tools/list with the id null", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", 202},
        {"ping", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", 200},
        {"initialize", R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", 200},
        {"an unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(port, "POST", headers, c.body).status, c.status);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(readable(list)) << "the tool list was answered before the requests sent after it";
    EXPECT_LT(took, 2s) << "requests that need no service waited on it";
    EXPECT_EQ(catalogRequests(), 1) << "a tools/list without an id fetched the catalog";
    Reply listed = parseReply(readToEnd(list));
    ::close(list);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(catalogRequests(), 1);
}

TEST_F(MCPHttp, AFullQueueIsAnsweredBusyAsOverStandardInput) {
    // One worker: one slow call runs, 256 wait, the rest of a batch of 260 are
    // refused at once, each with the error of a full queue over standard input.
    Server server(env({{"KAVREL_MCP_CONCURRENCY", "1"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    sb().route({{"method", "POST"}, {"path", "/api/echo"}, {"delay_ms", 5000}, {"body", {{"slow", true}}}});
    constexpr int kCalls = 260;
    std::string batch = "[";
    for (int id = 1; id <= kCalls; ++id) batch += (id > 1 ? "," : "") + toolCall(id, "kavrel_echo");
    batch += "]";
    int fd = sendPost(server.port(), withHeaders({"Authorization: Bearer " + kAlice}), batch);
    ASSERT_GE(fd, 0);
    // The refusals come on the stream at once, long before the slow call ends.
    std::string raw;
    const std::string kBusy = R"("error":{"code":-32000,"message":"server busy: too many tool calls waiting"})";
    auto refusals = [&] {
        int n = 0;
        for (size_t p = raw.find(kBusy); p != std::string::npos; p = raw.find(kBusy, p + 1)) ++n;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (refusals() < 3 && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 100};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    // The queue is full when the 257th call arrives, or the 258th when the
    // worker took the first in time: the last three are refused either way.
    std::set<int> refused;
    std::regex event("data: (\\{[^\\n]*\\})\\n");
    for (auto it = std::sregex_iterator(raw.begin(), raw.end(), event); it != std::sregex_iterator(); ++it) {
        Json m = Json::parse((*it)[1].str());
        ASSERT_TRUE(m.contains("error")) << m.dump();
        EXPECT_EQ(m["error"], Json::parse(R"({"code":-32000,"message":"server busy: too many tool calls waiting"})"));
        refused.insert(m["id"].get<int>());
    }
    EXPECT_GE(refused.size(), 3u) << raw;
    EXPECT_LE(refused.size(), 4u) << raw;
    for (int id : refused) EXPECT_GE(id, kCalls - 3);
    // Going away stops the rest: only the call that had started was sent.
    ::close(fd);
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(toolRequests("/api/echo"), 1);
}

// ---- session ids ----

TEST_F(MCPHttp, OnlySessionIdsThisServerMadeForThatClientAreServed) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string alice = "Authorization: Bearer " + kAlice, bob = "Authorization: Bearer " + kBob;
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    Reply init = exchange(server.port(), "POST", withHeaders({alice}),
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    const std::string id = init.headers["mcp-session-id"];
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}\\.20250618\\.n\\.[0-9a-f]{32}"))) << id;
    auto with = [](std::string from, std::string_view was, std::string_view now) {
        return from.replace(from.find(was), was.size(), now);
    };
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    struct Case {
        std::string name, auth, session;
        int status;
    };
    const Case cases[] = {
        {"as it was made", alice, id, 200},
        {"the shape of an older id, unsigned", alice, id.substr(0, 32) + ".20250618.n", 404},
        {"a made-up tag", alice, id.substr(0, id.size() - 32) + std::string(32, '0'), 404},
        {"the tag of another id", alice, "0123456789abcdef0123456789abcdef" + id.substr(32), 404},
        {"the form flag turned on", alice, with(id, ".n.", ".e."), 404},
        {"another version", alice, with(id, ".20250618.", ".20251125."), 404},
        {"in capitals", alice, upper(id), 404},
        {"sent by another client", bob, id, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = exchange(server.port(), "POST", withHeaders({c.auth, "Mcp-Session-Id: " + c.session}), ping);
        EXPECT_EQ(r.status, c.status) << c.session;
        if (c.status == 404) {
            EXPECT_EQ(Json::parse(r.body)["error"],
                      Json::parse(R"({"code":-32001,"message":"unknown session: initialize anew"})"));
        }
    }
    // Another instance given the same tokens file serves the session; one given
    // another file does not.
    Server same(env());
    ASSERT_GT(same.port(), 0) << same.log();
    EXPECT_EQ(exchange(same.port(), "POST", withHeaders({alice, "Mcp-Session-Id: " + id}), ping).status, 200);
    writeFileText(home_.file("other-tokens"), "alice " + kAlice + "\n", 0600);
    Server other(env({{"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("other-tokens")}}));
    ASSERT_GT(other.port(), 0) << other.log();
    EXPECT_EQ(exchange(other.port(), "POST", withHeaders({alice, "Mcp-Session-Id: " + id}), ping).status, 404);
}

// ---- cancellation and shutdown ----

// A tool call on a connection of its own, answered as a stream; read when done.
class PendingCall {
public:
    PendingCall(int port, const std::string& token, int id, const std::string& tool) {
        fd_ = connectLoopback(port);
        std::string body = toolCall(id, tool, R"({"n":)" + std::to_string(id) + "}");
        sendAll(fd_, "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
                         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                         "MCP-Protocol-Version: 2025-06-18\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    ~PendingCall() {
        if (fd_ >= 0) ::close(fd_);
    }
    Reply reply() { return parseReply(readToEnd(fd_)); }
    void drop() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

TEST_F(MCPHttp, CancellationReachesOnlyTheSameClientsRequests) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    // Every echo takes 3 s: four of them fill the workers, later calls wait.
    sb().route({{"method", "POST"}, {"path", "/api/echo"}, {"delay_ms", 3000}, {"body", {{"slow", true}}}});
    std::vector<std::unique_ptr<PendingCall>> running;
    for (int id = 1; id <= 4; ++id) running.push_back(std::make_unique<PendingCall>(port, kAlice, id, "kavrel_echo"));
    for (int i = 0; i < 300 && toolRequests("/api/echo") < 4; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(toolRequests("/api/echo"), 4);

    PendingCall alice5(port, kAlice, 5, "kavrel_echo");
    PendingCall bob5(port, kBob, 5, "kavrel_echo");
    PendingCall alice6(port, kAlice, 6, "kavrel_echo");
    // Alice's 6 is dropped with its connection; Bob cancels his 5, and only his,
    // again and again until his stream ends (a cancellation that arrives before
    // the request is a no-op; the queue holds it for seconds).
    alice6.drop();
    std::atomic<bool> bobDone{false};
    std::thread canceller([&] {
        const std::string cancel5 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})";
        while (!bobDone) {
            EXPECT_EQ(exchange(port, "POST", withHeaders({"Authorization: Bearer " + kBob}), cancel5).status, 202);
            std::this_thread::sleep_for(100ms);
        }
    });
    auto bobAnswers = messages(bob5.reply());
    bobDone = true;
    canceller.join();
    auto aliceAnswers = messages(alice5.reply());
    ASSERT_EQ(aliceAnswers.size(), 1u);
    EXPECT_EQ(aliceAnswers[0]["id"], 5);
    EXPECT_EQ(aliceAnswers[0]["result"]["structuredContent"], Json({{"slow", true}}));
    EXPECT_TRUE(bobAnswers.empty()) << "a cancelled request gets no answer";
    for (auto& c : running) EXPECT_EQ(messages(c->reply()).size(), 1u);
    // Bob's 5 and Alice's 6 never started: nothing sent, nothing booked.
    EXPECT_EQ(toolRequests("/api/echo"), 5);
    EXPECT_EQ(usage()["api_sats"], 5);
    EXPECT_EQ(usage()["successful_calls"], 5);
}

// A person's answer reaches only the request of the identity and session it
// was asked for: Bob's yes to the question put to Alice, sent in no session or
// in Alice's, approves nothing; Alice's no ends her call unpaid.
TEST_F(MCPHttp, ApprovalsReachOnlyTheSameIdentitysRequests) {
    Server server(env({{"KAVREL_MCP_CONFIRM_ABOVE_SATS", "0"}}));
    ASSERT_GT(server.port(), 0) << server.log();
    const int port = server.port();
    const std::vector<std::string> v = {"MCP-Protocol-Version: 2025-11-25"};
    auto as = [&](const std::string& token, const std::string& session = "") {
        std::vector<std::string> h = withHeaders({"Authorization: Bearer " + token, v[0]});
        if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
        return h;
    };
    Reply init = exchange(port, "POST", as(kAlice),
                          R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                          R"("capabilities":{"elicitation":{}},"clientInfo":{"name":"alice-host","version":"1"}}})");
    const std::string session = init.headers["mcp-session-id"];
    ASSERT_FALSE(session.empty()) << init.body;

    // Alice's call, its stream read as it comes until the question is put.
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string body = toolCall(1, "kavrel_echo");
    std::string req = "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& h : as(kAlice, session)) req += h + "\r\n";
    ASSERT_TRUE(sendAll(fd, req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string raw;
    std::smatch asked;
    const std::regex question(R"re("id":(\d+),"method":"elicitation/create")re");
    char buf[4096];
    for (ssize_t n; !std::regex_search(raw, asked, question) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<size_t>(n));
    ASSERT_FALSE(asked.empty()) << raw;
    auto answer = [&](const std::string& action) {
        return R"({"jsonrpc":"2.0","id":)" + asked[1].str() + R"(,"result":{"action":")" + action +
               R"(","content":{"approve":true}}})";
    };
    EXPECT_EQ(exchange(port, "POST", as(kBob), answer("accept")).status, 202);
    EXPECT_EQ(exchange(port, "POST", as(kBob, session), answer("accept")).status, 404);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(toolRequests("/api/echo"), 0) << "another identity's yes was taken";
    EXPECT_EQ(exchange(port, "POST", as(kAlice, session), answer("decline")).status, 202);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_NE(raw.find("paying 1 sats for echo was declined"), std::string::npos) << raw;
    EXPECT_EQ(toolRequests("/api/echo"), 0);
    EXPECT_EQ(usage()["api_sats"], 0);
}

TEST_F(MCPHttp, SigtermLetsRunningCallsFinishThenExitsZero) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    sb().route({{"method", "POST"}, {"path", "/api/echo"}, {"delay_ms", 2000}, {"body", {{"slow", true}}}});
    PendingCall call(server.port(), kAlice, 1, "kavrel_echo");
    for (int i = 0; i < 300 && toolRequests("/api/echo") < 1; ++i) std::this_thread::sleep_for(50ms);
    server.signal(SIGTERM);
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        int fd = connectLoopback(server.port());
        refused = fd < 0;
        if (fd >= 0) ::close(fd);
        else break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused) << "still accepting after SIGTERM";
    auto answers = messages(call.reply());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"]["isError"], false);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.log().find("kavrel MCP HTTP stopped\n"), std::string::npos) << server.log();
    EXPECT_EQ(usage()["successful_calls"], 1);
}

// ---- two instances, one PostgreSQL ledger ----

TEST_F(MCPHttp, TwoInstancesOnOneDatabaseLedgerNeverOverspend) {
    testing_support::PostgresServer db({.durable = false, .trustedUsers = {"team"}});
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.createUser("team", "team-pw", "kavrel"));
    for (std::string_view table : {state::kLedgerTableSQL, state::kToolUsageTableSQL, state::kClientUsageTableSQL,
                                   state::kPauseTableSQL,
                                   state::kCallsTableSQL, state::kCallsIndexSQL, state::kPolicyTableSQL,
                                   state::kPolicyChangesTableSQL})
        ASSERT_TRUE(db.query(std::string(table), {}, "kavrel").has_value());
    ASSERT_TRUE(db.query("GRANT SELECT ON kavrel_policy, kavrel_policy_changes TO team", {}, "kavrel").has_value());
    ASSERT_TRUE(db.query("GRANT SELECT, INSERT, UPDATE ON kavrel_usage, kavrel_tool_usage, kavrel_client_usage, kavrel_calls TO team", {},
                         "kavrel")
                    .has_value());
    ASSERT_TRUE(db.query("GRANT SELECT, INSERT, UPDATE, DELETE ON kavrel_pause TO team", {}, "kavrel").has_value());
    constexpr int kBudget = 100, kClients = 64, kCallsEach = 4;
    // 32 calls at a time in each: their bookings meet in shared batches.
    Env shared = env({{"KAVREL_LEDGER_URL", db.url("team", "team-pw")},
                      {"KAVREL_DAILY_BUDGET_SATS", std::to_string(kBudget)},
                      {"KAVREL_MCP_CONCURRENCY", "32"}});
    Env second = shared;
    second["KAVREL_STATE_DIR"] = home_.file("state-b");  // another machine
    Server a(shared), b(second);
    ASSERT_GT(a.port(), 0) << a.log();
    ASSERT_GT(b.port(), 0) << b.log();

    std::atomic<int> ok{0}, refused{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kCallsEach; ++i) {
                int port = (c + i) % 2 ? a.port() : b.port();
                const std::string& token = c % 2 ? kAlice : kBob;
                Reply r = exchange(port, "POST", withHeaders({"Authorization: Bearer " + token}),
                                   toolCall(i, "kavrel_echo", R"({"c":1})"));
                auto msgs = r.status == 200 ? messages(r) : std::vector<Json>{};
                if (msgs.size() != 1) {
                    ++other;
                } else if (msgs[0]["result"]["isError"] == false) {
                    ++ok;
                } else if (msgs[0]["result"]["content"][0]["text"].get<std::string>().starts_with(
                               "daily API budget would be exceeded")) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kBudget);
    EXPECT_EQ(refused.load(), kClients * kCallsEach - kBudget);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(toolRequests("/api/echo"), kBudget);
    auto rows = db.query("SELECT api_sats, successful_calls FROM kavrel_usage", {}, "kavrel");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{std::to_string(kBudget), std::to_string(kBudget)}));
    // The journal names each call's client by its name in the tokens file.
    auto callers = db.query("SELECT mcp_client, count(*) FROM kavrel_calls GROUP BY mcp_client ORDER BY mcp_client",
                            {}, "kavrel");
    ASSERT_TRUE(callers.has_value());
    EXPECT_EQ(*callers, (std::vector<std::vector<std::string>>{
                            {"alice", std::to_string(kClients * kCallsEach / 2)},
                            {"bob", std::to_string(kClients * kCallsEach / 2)}}));
}

// ---- identities with budgets of their own ----

// Four identities, 64 clients, two instances on one ledger: each identity gets
// exactly its own budget (a glob's identities each their own), no more is sent
// or booked, and every call is journaled and answered under its identity.
class IdentityBudgets : public MCPHttp {
protected:
    struct Who {
        std::string name, token;
        int budget;
    };
    const std::vector<Who> who_ = {{"alice", "alice-budget-token-000001", 20},
                                   {"bob", "bob-budget-token-0000002", 30},
                                   {"carol", "carol-budget-token-00003", 25},  // "*"
                                   {"ci-bot", "ci-bot-budget-token-0004", 15}};  // "ci-*"
    static constexpr int kClients = 64, kCallsEach = 4;

    Env teamEnv(Env extra = {}) {
        std::string tokens;
        for (const Who& w : who_) tokens += w.name + " " + w.token + "\n";
        writeFileText(home_.file("team-tokens"), tokens, 0600);
        extra["KAVREL_MCP_HTTP_TOKENS_FILE"] = home_.file("team-tokens");
        extra["KAVREL_CLIENT_BUDGETS"] = "alice=20, bob=30, ci-*=15, *=25";
        return env(extra);
    }
    int total() const {
        int t = 0;
        for (const Who& w : who_) t += w.budget;
        return t;
    }

    // Every client calls kavrel_echo (1 sat) kCallsEach times, on both
    // instances in turn; returns the successes by identity, after checking
    // that each other answer is its identity's refusal.
    std::map<std::string, int> run(int portA, int portB) {
        std::mutex mu;
        std::map<std::string, int> ok;
        std::atomic<int> other{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                const Who& w = who_[c % who_.size()];
                const std::string refusal = "daily budget of client " + w.name + " would be exceeded: " +
                                            std::to_string(w.budget) + " + 1 > " + std::to_string(w.budget) + " sats";
                for (int i = 0; i < kCallsEach; ++i) {
                    Reply r = exchange((c + i) % 2 ? portA : portB, "POST",
                                       withHeaders({"Authorization: Bearer " + w.token, "MCP-Protocol-Version: 2025-06-18"}),
                                       toolCall(i, "kavrel_echo", R"({"c":1})"));
                    auto msgs = r.status == 200 ? messages(r) : std::vector<Json>{};
                    const Json* result = msgs.size() == 1 ? &msgs[0]["result"] : nullptr;
                    if (result == nullptr || (*result)["_meta"]["com.kavrel/client"] != w.name) {
                        ++other;
                        continue;
                    }
                    if ((*result)["isError"] == false) {
                        std::lock_guard lock(mu);
                        ++ok[w.name];
                    } else if ((*result)["content"][0]["text"] != refusal) {
                        ADD_FAILURE() << (*result)["content"][0]["text"];
                        ++other;
                    }
                }
            });
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(other.load(), 0);
        return ok;
    }
    std::map<std::string, int> budgets() const {
        std::map<std::string, int> out;
        for (const Who& w : who_) out[w.name] = w.budget;
        return out;
    }
};

TEST_F(IdentityBudgets, TwoInstancesOnOneDatabaseLedgerGiveEachIdentityItsBudget) {
    testing_support::PostgresServer db({.durable = false, .trustedUsers = {"team"}});
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.createUser("team", "team-pw", "kavrel"));
    Env shared = teamEnv({{"KAVREL_LEDGER_URL", db.url("team", "team-pw")}});
    Env second = shared;
    second["KAVREL_STATE_DIR"] = home_.file("state-b");  // another machine
    Server a(shared), b(second);
    ASSERT_GT(a.port(), 0) << a.log();
    ASSERT_GT(b.port(), 0) << b.log();

    EXPECT_EQ(run(a.port(), b.port()), budgets());
    EXPECT_EQ(toolRequests("/api/echo"), total());
    using Rows = std::vector<std::vector<std::string>>;
    auto counters = db.query("SELECT client, api_sats FROM kavrel_client_usage ORDER BY client", {}, "kavrel");
    ASSERT_TRUE(counters.has_value());
    EXPECT_EQ(*counters, (Rows{{"alice", "20"}, {"bob", "30"}, {"carol", "25"}, {"ci-bot", "15"}}));
    auto day = db.query("SELECT api_sats, successful_calls FROM kavrel_usage", {}, "kavrel");
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(*day, (Rows{{std::to_string(total()), std::to_string(total())}}));
    const std::string each = std::to_string(kClients * kCallsEach / 4);
    auto journal = db.query("SELECT client, client_id, mcp_client, count(*), count(*) FILTER (WHERE outcome = 'succeeded'),"
                            " count(*) FILTER (WHERE outcome = 'refused_budget') FROM kavrel_calls"
                            " GROUP BY 1, 2, 3 ORDER BY 1",
                            {}, "kavrel");
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(*journal, (Rows{{"alice", "", "alice", each, "20", std::to_string(64 - 20)},
                              {"bob", "", "bob", each, "30", std::to_string(64 - 30)},
                              {"carol", "", "carol", each, "25", std::to_string(64 - 25)},
                              {"ci-bot", "", "ci-bot", each, "15", std::to_string(64 - 15)}}));
    // The log line names the identity.
    EXPECT_NE(a.log().find(" client=ci-bot outcome=ok\n"), std::string::npos) << a.log();
}

TEST_F(IdentityBudgets, TwoInstancesOnOneFileLedgerGiveEachIdentityItsBudget) {
    Env e = teamEnv();
    Server a(e), b(e);
    ASSERT_GT(a.port(), 0) << a.log();
    ASSERT_GT(b.port(), 0) << b.log();

    EXPECT_EQ(run(a.port(), b.port()), budgets());
    EXPECT_EQ(toolRequests("/api/echo"), total());
    Json ledger = Json::parse(testing_support::readFileText(home_.file("state") + "/usage.json"));
    EXPECT_EQ(ledger["client_sats"], (Json{{"alice", 20}, {"bob", 30}, {"carol", 25}, {"ci-bot", 15}}));
    EXPECT_EQ(ledger["api_sats"], total());
    EXPECT_EQ(ledger["successful_calls"], total());
    // One booked or refused line per call, under its identity.
    std::map<std::string, std::map<std::string, int>> outcomes;
    std::ifstream journal(home_.file("state") + "/" + "calls-" + testing_support::todayUTC().substr(0, 7) + ".jsonl");
    std::string line;
    while (std::getline(journal, line)) {
        Json j = Json::parse(line);
        if (j.contains("time")) ++outcomes[j["client"]][j["outcome"]];
    }
    for (const Who& w : who_) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(outcomes[w.name]["refused_budget"], kClients * kCallsEach / 4 - w.budget);
        EXPECT_EQ(outcomes[w.name]["uncertain"], w.budget);  // as booked, before settling
    }
    // A call of the command line is the local user's, with a budget of "*".
    testing_support::RunResult cli = runKavrel({"call", "echo", "--data", "{}"}, e);
    EXPECT_EQ(cli.status, 0) << cli.err;
    ledger = Json::parse(testing_support::readFileText(home_.file("state") + "/usage.json"));
    EXPECT_EQ(ledger["client_sats"][testing_support::localIdentityName()], 1);
}

// ---- the stateless revision (2026-07-28) ----

// params._meta of a stateless request.
Json statelessMeta(const std::string& client = "some-agent", Json capabilities = Json::object()) {
    return Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                {"io.modelcontextprotocol/clientInfo", {{"name", client}, {"version", "2.0"}}},
                {"io.modelcontextprotocol/clientCapabilities", capabilities}};
}

std::string statelessRequest(int id, const std::string& method, Json params) {
    params["_meta"] = params.value("_meta", statelessMeta());
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The headers a stateless request carries: its version, method and name.
std::vector<std::string> statelessHeaders(const std::string& method, const std::string& name = "",
                                          std::vector<std::string> more = {}) {
    std::vector<std::string> h = withHeaders({"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: " + method});
    if (!name.empty()) h.push_back("Mcp-Name: " + name);
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

TEST_F(MCPHttp, StatelessRequestsAreServedWithoutASession) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string auth = "Authorization: Bearer " + kAlice;

    // Discover: for a host that has not initialized, one of 2025-11-25, and a stateless one.
    const Json discovered = Json::parse(
        R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kavrel","version":"0.1.0"}},"cacheScope":"public",)"
        R"("capabilities":{"tools":{"listChanged":false}},)"
        R"("instructions":"Kavrel tools cost sats. Local per-call and daily budgets are enforced before each paid request.",)"
        R"("resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
        R"("ttlMs":3600000})");
    for (const auto& [headers, body] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {withHeaders({auth}), R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})"},
             {withHeaders({auth, "MCP-Protocol-Version: 2025-11-25"}), R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})"},
             {statelessHeaders("server/discover", "", {auth}), statelessRequest(1, "server/discover", Json::object())}}) {
        SCOPED_TRACE(body);
        Reply r = exchange(server.port(), "POST", headers, body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(Json::parse(r.body)["result"], discovered);
        EXPECT_EQ(r.headers.count("mcp-session-id"), 0u);
    }

    // A list and a paid call; an old session id is no concern of a stateless request.
    Reply listed = exchange(server.port(), "POST", statelessHeaders("tools/list", "", {auth, "Mcp-Session-Id: stale"}),
                            statelessRequest(2, "tools/list", Json::object()));
    ASSERT_EQ(listed.status, 200) << listed.body;
    Json list = Json::parse(listed.body)["result"];
    EXPECT_EQ(list["resultType"], "complete");
    EXPECT_EQ(list["cacheScope"], "public");
    EXPECT_EQ(list["ttlMs"], 60000);
    // Mcp-Name may come base64-encoded.
    Reply called = exchange(server.port(), "POST", statelessHeaders("tools/call", "=?base64?a2F2cmVsX3N1bQ==?=", {auth}),
                            statelessRequest(3, "tools/call", {{"name", "kavrel_sum"}, {"arguments", {{"a", 1}, {"b", 2}}}}));
    ASSERT_EQ(called.status, 200) << called.body;
    auto answers = messages(called);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back()["result"]["resultType"], "complete");
    EXPECT_EQ(answers.back()["result"]["structuredContent"], Json::parse(R"({"sum":3})"));
    EXPECT_EQ(called.headers.count("mcp-session-id"), 0u);
    // The journal books the client the tokens file names, not the name the request gives.
    auto journal = testing_support::readFileText(home_.file("state") + "/calls-" +
                                                 testing_support::todayUTC().substr(0, 7) + ".jsonl");
    EXPECT_NE(journal.find(R"("mcp_client":"alice")"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("some-agent"), std::string::npos) << journal;
    EXPECT_EQ(toolRequests("/api/sum"), 1);
}

TEST_F(MCPHttp, StatelessHeadersMustMatchTheBody) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string auth = "Authorization: Bearer " + kAlice;
    const std::string sum = statelessRequest(7, "tools/call", {{"name", "kavrel_sum"}, {"arguments", {{"a", 1}, {"b", 1}}}});
    Json oldVersion = statelessMeta();
    oldVersion["io.modelcontextprotocol/protocolVersion"] = "2099-01-01";
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        std::string body;
        int status;
        int64_t code;
        std::string message;
    };
    const Case cases[] = {
        {"another method in Mcp-Method", statelessHeaders("tools/list", "kavrel_sum", {auth}), sum, 400, -32020,
         "Header mismatch: Mcp-Method header value 'tools/list' does not match body value 'tools/call'"},
        {"another tool in Mcp-Name", statelessHeaders("tools/call", "kavrel_echo", {auth}), sum, 400, -32020,
         "Header mismatch: Mcp-Name header value 'kavrel_echo' does not match body value 'kavrel_sum'"},
        {"no Mcp-Name", statelessHeaders("tools/call", "", {auth}), sum, 400, -32020,
         "Header mismatch: the Mcp-Name header is missing"},
        {"no Mcp-Method", withHeaders({auth, "MCP-Protocol-Version: 2026-07-28", "Mcp-Name: kavrel_sum"}), sum, 400,
         -32020, "Header mismatch: the Mcp-Method header is missing"},
        {"another version in the header", withHeaders({auth, "MCP-Protocol-Version: 2025-11-25", "Mcp-Method: tools/call",
                                                       "Mcp-Name: kavrel_sum"}),
         sum, 400, -32020,
         "Header mismatch: MCP-Protocol-Version header value '2025-11-25' does not match body value '2026-07-28'"},
        {"a stateless header on a session request", withHeaders({auth, "MCP-Protocol-Version: 2026-07-28"}),
         toolCall(7, "kavrel_sum"), 400, -32602,
         "invalid request metadata: MCP-Protocol-Version is 2026-07-28 but params._meta has no "
         "io.modelcontextprotocol/protocolVersion"},
        {"an unsupported version", withHeaders({auth, "MCP-Protocol-Version: 2099-01-01", "Mcp-Method: tools/call"}),
         statelessRequest(7, "tools/list", {{"_meta", oldVersion}}), 400, -32022, "Unsupported protocol version"},
        {"an unsupported version on a session request", withHeaders({auth, "MCP-Protocol-Version: 2099-01-01"}),
         R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", 400, -32022,
         "Unsupported protocol version"},
        {"a method not here", statelessHeaders("prompts/list", "", {auth}), statelessRequest(7, "prompts/list", Json::object()),
         404, -32601, "method not found"},
        {"ping, which the revision has not", statelessHeaders("ping", "", {auth}),
         statelessRequest(7, "ping", Json::object()), 404, -32601, "method not found"},
        {"initialize, which the revision has not", statelessHeaders("initialize", "", {auth}),
         statelessRequest(7, "initialize", Json::object()), 404, -32601, "method not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = exchange(server.port(), "POST", c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        Json got = Json::parse(r.body);
        // The id is known from the body, so the refusal carries it.
        EXPECT_EQ(got["id"], 7) << r.body;
        EXPECT_EQ(r.headers.count("mcp-session-id"), 0u);
        EXPECT_EQ(got["error"]["code"], c.code) << r.body;
        EXPECT_EQ(got["error"]["message"], c.message);
        if (c.code == -32022) {
            EXPECT_EQ(got["error"]["data"]["supported"][0], "2026-07-28");
        }
    }
    EXPECT_EQ(toolRequests("/api/sum"), 0);
}

TEST_F(MCPHttp, ApprovalByRetryHoldsAcrossInstancesSharingTheStateDirectory) {
    Env e = env({{"KAVREL_MCP_CONFIRM_ABOVE_SATS", "1"}});
    Server first(e), second(e);
    ASSERT_GT(first.port(), 0) << first.log();
    ASSERT_GT(second.port(), 0) << second.log();
    const Json canAsk = {{"elicitation", Json::object()}};
    auto callOn = [&](int port, const std::string& token, Json extra, Json capabilities) {
        Json params = {{"name", "kavrel_sum"}, {"arguments", {{"a", 4}, {"b", 5}}}, {"_meta", statelessMeta("x", capabilities)}};
        params.update(extra);
        return exchange(port, "POST", statelessHeaders("tools/call", "kavrel_sum", {"Authorization: Bearer " + token}),
                        statelessRequest(1, "tools/call", params));
    };
    Reply asked = callOn(first.port(), kAlice, Json::object(), canAsk);
    auto question = messages(asked);
    ASSERT_FALSE(question.empty()) << asked.body;
    const Json result = question.back()["result"];
    ASSERT_EQ(result["resultType"], "input_required") << asked.body;
    EXPECT_EQ(toolRequests("/api/sum"), 0);

    const Json yes = {{"requestState", result["requestState"]},
                      {"inputResponses", {{"kavrel_approval", {{"action", "accept"}, {"content", {{"approve", true}}}}}}}};
    // Bob cannot spend on Alice's yes.
    auto bob = messages(callOn(second.port(), kBob, yes, canAsk));
    ASSERT_FALSE(bob.empty());
    EXPECT_EQ(bob.back()["result"]["content"][0]["text"],
              "asking to approve paying 2 sats for sum failed: the approval state was made for another client");
    EXPECT_EQ(toolRequests("/api/sum"), 0);
    // Alice's retry reaches the other instance, which goes on.
    auto done = messages(callOn(second.port(), kAlice, yes, canAsk));
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back()["result"]["structuredContent"], Json::parse(R"({"sum":9})"));
    EXPECT_EQ(toolRequests("/api/sum"), 1);

    // A host that declared no elicitation is told so, with 400: a stateless call
    // that asks for no progress is answered as one JSON object.
    Reply refused = exchange(first.port(), "POST", statelessHeaders("tools/call", "kavrel_sum", {"Authorization: Bearer " + kAlice}),
                             statelessRequest(2, "tools/call", {{"name", "kavrel_sum"}, {"arguments", {{"a", 1}}}}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.headers["content-type"], "application/json");
    EXPECT_EQ(Json::parse(refused.body)["error"]["code"], -32021) << refused.body;
    EXPECT_EQ(toolRequests("/api/sum"), 1);
}

TEST_F(MCPHttp, ApprovalByRetryHoldsAcrossMachinesSharingADatabaseLedger) {
    testing_support::PostgresServer db({.durable = false, .trustedUsers = {"team"}});
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.createUser("team", "team-pw", "kavrel"));
    for (std::string_view table : {state::kLedgerTableSQL, state::kToolUsageTableSQL, state::kClientUsageTableSQL,
                                   state::kPauseTableSQL,
                                   state::kCallsTableSQL, state::kCallsIndexSQL, state::kKeysTableSQL,
                                   state::kPolicyTableSQL, state::kPolicyChangesTableSQL})
        ASSERT_TRUE(db.query(std::string(table), {}, "kavrel").has_value());
    ASSERT_TRUE(db.query("GRANT SELECT ON kavrel_policy, kavrel_policy_changes TO team", {}, "kavrel").has_value());
    ASSERT_TRUE(db.query("GRANT SELECT, INSERT, UPDATE ON kavrel_usage, kavrel_tool_usage, kavrel_client_usage, kavrel_calls TO team", {},
                         "kavrel")
                    .has_value());
    ASSERT_TRUE(db.query("GRANT SELECT ON kavrel_pause TO team", {}, "kavrel").has_value());
    ASSERT_TRUE(db.query("GRANT SELECT, INSERT ON kavrel_keys TO team", {}, "kavrel").has_value());
    Env a = env({{"KAVREL_LEDGER_URL", db.url("team", "team-pw")}, {"KAVREL_MCP_CONFIRM_ABOVE_SATS", "1"}});
    Env b = a;
    b["KAVREL_STATE_DIR"] = home_.file("state-b");  // another machine
    Server first(a), second(b);
    ASSERT_GT(first.port(), 0) << first.log();
    ASSERT_GT(second.port(), 0) << second.log();
    auto callOn = [&](int port, Json extra) {
        Json params = {{"name", "kavrel_sum"}, {"arguments", {{"a", 4}, {"b", 5}}},
                       {"_meta", statelessMeta("x", {{"elicitation", Json::object()}})}};
        params.update(extra);
        return messages(exchange(port, "POST", statelessHeaders("tools/call", "kavrel_sum", {"Authorization: Bearer " + kAlice}),
                                 statelessRequest(1, "tools/call", params)));
    };
    auto asked = callOn(first.port(), Json::object());
    ASSERT_FALSE(asked.empty());
    ASSERT_EQ(asked.back()["result"]["resultType"], "input_required") << asked.back().dump();
    auto done = callOn(second.port(),
                       {{"requestState", asked.back()["result"]["requestState"]},
                        {"inputResponses", {{"kavrel_approval", {{"action", "accept"}, {"content", {{"approve", true}}}}}}}});
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back()["result"]["structuredContent"], Json::parse(R"({"sum":9})")) << done.back().dump();
    EXPECT_EQ(toolRequests("/api/sum"), 1);
    // The key is a row of the ledger, not a file of either machine.
    auto keys = db.query("SELECT name, length(key) FROM kavrel_keys", {}, "kavrel");
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, (std::vector<std::vector<std::string>>{{"signing", "64"}}));
    EXPECT_FALSE(std::filesystem::exists(home_.file("state") + "/signing.key"));
}

}  // namespace
