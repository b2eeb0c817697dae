// The MCP session core as another transport drives it: decoded messages in,
// whole messages out through a sink, each tagged with the request it belongs to;
// cancellation of waiting and running calls over an in-process service that
// holds a paid request until it is released or stopped; and requests of the
// server to the client, answered, refused, timed out, stopped or left behind
// when the input ends.
#include "mcp/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "files.h"
#include "support/fakes.h"

namespace {

// Requests share an owner only when both identity and session are the same:
// no choice of names, OAuth clients or session ids makes two owners one.
TEST(SessionOwners, AreTheSameOnlyForTheSameIdentityAndSession) {
    using client::Identity;
    const std::pair<Identity, std::string> owners[] = {
        {{"alice", ""}, "s1"}, {{"alice", ""}, ""},      {{"alice", ""}, "\ns1"}, {{"alice\n", ""}, "s1"},
        {{"alic", "e"}, "s1"}, {{"alice", "app"}, "s1"}, {{"", "alice"}, "s1"},   {{"1:alice", ""}, "s1"},
        {{"", ""}, ""},        {{"cli:alice", ""}, ""},
    };
    for (size_t i = 0; i < std::size(owners); ++i) {
        for (size_t j = 0; j < std::size(owners); ++j) {
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
            EXPECT_EQ(mcp::ownerOf(owners[i].first, owners[i].second) == mcp::ownerOf(owners[j].first, owners[j].second),
                      i == j);
        }
    }
}

using namespace std::chrono_literals;
using mcp::Outgoing;

// Every message the session sends, in order.
class Capture final : public mcp::Sink {
public:
    platform::Result<void> send(const Outgoing& m) override {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
        messages_.back().line = m.text();  // a message in parts, whole
        changed_.notify_all();
        return {};
    }
    std::vector<Outgoing> messages() {
        std::lock_guard lock(mu_);
        return messages_;
    }
    // Waits until some message satisfies `match` and returns it.
    Outgoing await(const std::function<bool(const Outgoing&)>& match) {
        std::unique_lock lock(mu_);
        const Outgoing* found = nullptr;
        EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] {
            for (const auto& m : messages_)
                if (match(m)) return (found = &m) != nullptr;
            return false;
        }));
        return found ? *found : Outgoing{};
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Outgoing> messages_;
};

// The catalog, and a paid tool whose answer waits until released, or fails at
// once when its exchange is stopped.
class HeldService final : public client::Transport {
public:
    platform::Result<client::TransportResponse> send(const client::TransportRequest& req) override {
        if (req.url.ends_with("/v1/catalog"))
            return client::TransportResponse{
                200, R"({"endpoints":[{"path":"/api/hold","method":"POST","cost_sats":3,"description":"Hold."}]})"};
        std::unique_lock lock(mu_);
        ++started_;
        changed_.notify_all();
        std::stop_callback wake(req.stop, [&] { changed_.notify_all(); });
        changed_.wait(lock, [&] { return released_ || req.stop.stop_requested(); });
        if (!released_) return platform::fail("aborted by the caller");
        return client::TransportResponse{200, R"({"ok":true})"};
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        changed_.notify_all();
    }
    void awaitStarted(int n) {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(changed_.wait_for(lock, 60s, [&] { return started_ >= n; }));
    }
    int started() {
        std::lock_guard lock(mu_);
        return started_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
};

class Session : public ::testing::Test {
protected:
    explicit Session(size_t concurrency = 4) {
        auto held = std::make_unique<HeldService>();
        service = held.get();
        api = std::make_unique<client::APIClient>(mcptest::testConfig(dir.path()),
                                                  platform::fakeEnv({{"KAVREL_TOKEN", "t"}}), std::move(held));
        session = std::make_unique<mcp::Session>(*api, sink, mcp::SessionOptions{.concurrency = concurrency});
    }
    void line(const std::string& text) { ASSERT_TRUE(session->receiveLine(text)); }
    client::Usage usage() { return api->usage().value(); }

    testing_support::TempDir dir;
    HeldService* service = nullptr;
    std::unique_ptr<client::APIClient> api;
    Capture sink;
    std::unique_ptr<mcp::Session> session;
};

class OneAtATime : public Session {
protected:
    OneAtATime() : Session(1) {}
};

std::string holdCall(const std::string& id, const std::string& meta = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"kavrel_hold")" + meta + "}}";
}

std::string progress(const std::string& token, int n) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + token +
           R"(,"progress":)" + std::to_string(n) + R"(,"total":3}})" "\n";
}

const std::string kHoldAnswer =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"{\"ok\":true}","type":"text"}],"isError":false,)"
    R"("structuredContent":{"ok":true}}})" "\n";

// Progress goes out as the stages are reached, then the answer; all of them
// carry the request's id for the transport, and only the answer closes it.
TEST_F(Session, ProgressThenTheAnswerBelongToTheRequest) {
    line(holdCall("7", R"(,"_meta":{"progressToken":"p-7"})"));
    sink.await([](const Outgoing& m) { return m.line.find(R"("progress":2)") != std::string::npos; });
    EXPECT_EQ(sink.messages().size(), 2u) << "nothing past the request going out yet";
    line(R"({"jsonrpc":"2.0","id":"ping-1","method":"ping"})");
    service->release();
    ASSERT_TRUE(session->finish());
    const std::vector<Outgoing> want = {
        {progress(R"("p-7")", 1), "7", false},
        {progress(R"("p-7")", 2), "7", false},
        {R"({"jsonrpc":"2.0","id":"ping-1","result":{}})" "\n", R"("ping-1")", true},
        {progress(R"("p-7")", 3), "7", false},
        {kHoldAnswer, "7", true},
    };
    auto got = sink.messages();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].line, want[i].line);
        EXPECT_EQ(got[i].requestID, want[i].requestID);
        EXPECT_EQ(got[i].closes, want[i].closes);
    }
}

// A waiting call that is cancelled never starts; a running one is stopped inside
// its exchange and settled as uncertain. Neither is answered: the transport is
// told each request is over with an empty closing message.
TEST_F(OneAtATime, CancelledCallsAreNotAnsweredAndSettleByStage) {
    line(holdCall("1"));
    line(holdCall("2"));
    service->awaitStarted(1);
    line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"user"}})");
    auto closed = sink.await([](const Outgoing& m) { return m.requestID == "2"; });
    EXPECT_EQ(closed.line, "");
    EXPECT_TRUE(closed.closes);

    line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    closed = sink.await([](const Outgoing& m) { return m.requestID == "1"; });
    EXPECT_EQ(closed.line, "");
    EXPECT_TRUE(closed.closes);

    // Unknown and finished ids are ignored.
    line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nobody"}})");
    line(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
    ASSERT_TRUE(session->finish());
    EXPECT_EQ(sink.messages().size(), 2u);
    EXPECT_EQ(service->started(), 1);
    // The stopped request may have been billed: its booking stays, uncounted.
    EXPECT_EQ(usage().APISats, 3);
    EXPECT_EQ(usage().Calls, 0);
}

// One core for many sessions (HTTP): calls waiting for the one worker are taken
// in turns between owners, so a session with many waiting holds up another's by
// one call; a cancellation reaches only the canceller's own request of that id.
TEST(ManySessions, OwnersTakeTurnsAndCancelOnlyTheirOwn) {
    testing_support::TempDir dir;
    auto held = std::make_unique<HeldService>();
    HeldService* service = held.get();
    client::APIClient api(mcptest::testConfig(dir.path()), platform::fakeEnv({{"KAVREL_TOKEN", "t"}}),
                          std::move(held));
    Capture capture;
    std::shared_ptr<mcp::Sink> sink(std::shared_ptr<mcp::Sink>(), &capture);
    mcp::Session core(api, mcp::SessionOptions{.concurrency = 1});
    auto from = [&](const std::string& owner, const std::string& text) {
        auto message = mcp::decodeRequest(text);
        ASSERT_TRUE(message);
        mcp::Route route{.owner = owner, .terms = {.version = mcp::ProtocolVersion::v2025_06_18, .canAsk = false}, .sink = sink};
        ASSERT_TRUE(core.receive(std::move(*message), std::move(route)));
    };
    from("alice", holdCall("1"));
    service->awaitStarted(1);
    from("alice", holdCall("2"));
    from("alice", holdCall("3"));
    from("alice", holdCall("4"));
    from("bob", holdCall("1"));
    from("bob", holdCall("9"));
    from("alice", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})");
    from("bob", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"3"}})");
    from("bob", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    service->release();
    ASSERT_TRUE(core.finish());
    std::vector<std::string> answered;
    for (const auto& m : capture.messages()) answered.push_back(m.line.empty() ? "end " + m.requestID : m.requestID);
    // Bob's 1 was waiting when he cancelled it, and his 9 comes after one more
    // of Alice's, not after all three; Alice's cancellation of 9 and Bob's of "3"
    // named requests of others.
    EXPECT_EQ(answered, (std::vector<std::string>{"end 1", "1", "2", "9", "3", "4"}));
    EXPECT_EQ(service->started(), 5);
}

struct ClientAnswer {
    std::string what;
    std::string response;  // fed back for the request's id; empty: none
    std::chrono::milliseconds timeout;
    bool stop = false;
    bool finish = false;
    std::string want;  // the result, or the error's text
    bool cancelNotice = false;
};

// The server asks the client and waits: the response with the request's id is
// its answer, whatever arrives around it; without one the wait ends by time-out,
// by stop or with the input, and the client hears that the request is withdrawn.
TEST_F(Session, RequestsToTheClientWaitForTheirOwnResponse) {
    const ClientAnswer cases[] = {
        {"result", R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{"ok":true}}})", 60s, false,
         false, R"({"action":"accept","content":{"ok":true}})"},
        {"error", R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32601,"message":"no elicitation here"}})", 60s, false,
         false, "elicitation/create failed: no elicitation here"},
        {"time-out", "", 50ms, false, false, "elicitation/create: no response within 50 ms", true},
        {"stop", "", 60s, true, false, "elicitation/create: cancelled", true},
        {"end of input", "", 60s, false, true, "elicitation/create: the input has ended"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        std::stop_source stop;
        platform::Result<std::string> got = platform::fail("not run");
        std::jthread asker([&] {
            got = session->requestClient("elicitation/create", R"({"message":"Spend 3 sats?"})", "7", c.timeout,
                                         stop.get_token());
        });
        auto sent = sink.await([&](const Outgoing& m) { return m.line.find(R"("id":)" + std::to_string(id)) != std::string::npos; });
        EXPECT_EQ(sent.line, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                 R"(,"method":"elicitation/create","params":{"message":"Spend 3 sats?"}})" "\n");
        EXPECT_EQ(sent.requestID, "7");
        EXPECT_FALSE(sent.closes);
        // A response to another id is no answer to this request.
        line(R"({"jsonrpc":"2.0","id":999,"result":{}})");
        if (!c.response.empty()) {
            std::string response = c.response;
            response.replace(response.find("ID"), 2, std::to_string(id));
            line(response);
        }
        if (c.stop) stop.request_stop();
        if (c.finish) {
            ASSERT_TRUE(session->finish());
        }
        asker.join();
        if (got) {
            EXPECT_EQ(*got, c.want);
        } else {
            EXPECT_EQ(got.error().message(), c.want);
        }
        if (c.what == "error") {
            const auto* e = got.error().find<mcp::ClientError>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, -32601);
        }
        auto notice = sink.messages().back();
        if (c.cancelNotice) {
            EXPECT_EQ(notice.line.rfind(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":)", 0),
                      0u) << notice.line;
            EXPECT_NE(notice.line.find(R"("requestId":)" + std::to_string(id) + "}}"), std::string::npos);
        } else {
            EXPECT_EQ(notice.line.find("notifications/cancelled"), std::string::npos) << notice.line;
        }
    }
    // Once the input has ended nothing more is asked.
    auto late = session->requestClient("elicitation/create", "{}", "", 60s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "elicitation/create: the input has ended");
}

// Over HTTP one table serves every client: a response counts only from the
// client and session that were asked, so no one answers another's question.
TEST(ClientRequests, AnAnswerCountsOnlyFromTheOwnerAsked) {
    mcp::ClientRequests requests;
    std::mutex mu;
    std::condition_variable asked;
    bool sent = false;
    platform::Result<std::string> got = platform::fail("not run");
    std::jthread asker([&] {
        got = requests.ask("alice\ns1", "elicitation/create", "{}", 60s, {}, [&](std::string) {
            std::lock_guard lock(mu);
            sent = true;
            asked.notify_all();
        });
    });
    {
        std::unique_lock lock(mu);
        asked.wait(lock, [&] { return sent; });
    }
    auto response = mcp::decodeRequest(R"({"jsonrpc":"2.0","id":1,"result":{"action":"accept"}})");
    ASSERT_TRUE(response);
    EXPECT_FALSE(requests.deliver("bob\ns1", *response));
    EXPECT_FALSE(requests.deliver("alice\ns2", *response));
    EXPECT_TRUE(requests.deliver("alice\ns1", *response));
    EXPECT_FALSE(requests.deliver("alice\ns1", *response)) << "answered twice";
    asker.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, R"({"action":"accept"})");
}

}  // namespace
