// `kavrel mcp serve --listen` as an OAuth resource server: the real program on
// 127.0.0.1 against kavrel-sandbox, an issuer of the test's own on loopback
// (its metadata and key set served by the project's HTTP server, every fetch
// counted), and access tokens the test signs with keys it makes through
// libcrypto. Checked: what each token gets (status, challenge), what the
// sandbox received, who the log names, and how often the key set was fetched.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpd/server.h"
#include "jose.h"
#include "listener.h"
#include "mcp_server.h"
#include "net/http.h"
#include "sandbox.h"
#include "support.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::writeFileText;

using testing_support::base64URL;
using testing_support::compact;
using testing_support::SigningKey;
using testing_support::signedToken;
using testing_support::now;

namespace {

const std::string kSession = "oauth-e2e-session-token";
const std::string kAlice = "alice-token-0123456789abcdef";
const std::string kResource = "https://mcp.example.test/mcp";

// ---- the issuer: metadata and key set on loopback ----

class Issuer final : public platform::httpd::Handler {
public:
    Issuer() {
        auto server = platform::httpd::Server::listen({"127.0.0.1", 0}, {}, *this);
        if (!server) return;
        server_ = std::move(*server);
        url_ = "http://127.0.0.1:" + std::to_string(server_->port());
        thread_ = std::thread([this] { server_->run(); });
    }
    ~Issuer() { stop(); }
    void stop() {
        if (!server_) return;
        release();
        server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();  // its port closed: a connection is refused, not left waiting
    }

    const std::string& url() const { return url_; }
    void setKeys(const std::vector<const SigningKey*>& keys) {
        Json set{{"keys", Json::array()}};
        for (const SigningKey* k : keys) set["keys"].push_back(k->jwk());
        std::lock_guard lock(mu_);
        jwks_ = set.dump();
    }
    int keySetFetches() const { return fetches_.load(); }
    // Every document answered with 503 from now on.
    void fail() { failing_ = true; }
    // The key set goes unanswered until release().
    void hold() { holding_ = true; }
    void release() {
        std::vector<std::shared_ptr<platform::httpd::Exchange>> held;
        {
            std::lock_guard lock(mu_);
            holding_ = false;
            held.swap(held_);
        }
        for (auto& ex : held) ex->respond(jwksResponse());
    }

    std::optional<platform::httpd::Response> screen(const platform::httpd::Request& head) override {
        platform::httpd::Response r{200, {{"Content-Type", "application/json"}}, ""};
        if (failing_) {
            r.status = 503;
        } else if (head.target == "/.well-known/oauth-authorization-server") {
            r.body = Json{{"issuer", url_}, {"jwks_uri", url_ + "/jwks"}}.dump();
        } else if (head.target == "/jwks") {
            ++fetches_;
            if (holding_) return std::nullopt;  // to serve(), which holds it
            return jwksResponse();
        } else {
            r.status = 404;
        }
        return r;
    }
    void serve(platform::httpd::Request, std::shared_ptr<platform::httpd::Exchange> ex) override {
        std::unique_lock lock(mu_);
        if (holding_) return held_.push_back(std::move(ex));
        lock.unlock();
        ex->respond(jwksResponse());
    }
    void refused(const platform::httpd::Request&, int) override {}

private:
    platform::httpd::Response jwksResponse() {
        std::lock_guard lock(mu_);
        return {200, {{"Content-Type", "application/json"}}, jwks_};
    }

    std::unique_ptr<platform::httpd::Server> server_;
    std::string url_;
    std::thread thread_;
    std::mutex mu_;
    std::string jwks_ = R"({"keys":[]})";
    std::atomic<int> fetches_{0};
    std::atomic<bool> failing_{false};
    std::atomic<bool> holding_{false};
    std::vector<std::shared_ptr<platform::httpd::Exchange>> held_;  // guarded by mu_
};

// ---- the server under test ----

// support's MCPServer, with this file's requests.
class Server : public testing_support::MCPServer {
public:
    explicit Server(const testing_support::Environment& env) : MCPServer(env) {}

    // The log once it holds `needle` (or after 10 s).
    std::string waitLog(const std::string& needle) const {
        waitFor(needle, 10s);
        return log();
    }

    platform::HttpResponse post(const std::string& body, const std::vector<std::string>& headers) {
        platform::HttpRequest req{"POST", "http://127.0.0.1:" + std::to_string(port()) + "/mcp",
                                  {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                                   {"MCP-Protocol-Version", "2025-06-18"}},
                                  body, false};
        for (const std::string& h : headers) req.headers.push_back({h.substr(0, h.find(':')), h.substr(h.find(':') + 2)});
        auto r = http_.send(req);
        return r ? *r : platform::HttpResponse{};
    }
    platform::HttpResponse get(const std::string& path) {
        auto r = http_.send({"GET", "http://127.0.0.1:" + std::to_string(port()) + path, {}, std::nullopt, false});
        return r ? *r : platform::HttpResponse{};
    }

private:
    platform::HttpClient http_{std::chrono::seconds(30)};
};

std::string header(const platform::HttpResponse& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() || it->second.empty() ? "" : it->second.front();
}

std::string echoCall(int id) { return testing_support::toolCall(id, "kavrel_echo", R"({"n":1})"); }

class MCPOAuth : public testing_support::SharedSandbox {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SharedSandbox::SetUp());
        ASSERT_FALSE(issuer_.url().empty());
        sb().seedSession(kSession, 100000);
        writeFileText(home_.file("tokens"), "alice " + kAlice + "\n", 0600);
        issuer_.setKeys({&rsa_});
    }
    testing_support::Environment env() {
        return testing_support::sandboxEnv(sb(), home_, kSession,
                                           {{"KAVREL_TOKEN_FILE", home_.file("token")},
                                            {"KAVREL_DAILY_BUDGET_SATS", "1000"},
                                            {"KAVREL_MCP_HTTP_TOKENS_FILE", home_.file("tokens")},
                                            {"KAVREL_MCP_OAUTH_ISSUER", issuer_.url()},
                                            {"KAVREL_MCP_PUBLIC_URL", kResource}});
    }
    // The claims of a good token for `sub`.
    Json claims(const std::string& sub = "user-1") {
        return {{"iss", issuer_.url()}, {"aud", kResource}, {"sub", sub}, {"client_id", "web-host"},
                {"scope", "openid kavrel"}, {"exp", now() + 300}, {"iat", now()}, {"jti", std::to_string(++jti_)}};
    }
    int paidRequests() {
        int n = 0;
        for (const auto& r : sb().requests()) n += r["path"] == "/api/echo";
        return n;
    }

    TempDir home_;
    Issuer issuer_;
    SigningKey rsa_{SigningKey::RSA, "rsa-1"};
    int jti_ = 0;
};

const std::string kMetadataURL = "https://mcp.example.test/.well-known/oauth-protected-resource/mcp";
const std::string kChallenge = R"(Bearer resource_metadata=")" + kMetadataURL + R"(", scope="kavrel")";

TEST_F(MCPOAuth, PublishesTheResourceMetadataAndNamesItInEveryChallenge) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    for (const std::string path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
        SCOPED_TRACE(path);
        auto r = server.get(path);
        EXPECT_EQ(r.status, 200);
        Json doc = Json::parse(r.body);
        EXPECT_EQ(doc, (Json{{"resource", kResource},
                             {"authorization_servers", {issuer_.url()}},
                             {"scopes_supported", {"kavrel"}},
                             {"bearer_methods_supported", {"header"}}}));
    }
    EXPECT_EQ(server.get("/.well-known/oauth-protected-resource/other").status, 404);

    auto bare = server.post(echoCall(1), {});
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(header(bare, "WWW-Authenticate"), kChallenge);
    auto junk = server.post(echoCall(1), {"Authorization: Bearer not-a-token-of-anyone-0000"});
    EXPECT_EQ(junk.status, 401);
    EXPECT_EQ(header(junk, "WWW-Authenticate"), kChallenge + R"(, error="invalid_token")");
    EXPECT_EQ(paidRequests(), 0);
}

TEST_F(MCPOAuth, TokensOfTheIssuerAreJudgedByItsKeysAloneAndRefusalsCostNothing) {
    SigningKey ec(SigningKey::EC, "ec-1"), ed(SigningKey::Ed25519, "ed-1"), stranger(SigningKey::RSA, "rsa-1");
    issuer_.setKeys({&rsa_, &ec, &ed});
    testing_support::Listener elsewhere("127.0.0.2");
    ASSERT_TRUE(elsewhere.ok());
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();

    const std::string hmacInput = compact({{"alg", "HS256"}, {"kid", "rsa-1"}, {"typ", "at+jwt"}}, claims());
    const std::string secret = rsa_.jwk().dump();
    unsigned char mac[32];
    size_t macLen = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(hmacInput.data()), hmacInput.size(), mac, sizeof mac, &macLen);
    const std::string hs256 = hmacInput + "." + base64URL(std::string_view(reinterpret_cast<char*>(mac), macLen));

    std::string tampered = signedToken(rsa_, "RS256", {}, claims("user-1"));
    {
        Json more = claims("admin");
        tampered = tampered.substr(0, tampered.find('.')) + "." + base64URL(more.dump()) +
                   tampered.substr(tampered.rfind('.'));
    }
    Json selfNamed = stranger.jwk();
    struct Case {
        std::string name;
        std::string authorization;
        int status;
        std::string error;  // of the challenge
        std::string client; // in the log line, for 200
    };
    auto with = [&](std::initializer_list<std::pair<const std::string, Json>> changes) {
        Json c = claims();
        for (const auto& [k, v] : changes) {
            if (v.is_null()) c.erase(k);
            else c[k] = v;
        }
        return c;
    };
    const Case cases[] = {
        {"RS256", signedToken(rsa_, "RS256", {{"typ", "at+jwt"}}, claims("rs-user")), 200, "", "rs-user"},
        {"PS256", signedToken(rsa_, "PS256", {}, claims("ps-user")), 200, "", "ps-user"},
        {"ES256", signedToken(ec, "ES256", {}, claims("es-user")), 200, "", "es-user"},
        {"EdDSA", signedToken(ed, "EdDSA", {{"typ", "application/at+jwt"}}, claims("ed-user")), 200, "", "ed-user"},
        {"scp array", signedToken(rsa_, "RS256", {}, with({{"scope", nullptr}, {"scp", {"kavrel"}}})), 200, "", "user-1"},
        {"audience among several", signedToken(rsa_, "RS256", {}, with({{"aud", {"https://other.example", kResource}}})),
         200, "", "user-1"},
        {"static token beside OAuth", kAlice, 200, "", "alice"},
        {"expired", signedToken(rsa_, "RS256", {}, with({{"exp", now() - 120}})), 401, "invalid_token", ""},
        {"expired within the skew", signedToken(rsa_, "RS256", {}, with({{"exp", now() - 30}})), 200, "", "user-1"},
        {"no exp", signedToken(rsa_, "RS256", {}, with({{"exp", nullptr}})), 401, "invalid_token", ""},
        {"not yet valid", signedToken(rsa_, "RS256", {}, with({{"nbf", now() + 600}})), 401, "invalid_token", ""},
        {"issued in the future", signedToken(rsa_, "RS256", {}, with({{"iat", now() + 600}})), 401, "invalid_token", ""},
        {"wrong issuer", signedToken(rsa_, "RS256", {}, with({{"iss", "https://issuer.example"}})), 401,
         "invalid_token", ""},
        {"audience of another resource",
         signedToken(rsa_, "RS256", {}, with({{"aud", "https://mcp.example.test/other"}})), 401, "invalid_token", ""},
        {"no audience", signedToken(rsa_, "RS256", {}, with({{"aud", nullptr}})), 401, "invalid_token", ""},
        {"alg none", compact({{"alg", "none"}, {"kid", "rsa-1"}}, claims()) + ".", 401, "invalid_token", ""},
        {"HS256 with the public key as secret", hs256, 401, "invalid_token", ""},
        {"typ of an ID token", signedToken(rsa_, "RS256", {{"typ", "JWT"}}, claims()), 401, "invalid_token", ""},
        {"tampered payload", tampered, 401, "invalid_token", ""},
        {"signed by another key of the same kid", signedToken(stranger, "RS256", {}, claims()), 401, "invalid_token",
         ""},
        {"key named by the token itself",
         signedToken(stranger, "RS256", {{"jku", elsewhere.url() + "/jwks"}, {"jwk", selfNamed},
                                         {"x5u", elsewhere.url() + "/cert"}},
                     claims()),
         401, "invalid_token", ""},
        {"RSA key under ES256", signedToken(rsa_, "RS256", {{"alg", "ES256"}}, claims()), 401, "invalid_token", ""},
        {"missing scope", signedToken(rsa_, "RS256", {}, with({{"scope", "openid profile"}})), 403,
         "insufficient_scope", ""},
        {"no sub", signedToken(rsa_, "RS256", {}, with({{"sub", nullptr}})), 401, "invalid_token", ""},
        {"static token of another client", "bob-token-fedcba9876543210xyz", 401, "invalid_token", ""},
    };
    int paid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = server.post(echoCall(1), {"Authorization: Bearer " + c.authorization});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            ++paid;
            // An access token's client beside its subject; a static token has none.
            const std::string line =
                " client=" + c.client + (c.client == "alice" ? "" : " client_id=web-host") + " outcome=ok\n";
            EXPECT_NE(server.waitLog(line).find(line), std::string::npos) << server.log();
        } else {
            const std::string want = kChallenge + R"(, error=")" + c.error + "\"";
            EXPECT_EQ(header(r, "WWW-Authenticate"), want);
        }
        EXPECT_EQ(paidRequests(), paid);
    }
    // One key set served them all; the address the token named got nothing.
    EXPECT_EQ(issuer_.keySetFetches(), 1);
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(MCPOAuth, ARotatedKeyIsFetchedOnceAndAFloodOfUnknownKidsCostsNoMore) {
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    EXPECT_EQ(server.post(echoCall(1), {"Authorization: Bearer " + signedToken(rsa_, "RS256", {}, claims())}).status, 200);
    EXPECT_EQ(issuer_.keySetFetches(), 1);

    SigningKey next(SigningKey::EC, "ec-2"), unknown(SigningKey::EC, "ec-3");
    issuer_.setKeys({&rsa_, &next});
    EXPECT_EQ(server.post(echoCall(2), {"Authorization: Bearer " + signedToken(next, "ES256", {}, claims("u2"))}).status,
              200);
    EXPECT_EQ(issuer_.keySetFetches(), 2);
    // Told once, at the first fetch: the rotation changed nothing an operator must know.
    EXPECT_NE(server.log().find("kavrel mcp http: the key set of " + issuer_.url() + ": 1 key\n"), std::string::npos)
        << server.log();
    EXPECT_EQ(server.log().find("2 keys"), std::string::npos);
    for (int i = 0; i < 20; ++i) {
        auto r = server.post(echoCall(3), {"Authorization: Bearer " + signedToken(unknown, "ES256", {}, claims())});
        EXPECT_EQ(r.status, 401);
    }
    EXPECT_EQ(issuer_.keySetFetches(), 2);
    EXPECT_EQ(paidRequests(), 2);
}

TEST_F(MCPOAuth, TokensWaitForTheKeySetWhileEveryOtherRequestIsServed) {
    issuer_.hold();
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    // Calls whose key is not there yet, under way while the fetch hangs; the
    // last names a session no one made for its subject, which is refused once
    // the token is judged.
    std::vector<std::thread> waiting;
    std::atomic<int> served{0}, refusedSession{0};
    for (int i = 0; i < 3; ++i) {
        waiting.emplace_back([&, i, token = signedToken(rsa_, "RS256", {}, claims("waiting-" + std::to_string(i)))] {
            platform::HttpClient http(std::chrono::seconds(30));
            platform::HttpRequest req{"POST", "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp",
                                      {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                                       {"Authorization", "Bearer " + token}},
                                      echoCall(10 + i), false};
            if (i == 2) req.headers.push_back({"Mcp-Session-Id", "made.up.session"});
            auto r = http.send(req);
            if (r && r->status == 200) ++served;
            if (r && r->status == 404) ++refusedSession;
        });
    }
    std::this_thread::sleep_for(300ms);  // a moment for both to arrive
    // The threads that take connections do not wait for the issuer.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(server.post(echoCall(i), {"Authorization: Bearer " + kAlice}).status, 200);
    EXPECT_EQ(served.load(), 0);
    issuer_.release();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(refusedSession.load(), 1);
    EXPECT_EQ(issuer_.keySetFetches(), 1);
    EXPECT_EQ(paidRequests(), 6);
}

TEST_F(MCPOAuth, AnUnreachableKeySetFailsClosedButKeysAlreadyFetchedStillServe) {
    {
        // Never fetched: every token of the issuer is refused, static ones still serve.
        Issuer gone;
        const std::string url = gone.url();
        gone.stop();
        auto e = env();
        e["KAVREL_MCP_OAUTH_ISSUER"] = url;
        Server server(e);
        ASSERT_GT(server.port(), 0) << server.log();
        Json c = claims();
        c["iss"] = url;
        auto r = server.post(echoCall(1), {"Authorization: Bearer " + signedToken(rsa_, "RS256", {}, c)});
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(header(r, "Retry-After"), "5");
        EXPECT_NE(server.log().find("kavrel mcp http: the key set of " + url + ": the metadata of issuer " + url),
                  std::string::npos)
            << server.log();
        EXPECT_EQ(server.post(echoCall(2), {"Authorization: Bearer " + kAlice}).status, 200);
        EXPECT_EQ(paidRequests(), 1);
    }
    Server server(env());
    ASSERT_GT(server.port(), 0) << server.log();
    EXPECT_EQ(server.post(echoCall(1), {"Authorization: Bearer " + signedToken(rsa_, "RS256", {}, claims())}).status, 200);
    issuer_.fail();
    EXPECT_EQ(server.post(echoCall(2), {"Authorization: Bearer " + signedToken(rsa_, "RS256", {}, claims("u9"))}).status,
              200);
    SigningKey unknown(SigningKey::RSA, "rsa-9");
    EXPECT_EQ(server.post(echoCall(3), {"Authorization: Bearer " + signedToken(unknown, "RS256", {}, claims())}).status,
              401);
    EXPECT_EQ(paidRequests(), 3);
}

}  // namespace
