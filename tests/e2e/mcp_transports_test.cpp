// What an agent host sees of `kavrel mcp serve` over standard input and over
// HTTP where the two must behave alike: the busy answer past the queue,
// cancellation before and while paying, progress, the answer to running out of
// memory, a person's yes or no, and the caller the journal books. Each behaviour is one test run over both transports,
// through a small host per transport, against kavrel-sandbox on 127.0.0.1.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "sandbox.h"
#include "support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::readFileText;
using testing_support::connectLoopback;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::sandboxEnv;
using testing_support::TempDir;
using testing_support::writeFileText;
using Env = std::map<std::string, std::string>;

namespace {

const std::string kToken = "transports-session-token";
const std::string kClientToken = "transports-client-token-0123456789";
const std::string kBusy = R"({"code":-32000,"message":"server busy: too many tool calls waiting"})";

// The server's messages as they come, from any thread.
class Inbox {
public:
    void put(json m) {
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(m));
        changed_.notify_all();
    }
    std::optional<json> next(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, limit, [&] { return !messages_.empty(); })) return std::nullopt;
        json m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<json> messages_;
};

// One host of one server: a session of 2025-11-25 that declares form
// elicitation, messages sent, the server's messages read in the order they come.
class Host {
public:
    virtual ~Host() = default;
    virtual void send(const json& message) = 0;
    // The server's next message, waiting up to `limit`.
    virtual std::optional<json> next(std::chrono::milliseconds limit = 30s) = 0;
    // The name the journal books this host's calls under.
    virtual std::string caller() const = 0;

protected:
    static json initialize() {
        return {{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"},
                {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", {{"elicitation", json::object()}}},
                            {"clientInfo", {{"name", "table-host"}, {"version", "1"}}}}}};
    }
    static json initialized() { return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }
};

// `kavrel mcp serve`: a line each way.
// The server's command line: build/kavrel with `args`, under an address-space
// limit of `limitMiB` when not 0.
std::vector<std::string> command(int limitMiB, std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (limitMiB > 0) argv = {"/usr/bin/prlimit", "--as=" + std::to_string(int64_t{limitMiB} << 20), "--"};
    argv.push_back(KAVREL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class StdioHost final : public Host {
public:
    StdioHost(const Env& env, int limitMiB)
        : server_(ChildOptions{.argv = command(limitMiB, {"mcp", "serve"}), .env = env, .timeout = 3min}) {
        send(initialize());
        EXPECT_EQ(next().value_or(json())["id"], "init");
        send(initialized());
    }
    ~StdioHost() override {
        server_.closeInput();
        EXPECT_EQ(server_.wait(), 0) << server_.err();
    }
    void send(const json& message) override { ASSERT_TRUE(server_.send(message.dump() + "\n")); }
    std::optional<json> next(std::chrono::milliseconds limit = 30s) override {
        auto line = server_.readLine(limit);
        if (!line) return std::nullopt;
        return json::parse(*line);
    }
    std::string caller() const override { return "table-host"; }

private:
    Child server_;
};


// `kavrel mcp serve --listen`: each request a POST of its own, its answer read
// as it streams; notifications and responses POSTed and answered 202.
class HttpHost final : public Host {
public:
    HttpHost(Env env, const std::string& dir, int limitMiB) {
        writeFileText(dir + "/tokens", "table-client " + kClientToken + "\n", 0600);
        env["KAVREL_MCP_HTTP_TOKENS_FILE"] = dir + "/tokens";
        const std::string log = dir + "/server.log";
        server_ = std::make_unique<Child>(ChildOptions{.argv = command(limitMiB, {"mcp", "serve", "--listen", "127.0.0.1:0"}),
                                                       .env = env, .in = testing_support::Stream::Null,
                                                       .logFile = log, .timeout = 3min});
        const std::string marker = "listening on http://127.0.0.1:";
        for (int i = 0; i < 600 && port_ == 0; ++i) {
            std::string text = readFileText(log);
            if (auto p = text.find(marker); p != std::string::npos) port_ = std::stoi(text.substr(p + marker.size()));
            else std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(port_, 0) << readFileText(log);
        send(initialize());
        EXPECT_EQ(next().value_or(json())["id"], "init");
        send(initialized());
    }
    ~HttpHost() override {
        for (auto& r : readers_) r.join();
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(), 0);
    }
    void send(const json& message) override {
        const bool request = message.contains("method") && message.contains("id");
        int fd = connectLoopback(port_);
        ASSERT_GE(fd, 0);
        const std::string body = message.dump();
        std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                           kClientToken +
                           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                           "MCP-Protocol-Version: 2025-11-25\r\n";
        if (!session_.empty()) head += "Mcp-Session-Id: " + session_ + "\r\n";
        const std::string out = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::string_view left = out; !left.empty();) {
            ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            left.remove_prefix(static_cast<size_t>(n));
        }
        if (!request) {
            const std::string reply = readAll(fd);
            EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 202") << reply;
            return;
        }
        if (message["method"] == "initialize") return read(fd);
        readers_.emplace_back([this, fd] { read(fd); });
    }
    std::optional<json> next(std::chrono::milliseconds limit = 30s) override { return inbox_.next(limit); }
    std::string caller() const override { return "table-client"; }

private:
    static std::string readAll(int fd) {
        std::string raw;
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return raw;
    }
    // Reads one POST's answer, passing each message on as it arrives: the JSON
    // body, or each event of the stream (chunked).
    void read(int fd) {
        std::string raw, payload;
        size_t body = std::string::npos, at = 0;
        bool stream = false, chunked = false;
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            raw.append(buf, static_cast<size_t>(n));
            if (body == std::string::npos) {
                size_t end = raw.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                body = at = end + 4;
                const std::string head = raw.substr(0, end);
                stream = head.find("text/event-stream") != std::string::npos;
                chunked = head.find("chunked") != std::string::npos;
                if (auto s = head.find("mcp-session-id: "); s != std::string::npos)
                    session_ = head.substr(s + 16, head.find("\r\n", s) - s - 16);
                if (auto s = head.find("Mcp-Session-Id: "); s != std::string::npos)
                    session_ = head.substr(s + 16, head.find("\r\n", s) - s - 16);
            }
            if (!stream) continue;
            // Takes each whole chunk, then each whole event.
            for (;;) {
                if (!chunked) {
                    payload += raw.substr(at);
                    at = raw.size();
                    break;
                }
                size_t eol = raw.find("\r\n", at);
                if (eol == std::string::npos) break;
                size_t len = std::stoul(raw.substr(at, eol - at), nullptr, 16);
                if (raw.size() < eol + 2 + len + 2) break;
                payload += raw.substr(eol + 2, len);
                at = eol + 2 + len + 2;
            }
            for (size_t p; (p = payload.find("\n\n")) != std::string::npos; payload.erase(0, p + 2)) {
                if (auto d = payload.find("data: "); d < p) inbox_.put(json::parse(payload.substr(d + 6, p - d - 6)));
            }
        }
        ::close(fd);
        if (!stream && body != std::string::npos && raw.size() > body) inbox_.put(json::parse(raw.substr(body)));
    }

    Inbox inbox_;
    std::unique_ptr<Child> server_;
    int port_ = 0;
    std::string session_;
    std::vector<std::thread> readers_;
};

enum class Transport { Stdio, Http };

class BothTransports : public testing_support::SharedSandbox, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SharedSandbox::SetUp());
        sb().seedSession(kToken, 100000);
    }
    Env env(const Env& extra = {}) const {
        return sandboxEnv(sb(), home_, kToken, {{"KAVREL_DAILY_BUDGET_SATS", "100000"}}, extra);
    }
    // A host of a fresh server; its address space at most `limitMiB` when not 0.
    std::unique_ptr<Host> host(const Env& extra = {}, int limitMiB = 0) {
        if (GetParam() == Transport::Stdio) return std::make_unique<StdioHost>(env(extra), limitMiB);
        return std::make_unique<HttpHost>(env(extra), home_.path(), limitMiB);
    }
    int seen(const std::string& path) {
        int n = 0;
        for (const auto& r : sb().requests()) n += r.value("path", "") == path;
        return n;
    }
    void awaitSeen(const std::string& path, int n) {
        for (int i = 0; i < 600 && seen(path) < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(seen(path), n);
    }
    json usage() { return json::parse(runKavrel({"usage"}, env()).out); }
    json journal() { return json::parse(runKavrel({"usage", "--format", "json"}, env()).out)["calls"]; }

    TempDir home_;
};

json call(const json& id, const std::string& tool, json arguments = json::object(), json meta = nullptr) {
    json params = {{"name", tool}, {"arguments", std::move(arguments)}};
    if (!meta.is_null()) params["_meta"] = std::move(meta);
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
}

json cancel(const json& id) {
    return {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
}

// The answers read within `limit`, by id (their JSON text), the rest dropped.
std::map<std::string, json> answers(Host& host, size_t want, std::chrono::milliseconds limit = 30s) {
    std::map<std::string, json> by;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (by.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto m = host.next(std::max(left, 1ms));
        if (!m) break;
        if (m->contains("id") && !m->contains("method")) {
            EXPECT_FALSE(by.contains((*m)["id"].dump())) << "answered twice: " << *m;
            by[(*m)["id"].dump()] = *m;
        }
    }
    return by;
}

// One call runs, 256 wait, the next is refused at once with the busy answer and
// nothing of it is started.
TEST_P(BothTransports, ACallPastTheQueueIsAnsweredBusy) {
    auto h = host({{"KAVREL_MCP_CONCURRENCY", "1"}});
    h->send(call(0, "kavrel_slow", {{"delay_ms", 3000}}));
    awaitSeen("/api/slow", 1);
    for (int id = 1; id <= 257; ++id) h->send(call(id, "kavrel_echo", {{"n", id}}));
    auto got = answers(*h, 258, 60s);
    ASSERT_EQ(got.size(), 258u);
    int busy = 0;
    for (const auto& [id, a] : got) {
        if (!a.contains("error")) {
            EXPECT_EQ(a["result"]["isError"], false) << a;
            continue;
        }
        ++busy;
        EXPECT_EQ(a["error"], json::parse(kBusy));
    }
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(seen("/api/echo"), 256);
    EXPECT_EQ(usage()["successful_calls"], 257);
}

// A waiting call that is cancelled never starts; a running one is stopped while
// its paid request is out and stays booked, as it may have been billed. Neither
// is answered.
TEST_P(BothTransports, CancelledCallsAreNotAnsweredAndCostByStage) {
    auto h = host({{"KAVREL_MCP_CONCURRENCY", "1"}});
    h->send(call(1, "kavrel_slow", {{"delay_ms", 20000}}));
    awaitSeen("/api/slow", 1);
    h->send(call(2, "kavrel_echo", {{"n", 2}}));
    std::this_thread::sleep_for(200ms);  // the echo is waiting
    h->send(cancel(2));
    h->send(cancel(1));
    h->send(call(3, "kavrel_echo", {{"n", 3}}));
    // One call at a time: whatever the cancelled calls would send comes before
    // the answer of the call after them.
    auto got = answers(*h, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, "3") << "a cancelled call was answered";
    EXPECT_EQ(seen("/api/echo"), 1) << "the cancelled waiting call was sent";
    EXPECT_EQ(usage()["api_sats"], 2) << "the stopped slow call stays booked beside the echo";
    EXPECT_EQ(usage()["successful_calls"], 1);
}

// Progress goes out at each stage of the paid call, before its answer.
TEST_P(BothTransports, ProgressPrecedesTheAnswer) {
    auto h = host();
    h->send(call(7, "kavrel_echo", {{"n", 7}}, {{"progressToken", "p-7"}}));
    std::vector<json> seenMessages;
    while (auto m = h->next()) {
        seenMessages.push_back(*m);
        if (m->contains("id")) break;
    }
    ASSERT_EQ(seenMessages.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seenMessages[i], json::parse(R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                                               R"({"progressToken":"p-7","progress":)" +
                                               std::to_string(i + 1) + R"(,"total":3}})"));
    }
    EXPECT_EQ(seenMessages[3]["result"]["structuredContent"], json({{"n", 7}}));
}

// Above the approval price the person is asked first: a yes lets the call go,
// a no refuses it with nothing sent or booked. The call is booked under the host.
TEST_P(BothTransports, ApprovalDecidesAndTheCallerIsJournaled) {
    struct Case {
        std::string name;
        json answer;
        bool paid;
    };
    const Case cases[] = {
        {"accepted", {{"action", "accept"}, {"content", {{"approve", true}}}}, true},
        {"unticked", {{"action", "accept"}, {"content", {{"approve", false}}}}, false},
        {"declined", {{"action", "decline"}}, false},
    };
    auto h = host({{"KAVREL_MCP_CONFIRM_ABOVE_SATS", "0"}});
    int paid = 0, id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h->send(call(++id, "kavrel_echo", {{"n", id}}));
        auto question = h->next();
        ASSERT_TRUE(question);
        ASSERT_EQ((*question)["method"], "elicitation/create") << *question;
        EXPECT_EQ(seen("/api/echo"), paid) << "sent before the yes";
        h->send({{"jsonrpc", "2.0"}, {"id", (*question)["id"]}, {"result", c.answer}});
        auto answer = h->next();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["id"], id);
        EXPECT_EQ((*answer)["result"]["isError"], !c.paid) << *answer;
        paid += c.paid;
        EXPECT_EQ(seen("/api/echo"), paid);
        EXPECT_EQ(usage()["api_sats"], paid);
    }
    const json calls = journal();
    ASSERT_FALSE(calls.empty());
    for (const json& c : calls) EXPECT_EQ(c["mcp_client"], h->caller()) << c;
}

// A call that runs out of memory is answered with a tool error once what it
// held is freed, books and sends nothing, and the server goes on. A string of
// 15 MB of "<" becomes 90 MB once escaped into the echo tool's body; the HTTP
// server's threads reserve more address space than standard input's, and the
// program's own image holds tool search's table of related words (about 4 MB).
TEST_P(BothTransports, ACallThatRunsOutOfMemoryIsAnsweredAndTheServerGoesOn) {
#if KAVREL_SANITIZED
    GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
    auto h = host({}, GetParam() == Transport::Stdio ? 136 : 256);
    // A first call loads what any call needs (libcurl).
    h->send(call(1, "echo", {{"n", 1}}));
    auto first = h->next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["result"]["structuredContent"], json({{"n", 1}}));
    h->send(call(2, "echo", {{"s", std::string(15'000'000, '<')}}));
    auto answer = h->next(60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text",)"
                                   R"("text":"out of memory while running tools/call"}],"isError":true}})"));
    h->send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}});
    auto pong = h->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], 3);
    EXPECT_EQ(seen("/api/echo"), 1);
    EXPECT_EQ(usage()["api_sats"], 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, BothTransports, ::testing::Values(Transport::Stdio, Transport::Http),
                         [](const auto& info) { return info.param == Transport::Stdio ? "Stdio" : "Http"; });

}  // namespace
