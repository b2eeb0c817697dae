// `kavrel mcp serve` reloaded and restarted under load, as a service manager
// does it: SIGHUP with a new tokens file while sixteen clients call, and SIGTERM
// followed by a new start on a listening socket that systemd-socket-activate
// holds across the restarts. Every call is checked to have one answer, and the
// sandbox and the journal to hold exactly the calls that succeeded.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "mcp_server.h"
#include "postgres.h"
#include "sandbox.h"
#include "support.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::connectLoopback;
using testing_support::freePort;
using testing_support::readFileText;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::sandboxEnv;
using testing_support::TempDir;
using testing_support::toolCall;
using testing_support::writeFileText;
using Env = std::map<std::string, std::string>;

namespace {

const std::string kSession = "restart-e2e-session-token";
const std::string kAlice = "alice-token-0123456789abcdef";
const std::string kBob = "bob-token-fedcba9876543210xyz";
const std::string kCarol = "carol-token-00112233445566778899";
// What the server logs before its port once it listens.
const std::string kListening = "listening on http://127.0.0.1:";

// What one call over a fresh connection came to.
struct Outcome {
    bool connected = false;
    int status = 0;       // 0: no answer at all (reset, closed early)
    bool succeeded = false;  // a result that is no tool error
    std::string body;
};

// `pause` between connecting and sending stands for a client slow to speak (a
// proxy, a far host): its connection is accepted before its request comes.
Outcome callTool(int port, const std::string& token, int id, const std::string& extraHeaders = "",
                 std::chrono::milliseconds pause = 0ms) {
    Outcome out;
    int fd = connectLoopback(port);
    if (fd < 0) return out;
    out.connected = true;
    std::this_thread::sleep_for(pause);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string body = toolCall(id, "kavrel_echo", R"({"n":)" + std::to_string(id) + "}");
    std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                      "MCP-Protocol-Version: 2025-06-18\r\n" + extraHeaders +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string_view rest = req;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    std::string raw;
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (raw.size() < 12 || raw.find("\r\n\r\n") == std::string::npos) return out;
    out.status = std::stoi(raw.substr(9, 3));
    out.body = raw.substr(raw.find("\r\n\r\n") + 4);
    if (out.status == 200) {
        Json j = Json::parse(out.body, nullptr, false);
        out.succeeded = j.is_object() && j.contains("result") && j["result"]["isError"] == false;
    }
    return out;
}

class MCPRestart : public testing_support::SharedSandbox {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        SharedSandbox::SetUpTestSuite();
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SharedSandbox::SetUp());
        sb().seedSession(kSession, 1000000);
    }
    Env env() {
        return sandboxEnv(sb(), home_, kSession,
                          {{"KAVREL_TOKEN_FILE", home_.file("token")},
                           {"KAVREL_DAILY_BUDGET_SATS", "1000000"},
                           {"KAVREL_MCP_CONCURRENCY", "16"},
                           {"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("tokens")}});
    }
    // `kavrel mcp serve --listen 127.0.0.1:0` with `e`, its log in home/server.log.
    ChildOptions listenOptions(const Env& e) const {
        ChildOptions o;
        o.argv = {KAVREL_BINARY, "mcp", "serve", "--listen", "127.0.0.1:0"};
        o.env = e;
        o.in = testing_support::Stream::Null;
        o.out = testing_support::Stream::Null;
        o.logFile = home_.file("server.log");
        o.timeout = 300s;
        return o;
    }
    void writeTokens(const std::string& text) {
        // Written aside and renamed into place, as an editor or a deployment does.
        writeFileText(home_.file("tokens.new"), text, 0600);
        std::filesystem::rename(home_.file("tokens.new"), home_.file("tokens"));
    }
    int echoRequests() {
        int n = 0;
        for (const auto& r : sb().requests()) n += r["path"] == "/api/echo";
        return n;
    }
    // The journal's calls, as `kavrel usage` reads them: succeeded ones by client,
    // and how many had any other outcome.
    std::map<std::string, int> journalSucceeded(int* others) {
        auto report = runKavrel({"usage", "--format", "json"}, env());
        const Json calls = Json::parse(report.out)["calls"];
        std::map<std::string, int> out;
        *others = 0;
        for (const Json& c : calls) {
            if (c["outcome"] == "succeeded") ++out[c["mcp_client"].is_string() ? c["mcp_client"].get<std::string>() : ""];
            else ++*others;
        }
        return out;
    }

    TempDir home_;
};

// The log of a server, read as it comes.
class Log {
public:
    explicit Log(std::string path) : path_(std::move(path)) {}
    // The log once it holds `needle` `count` times (or the time is up).
    std::string waitFor(const std::string& needle, int count = 1, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string text;
        do {
            text = std::filesystem::exists(path_) ? readFileText(path_) : "";
            int seen = 0;
            for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++seen;
            if (seen >= count) return text;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return text;
    }

private:
    std::string path_;
};

TEST_F(MCPRestart, ReloadUnderLoadSwapsTheClientsWithoutLosingACall) {
    writeTokens("alice " + kAlice + "\nbob " + kBob + "\n");
    sb().route({{"method", "POST"}, {"path", "/api/echo"}, {"delay_ms", 20}, {"body", {{"ok", true}}}});
    Child server(listenOptions(env()));
    ASSERT_TRUE(server.started()) << server.error();
    Log log(home_.file("server.log"));
    const std::string first = log.waitFor("listening on");
    ASSERT_NE(first.find(kListening), std::string::npos) << first;
    const int port = std::stoi(first.substr(first.find(kListening) + kListening.size()));

    // Alice's session, begun before any reload, goes on after them.
    auto initialize = [&](const std::string& token) {
        int fd = connectLoopback(port);
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
        std::string req = "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string raw;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
        ::close(fd);
        auto at = raw.find("Mcp-Session-Id: ");
        return at == std::string::npos ? std::string() : raw.substr(at + 16, raw.find("\r\n", at) - at - 16);
    };
    const std::string aliceSession = initialize(kAlice);
    const std::string bobSession = initialize(kBob);
    ASSERT_FALSE(aliceSession.empty());

    // Sixteen clients: eight as Alice, who stays, eight as Bob, who is taken out.
    constexpr int kClients = 16;
    std::atomic<bool> stop{false};
    std::atomic<int> nextID{100};
    std::mutex mu;
    std::map<std::string, int> succeeded;  // by client
    std::vector<std::string> faults;
    int bobRefused = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const bool alice = c < kClients / 2;
            while (!stop) {
                Outcome r = callTool(port, alice ? kAlice : kBob, nextID++);
                std::lock_guard lock(mu);
                if (r.succeeded) {
                    ++succeeded[alice ? "alice" : "bob"];
                } else if (!alice && r.status == 401) {
                    ++bobRefused;
                    return;  // Bob is out: from here on each call would be refused
                } else {
                    faults.push_back(std::string(alice ? "alice" : "bob") + ": " + std::to_string(r.status) + " " +
                                     r.body);
                }
            }
        });
    }
    auto waitCalls = [&](int n) {
        for (int i = 0; i < 500 && echoRequests() < n; ++i) std::this_thread::sleep_for(20ms);
    };
    waitCalls(100);
    // Bob out, Carol in.
    writeTokens("alice " + kAlice + "\ncarol " + kCarol + "\n");
    server.signal(SIGHUP);
    std::string text = log.waitFor("kavrel MCP HTTP reloaded: 2 clients");
    ASSERT_NE(text.find("kavrel MCP HTTP reloaded: 2 clients\n"), std::string::npos) << text;
    EXPECT_TRUE(callTool(port, kCarol, 1).succeeded);
    EXPECT_EQ(callTool(port, kBob, 2).status, 401);
    const int afterFirst = echoRequests();
    waitCalls(afterFirst + 100);
    // A file that does not parse leaves Alice and Carol in, Bob out.
    writeTokens("alice " + kAlice + "\ncarol short\n");
    server.signal(SIGHUP);
    text = log.waitFor("kavrel MCP HTTP reload failed");
    EXPECT_NE(text.find("kavrel MCP HTTP reload failed, the clients loaded before stay: KAVREL_MCP_HTTP_TOKENS_FILE " +
                        home_.file("tokens") + " line 2: a token is at least 16 visible ASCII characters\n"),
              std::string::npos)
        << text;
    const int afterSecond = echoRequests();
    waitCalls(afterSecond + 100);
    EXPECT_TRUE(callTool(port, kCarol, 3).succeeded);
    EXPECT_EQ(callTool(port, kBob, 4).status, 401);
    // Sessions: Alice's still holds; Bob's goes with him.
    EXPECT_TRUE(callTool(port, kAlice, 5, "Mcp-Session-Id: " + aliceSession + "\r\n").succeeded);
    EXPECT_EQ(callTool(port, kBob, 6, "Mcp-Session-Id: " + bobSession + "\r\n").status, 401);
    // Bob's clients end by themselves at their first refusal (a call of his that
    // was running or waiting when he was taken out still finishes); Alice's go on
    // until told.
    for (int c = kClients / 2; c < kClients; ++c) clients[c].join();
    stop = true;
    for (int c = 0; c < kClients / 2; ++c) clients[c].join();

    EXPECT_TRUE(faults.empty()) << faults.size() << " calls went wrong, the first: " << faults.front();
    EXPECT_EQ(bobRefused, kClients / 2) << "every Bob client is refused once he is out";
    EXPECT_GT(succeeded["alice"], 0);
    EXPECT_GT(succeeded["bob"], 0);
    // Exactly the calls answered as succeeded reached the service and the journal.
    const int carol = 2, aliceSessionCall = 1;
    EXPECT_EQ(echoRequests(), succeeded["alice"] + succeeded["bob"] + carol + aliceSessionCall);
    int others = 0;
    auto journal = journalSucceeded(&others);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(journal["alice"], succeeded["alice"] + aliceSessionCall);
    EXPECT_EQ(journal["bob"], succeeded["bob"]);
    EXPECT_EQ(journal["carol"], carol);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST_F(MCPRestart, RestartOnAHeldSocketRefusesNoConnectionAndSettlesEveryCallOnce) {
    if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
    writeTokens("alice " + kAlice + "\n");
    // Calls that take a while, so that every SIGTERM finds some running.
    sb().route({{"method", "POST"}, {"path", "/api/echo"}, {"delay_ms", 150}, {"body", {{"ok", true}}}});
    // The service manager's part after the socket: start the server again each
    // time it ends, passing it the socket as systemd does (LISTEN_PID its own).
    const std::string restarter = home_.file("restarter");
    writeFileText(restarter,
                  "#!/bin/sh\n"
                  "while [ ! -e \"$STOP_FILE\" ]; do\n"
                  "  sh -c 'echo $$ >\"$PID_FILE\"; LISTEN_PID=$$ exec \"$@\"' sh \"$@\"\n"
                  "  echo \"exit $?\" >>\"$EXITS_FILE\"\n"
                  "done\n",
                  0700);
    const int port = freePort();
    Env e = env();
    e["STOP_FILE"] = home_.file("stop");
    e["PID_FILE"] = home_.file("pid");
    e["EXITS_FILE"] = home_.file("exits");
    ChildOptions o;
    // The tool hands on only the variables named with -E.
    o.argv = {"/usr/bin/systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port)};
    for (const auto& [name, value] : e) o.argv.push_back("-E" + name);
    o.argv.insert(o.argv.end(), {restarter, KAVREL_BINARY, "mcp", "serve", "--listen", "127.0.0.1:1"});
    o.env = e;
    o.in = testing_support::Stream::Null;
    o.out = testing_support::Stream::Null;
    o.logFile = home_.file("server.log");
    o.timeout = 300s;
    o.ownSession = true;
    Child manager(o);
    ASSERT_TRUE(manager.started()) << manager.error();
    Log log(home_.file("server.log"));
    for (int i = 0; i < 200 && !std::filesystem::exists(home_.file("server.log")); ++i) std::this_thread::sleep_for(20ms);
    log.waitFor("Listening on");
    // The manager starts the server at the first connection.
    ASSERT_TRUE(callTool(port, kAlice, 1).succeeded) << log.waitFor("x", 1, 0s);
    std::string text = log.waitFor("listening on");
    EXPECT_NE(text.find("kavrel MCP HTTP listening on http://127.0.0.1:" + std::to_string(port) +
                        "/mcp (socket passed by the service manager)\n"),
              std::string::npos)
        << text;

    constexpr int kClients = 16, kRestarts = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> nextID{100};
    std::mutex mu;
    int succeeded = 1, refused = 0;
    std::vector<std::string> faults;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            while (!stop) {
                Outcome r = callTool(port, kAlice, nextID++, "", c % 2 ? 50ms : 0ms);
                std::lock_guard lock(mu);
                if (r.succeeded) ++succeeded;
                else if (!r.connected) ++refused;
                else faults.push_back(std::to_string(r.status) + " " + r.body);
            }
        });
    }
    for (int k = 1; k <= kRestarts; ++k) {
        const int before = echoRequests();
        for (int i = 0; i < 500 && echoRequests() < before + 40; ++i) std::this_thread::sleep_for(10ms);
        const pid_t pid = std::stoi(readFileText(home_.file("pid")));
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        text = log.waitFor("kavrel MCP HTTP listening on", k + 1);
    }
    const int before = echoRequests();
    for (int i = 0; i < 500 && echoRequests() < before + 40; ++i) std::this_thread::sleep_for(10ms);
    stop = true;
    for (auto& t : clients) t.join();
    writeFileText(home_.file("stop"), "", 0600);
    ::kill(std::stoi(readFileText(home_.file("pid"))), SIGTERM);
    ASSERT_TRUE(manager.waitFor(60s).has_value());

    EXPECT_EQ(refused, 0) << "connections refused while the server restarted";
    EXPECT_TRUE(faults.empty()) << faults.size() << " calls went wrong, the first: " << faults.front();
    // Each stop let its running calls finish and ended with status 0.
    EXPECT_EQ(readFileText(home_.file("exits")), "exit 0\nexit 0\nexit 0\nexit 0\n") << log.waitFor("x", 1, 0s);
    text = log.waitFor("x", 1, 0s);
    int stops = 0;
    for (size_t at = 0; (at = text.find("kavrel MCP HTTP stopped\n", at)) != std::string::npos; ++at) ++stops;
    EXPECT_EQ(stops, kRestarts + 1) << text;
    // Every call answered as succeeded was made once, and only those.
    EXPECT_EQ(echoRequests(), succeeded);
    int others = 0;
    auto journal = journalSucceeded(&others);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(journal["alice"], succeeded);
}


// A listening socket of the test's own, inherited by children (no close-on-exec).
class Listener {
public:
    explicit Listener(uint32_t host) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(host);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(MCPRestart, PassedSocketsAreCheckedBeforeAnythingIsServed) {
    writeTokens("alice " + kAlice + "\n");
    Listener loopback(INADDR_LOOPBACK), any(INADDR_ANY);
    struct Case {
        std::string name;
        std::string fds;        // LISTEN_FDS
        std::string redirects;  // what the shell puts on descriptors 3 and up
        bool tokens;            // KAVREL_MCP_HTTP_TOKENS_FILE set
        std::string err;        // the one line on standard error
    };
    const std::string l = std::to_string(loopback.fd()), a = std::to_string(any.fd());
    const Case cases[] = {
        {"a count that is no number", "abc", "3<&" + l, true,
         "kavrel: LISTEN_FDS must be a count of descriptors, not \"abc\"\n"},
        {"a descriptor that is not open", "1", "3<&-", true, "kavrel: LISTEN_FDS passes descriptor 3, which is not open\n"},
        {"a descriptor that is no socket", "1", "3</dev/null", true,
         "kavrel: descriptor 3 is not a listening TCP socket\n"},
        {"two sockets", "2", "3<&" + l + " 4<&" + l, true, "kavrel: LISTEN_FDS passes 2 sockets; kavrel mcp serve serves one\n"},
        {"all addresses without client authentication", "1", "3<&" + a, false,
         "kavrel: refusing to listen on 0.0.0.0:" + std::to_string(any.port()) +
             " without client authentication: set KAVREL_MCP_HTTP_TOKENS_FILE or KAVREL_MCP_OAUTH_ISSUER\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env e = env();
        e["LISTEN_FDS"] = c.fds;
        if (!c.tokens) e.erase("KAVREL_MCP_HTTP_TOKENS_FILE");
        auto r = testing_support::runProgram(
            "/bin/bash", {"-c", "LISTEN_PID=$$ exec \"$@\" " + c.redirects, "bash", KAVREL_BINARY, "mcp", "serve"}, e,
            "", 30s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Sockets meant for another process leave standard input served.
    Env e = env();
    e["LISTEN_PID"] = "1";
    e["LISTEN_FDS"] = "1";
    auto r = testing_support::runProgram(KAVREL_BINARY, {"mcp", "serve"}, e, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                                                             "\n", 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST_F(MCPRestart, SighupOverStandardInputLeavesTheRunningCallAlone) {
    sb().route({{"method", "POST"}, {"path", "/api/echo"}, {"delay_ms", 1500}, {"body", {{"slow", true}}}});
    Env e = env();
    e.erase("KAVREL_MCP_HTTP_TOKENS_FILE");
    ChildOptions o;
    o.argv = {KAVREL_BINARY, "mcp", "serve"};
    o.env = e;
    o.timeout = 60s;
    Child server(o);
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_TRUE(server.send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kavrel_echo","arguments":{"n":2}}})"
        "\n"));
    ASSERT_TRUE(server.readLine(30s).has_value());  // initialize's answer
    for (int i = 0; i < 300 && echoRequests() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(echoRequests(), 1);
    server.signal(SIGHUP);
    server.signal(SIGHUP);
    auto answer = server.readLine(30s);
    ASSERT_TRUE(answer.has_value()) << server.err();
    Json j = Json::parse(*answer);
    EXPECT_EQ(j["id"], 2);
    EXPECT_EQ(j["result"]["isError"], false) << *answer;
    server.closeInput();
    EXPECT_EQ(server.wait(), 0) << server.err();
    int others = 0, succeeded = 0;
    for (const auto& [client, n] : journalSucceeded(&others)) succeeded += n;
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(others, 0);
}

TEST_F(MCPRestart, SigtermServesTheFirstRequestOfAcceptedConnectionsAndClosesSpares) {
    writeTokens("alice " + kAlice + "\n");
    Env e = env();
    e["KAVREL_MCP_HTTP_IDLE_TIMEOUT_SECONDS"] = "600";
    Child server(listenOptions(e));
    ASSERT_TRUE(server.started()) << server.error();
    Log log(home_.file("server.log"));
    const std::string first = log.waitFor("listening on");
    ASSERT_NE(first.find(kListening), std::string::npos) << first;
    const int port = std::stoi(first.substr(first.find(kListening) + kListening.size()));
    // A spare connection that never speaks, and a call that comes a second
    // after the stop on a connection accepted before it.
    int spare = connectLoopback(port);
    ASSERT_GE(spare, 0);
    Outcome late;
    std::thread caller([&] { late = callTool(port, kAlice, 1, "", 1500ms); });
    std::this_thread::sleep_for(300ms);
    server.signal(SIGTERM);
    caller.join();
    EXPECT_TRUE(late.succeeded) << late.status << " " << late.body;
    // The spare is closed after the grace, long before the idle time-out.
    auto status = server.waitFor(120s);
    ASSERT_TRUE(status.has_value()) << "still running with a spare connection open";
    EXPECT_EQ(*status, 0);
    char c;
    EXPECT_EQ(::recv(spare, &c, 1, 0), 0) << "the spare is closed, not reset";
    ::close(spare);
    EXPECT_EQ(echoRequests(), 1);
}

}  // namespace
