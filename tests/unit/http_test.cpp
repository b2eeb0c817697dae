// The libcurl HTTP facility against a real kavrel-sandbox on 127.0.0.1.
#include "net/http.h"
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/fakes.h"
#include "support/listener.h"
#include "support/sandbox.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using platform::HttpClient;
using platform::HttpFailure;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::kMaxResponseBodyBytes;
using testing_support::libraryMapped;
using testing_support::Sandbox;

constexpr auto kTimeout = std::chrono::seconds(20);

// Runs in a fresh process (the thread-safe death-test style re-executes the test
// binary), so no earlier test has loaded libcurl yet.
TEST(HttpLoading, LibcurlIsLoadedOnFirstRequestOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (libraryMapped("libcurl.so")) std::exit(2);
            HttpClient client(kTimeout, platform::fakeEnv({}));
            if (libraryMapped("libcurl.so")) std::exit(3);
            auto res = client.send({"GET", "http://127.0.0.1:1/", {}, std::nullopt, false});
            if (res || !libraryMapped("libcurl.so")) std::exit(4);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

class HttpTest : public testing_support::SharedSandbox {
protected:
    std::string url(const std::string& path) { return sb().url() + path; }
    HttpRequest get(const std::string& path) { return {"GET", url(path), {}, std::nullopt, false}; }
    json onlyRequest() {
        json all = sb().requests();
        EXPECT_EQ(all.size(), 1u) << all.dump();
        return all.size() == 1 ? all[0] : json::object();
    }

    HttpClient client{kTimeout, platform::fakeEnv({})};
};

struct SendCase {
    const char* name;
    std::string method;
    std::vector<platform::HttpHeader> headers;
    std::optional<std::string> body;
    std::optional<std::string> wantContentLength;
    std::optional<std::string> wantContentType;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyAsGiven) {
    const std::string binary("a\0b\xc3\xa9", 5);  // the sandbox records bodies as UTF-8 text
    const std::string large(2 << 20, 'x');  // big enough for libcurl to want "Expect: 100-continue"
    const SendCase cases[] = {
        {"get without body", "GET", {{"Accept", "application/json"}}, std::nullopt, std::nullopt, std::nullopt},
        {"get with empty body", "GET", {}, std::string(), "0", std::nullopt},
        {"post json", "POST", {{"Content-Type", "application/json"}}, std::string("{\"a\":1}"), "7",
         "application/json"},
        {"post without body", "POST", {}, std::nullopt, "0", std::nullopt},
        {"post binary without content type", "POST", {}, binary, "5", std::nullopt},
        {"post large", "POST", {}, large, std::to_string(large.size()), std::nullopt},
        {"put", "PUT", {}, std::string("p"), "1", std::nullopt},
        {"delete without body", "DELETE", {}, std::nullopt, std::nullopt, std::nullopt},
        {"patch", "PATCH", {}, std::string("{}"), "2", std::nullopt},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        sb().reset();
        HttpRequest req{c.method, url("/echo/here?b=2&a=x+y"), c.headers, c.body, false};
        req.headers.push_back({"User-Agent", "kavrel-client/0.1.0"});
        auto res = client.send(req);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, 404);

        json r = onlyRequest();
        EXPECT_EQ(r["method"], c.method);
        EXPECT_EQ(r["target"], "/echo/here?b=2&a=x+y");
        EXPECT_EQ(r["body"].get<std::string>(), c.body.value_or(""));
        EXPECT_EQ(testing_support::recordedHeader(r, "User-Agent"), "kavrel-client/0.1.0");
        EXPECT_EQ(testing_support::recordedHeader(r, "Content-Length"), c.wantContentLength);
        EXPECT_EQ(testing_support::recordedHeader(r, "Content-Type"), c.wantContentType);
        // Nothing libcurl would add on its own.
        EXPECT_EQ(testing_support::recordedHeader(r, "Expect"), std::nullopt);
        EXPECT_EQ(testing_support::recordedHeader(r, "Accept-Encoding"), std::nullopt);
        bool givenAccept = !c.headers.empty() && c.headers[0].name == "Accept";
        EXPECT_EQ(testing_support::recordedHeader(r, "Accept"),
                  givenAccept ? std::optional<std::string>("application/json") : std::nullopt);
    }
}

TEST_F(HttpTest, CapturesStatusAndHeadersOfTheFinalResponse) {
    sb().route({{"path", "/start"}, {"redirect", "/teapot"}, {"headers", {{"X-Hop", "redirect"}}}});
    sb().route({{"path", "/teapot"},
                {"status", 418},
                {"body", "short and stout"},
                {"content_type", "text/plain"},
                {"headers", {{"X-Multi", {"one", "two"}}, {"X-Single", "yes"}}}});
    auto res = client.send(get("/start"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 418);
    EXPECT_EQ(res->body, "short and stout");
    EXPECT_EQ(res->url, url("/teapot"));
    EXPECT_EQ(res->headers["x-multi"], (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(res->headers["X-SINGLE"], (std::vector<std::string>{"yes"}));
    EXPECT_EQ(res->headers["content-type"], (std::vector<std::string>{"text/plain"}));
    EXPECT_EQ(res->headers.count("X-Hop"), 0u);
}

TEST_F(HttpTest, KeepsAtMost16MiBOfABodyWithoutError) {
    const uint64_t sizes[] = {0, 1000, kMaxResponseBodyBytes, kMaxResponseBodyBytes + 1, kMaxResponseBodyBytes + 100000};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        sb().route({{"path", "/big"}, {"body_bytes", size}});
        auto res = client.send(get("/big"));
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->bodyBytesReceived, size);
        ASSERT_EQ(res->body.size(), std::min<uint64_t>(size, kMaxResponseBodyBytes));
        for (size_t i : {size_t{0}, res->body.size() / 2, res->body.size() - 1}) {
            if (i < res->body.size()) {
                EXPECT_EQ(res->body[i], static_cast<char>('a' + i % 26)) << i;
            }
        }
    }
}

TEST_F(HttpTest, RefusedConnectionIsNoResponse) {
    auto res = client.send({"GET", "http://127.0.0.1:1/v1/catalog", {}, std::nullopt, false});
    ASSERT_FALSE(res);
    EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::NoResponse);
    EXPECT_EQ(res.error().message().rfind("Get \"http://127.0.0.1:1/v1/catalog\": ", 0), 0u)
        << res.error().message();
    EXPECT_NE(res.error().message().find("connection refused"), std::string::npos) << res.error().message();
}

struct FailureCase {
    const char* name;
    json route;
    HttpFailure want;
};

TEST_F(HttpTest, BrokenExchangesTellNoResponseFromBodyReadFailure) {
    const FailureCase cases[] = {
        {"closed before any response", {{"path", "/x"}, {"drop", true}}, HttpFailure::NoResponse},
        {"closed mid-body", {{"path", "/x"}, {"body_bytes", 200000}, {"drop_mid_body", true}}, HttpFailure::BodyRead},
        {"time-out before the headers", {{"path", "/x"}, {"delay_ms", 5000}}, HttpFailure::NoResponse},
        {"time-out during the body", {{"path", "/x"}, {"body_bytes", 1000}, {"body_delay_ms", 5000}},
         HttpFailure::BodyRead},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        sb().reset();
        sb().route(c.route);
        HttpClient fresh(std::chrono::milliseconds(500), platform::fakeEnv({}));
        const auto start = std::chrono::steady_clock::now();
        auto res = fresh.send(get("/x"));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(res);
        EXPECT_EQ(platform::httpFailureOf(res.error()), c.want) << res.error().message();
        EXPECT_EQ(res.error().message().rfind("Get \"" + url("/x") + "\": ", 0), 0u) << res.error().message();
        EXPECT_LT(took, std::chrono::seconds(4));  // the 5 s server delays were not waited out
    }
}

// A stop requested while the exchange waits for the answer aborts it; one
// requested before it starts sends nothing.
TEST_F(HttpTest, StopAbortsTheTransfer) {
    const FailureCase cases[] = {
        {"waiting for the headers", {{"path", "/x"}, {"delay_ms", 5000}}, HttpFailure::NoResponse},
        {"reading the body", {{"path", "/x"}, {"body_bytes", 1000}, {"body_delay_ms", 5000}}, HttpFailure::BodyRead},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        sb().reset();
        sb().route(c.route);
        std::stop_source stop;
        std::jthread stopper([&] {
            while (sb().requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
        auto res = client.send(get("/x"), stop.get_token());
        ASSERT_FALSE(res);
        EXPECT_EQ(platform::httpFailureOf(res.error()), c.want) << res.error().message();
        EXPECT_EQ(res.error().message(), "Get \"" + url("/x") + "\": the transfer was stopped");
    }
    sb().reset();
    std::stop_source stopped;
    stopped.request_stop();
    auto res = client.send(get("/x"), stopped.get_token());
    ASSERT_FALSE(res);
    EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::NoResponse);
    EXPECT_TRUE(sb().requests().empty());
    // The client goes on serving exchanges after an aborted one.
    EXPECT_TRUE(client.send(get("/v1/catalog")));
}

TEST_F(HttpTest, OneTimeOutCoversAllRedirects) {
    // Five hops of 200 ms each: every hop is within 500 ms, the whole is not.
    for (int i = 0; i < 5; ++i)
        sb().route({{"path", "/hop" + std::to_string(i)},
                    {"delay_ms", 200},
                    {"redirect", "/hop" + std::to_string(i + 1)}});
    HttpClient fresh(std::chrono::milliseconds(500), platform::fakeEnv({}));
    auto res = fresh.send(get("/hop0"));
    ASSERT_FALSE(res);
    EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::NoResponse) << res.error().message();
}

struct ResendCase {
    const char* name;
    std::string method;
    bool sensitive;
    bool wantOk;
    size_t wantSent;
};

// A request that meets a dead reused connection is sent again only when it cannot
// be billed twice.
TEST_F(HttpTest, NeverResendsBillableRequestsOnADeadConnection) {
    const ResendCase cases[] = {
        {"plain GET", "GET", false, true, 2},
        {"GET with credentials", "GET", true, false, 1},
        {"POST", "POST", false, false, 1},
    };
    for (const ResendCase& c : cases) {
        SCOPED_TRACE(c.name);
        sb().reset();
        HttpClient fresh(kTimeout, platform::fakeEnv({}));
        ASSERT_TRUE(fresh.send(get("/warm-up")));  // the connection that will be reused
        sb().route({{"path", "/pay"}, {"drop", true}, {"times", 1}});
        std::optional<std::string> body;
        if (c.method == "POST") body = "{}";
        auto res = fresh.send({c.method, url("/pay"), {}, body, c.sensitive});
        EXPECT_EQ(res.has_value(), c.wantOk) << (res ? "" : res.error().message());
        if (!res) {
            EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::NoResponse);
        }
        size_t sent = 0;
        for (const json& r : sb().requests()) sent += r["path"] == "/pay";
        EXPECT_EQ(sent, c.wantSent);
    }
}

TEST_F(HttpTest, FollowsTenRedirectsButNotEleven) {
    for (int hops : {10, 11}) {
        SCOPED_TRACE(hops);
        sb().reset();
        for (int i = 0; i < hops; ++i) {
            std::string next = i + 1 == hops ? "/end" : "/r" + std::to_string(i + 1);
            sb().route({{"path", "/r" + std::to_string(i)}, {"redirect", next}});
        }
        sb().route({{"path", "/end"}, {"body", "done"}});
        auto res = client.send(get("/r0"));
        if (hops == 10) {
            ASSERT_TRUE(res) << res.error().message();
            EXPECT_EQ(res->body, "done");
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::NoResponse);
            EXPECT_NE(res.error().message().find("stopped after 10 redirects"), std::string::npos)
                << res.error().message();
        }
    }
}

struct RedirectMethodCase {
    int status;
    std::string wantMethod;
    std::string wantBody;
};

TEST_F(HttpTest, RedirectsChangeMethodAsBrowsersDo) {
    const RedirectMethodCase cases[] = {
        {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{\"n\":1}"}, {308, "POST", "{\"n\":1}"},
    };
    for (const RedirectMethodCase& c : cases) {
        SCOPED_TRACE(c.status);
        sb().reset();
        sb().route({{"path", "/from"}, {"status", c.status}, {"redirect", "/to"}});
        sb().route({{"path", "/to"}, {"body", "ok"}});
        auto res = client.send(
            {"POST", url("/from"), {{"Content-Type", "application/json"}}, std::string("{\"n\":1}"), false});
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "ok");
        json all = sb().requests();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1]["method"], c.wantMethod);
        EXPECT_EQ(all[1]["body"], c.wantBody);
        EXPECT_EQ(testing_support::recordedHeader(all[1], "Content-Type").has_value(), !c.wantBody.empty());
    }
}

struct RedirectRuleCase {
    const char* name;
    std::string location;  // "{url}" stands for the sandbox's base URL
    bool sensitive;
    bool wantFollowed;
    const char* wantText;
};

TEST_F(HttpTest, RedirectsOfCredentialsStayOnTheirHost) {
    const std::string port = sb().url().substr(sb().url().rfind(':') + 1);
    const RedirectRuleCase cases[] = {
        {"same host, with credentials", "/to", true, true, ""},
        {"absolute same host, with credentials", sb().url() + "/to", true, true, ""},
        {"other host, with credentials", "http://localhost:" + port + "/to", true, false, "another host"},
        {"other host, without credentials", "http://localhost:" + port + "/to", false, true, ""},
        {"unsupported scheme", "ftp://127.0.0.1/to", false, false, "unsupported protocol scheme \"ftp\""},
    };
    for (const RedirectRuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        sb().reset();
        sb().route({{"path", "/from"}, {"redirect", c.location}});
        sb().route({{"path", "/to"}, {"body", "arrived"}});
        auto res = client.send({"GET", url("/from"), {{"Authorization", "Bearer t"}}, std::nullopt, c.sensitive});
        EXPECT_EQ(sb().requests().size(), c.wantFollowed ? 2u : 1u);
        if (c.wantFollowed) {
            ASSERT_TRUE(res) << res.error().message();
            EXPECT_EQ(res->body, "arrived");
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::NoResponse);
            EXPECT_NE(res.error().message().find(c.wantText), std::string::npos) << res.error().message();
        }
    }
}

TEST_F(HttpTest, CredentialsFollowARedirectOnlyToTheSameSchemeHostAndPort) {
    testing_support::Listener otherPort("127.0.0.1");
    testing_support::Listener otherHost("127.0.0.2");
    ASSERT_TRUE(otherPort.ok());
    ASSERT_TRUE(otherHost.ok());
    const std::string port = sb().url().substr(sb().url().rfind(':') + 1);
    struct Target {
        std::string location;
        const char* wantText;
    };
    const Target targets[] = {
        {otherPort.url() + "/to", "leads to another port"},
        {otherHost.url() + "/to", "leads to another host"},
        {"http://127.0.0.2:" + port + "/to", "leads to another host"},
        {"https://127.0.0.1:" + port + "/to", "changes the scheme"},
    };
    for (int status : {302, 307}) {
        for (const Target& t : targets) {
            SCOPED_TRACE(std::to_string(status) + " to " + t.location);
            sb().reset();
            sb().route({{"path", "/from"}, {"status", status}, {"redirect", t.location}});
            auto res = client.send({"GET", url("/from"), {{"Authorization", "Bearer t"}}, std::nullopt, true});
            ASSERT_FALSE(res);
            EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::NoResponse);
            EXPECT_NE(res.error().message().find(t.wantText), std::string::npos) << res.error().message();
            EXPECT_EQ(sb().requests().size(), 1u);
        }
    }
    EXPECT_EQ(otherPort.connections(), 0);
    EXPECT_EQ(otherHost.connections(), 0);

    // Without credentials the same redirects are followed: the listeners do answer.
    sb().route({{"path", "/from"}, {"status", 307}, {"redirect", otherHost.url() + "/to"}});
    auto res = client.send({"GET", url("/from"), {}, std::nullopt, false});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "ok");
    EXPECT_EQ(otherHost.connections(), 1);
}

TEST(HttpTls, VerifiesCertificatesAndRefusesCredentialRedirectsToCleartext) {
    testing_support::TlsFiles tls;
    ASSERT_TRUE(tls.ok());
    Sandbox secure({tls.cert(), tls.key(), "", ""});
    Sandbox plain;
    ASSERT_TRUE(secure.ok());
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(secure.url().rfind("https://", 0), 0u);
    const auto trusting = platform::fakeEnv({{"SSL_CERT_FILE", tls.cert()}});

    HttpClient untrusting(kTimeout, platform::fakeEnv({}));
    auto refused = untrusting.send({"GET", secure.url() + "/v1/catalog", {}, std::nullopt, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(platform::httpFailureOf(refused.error()), HttpFailure::NoResponse);
    EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();

    HttpClient client(kTimeout, trusting);
    auto catalog = client.send({"GET", secure.url() + "/v1/catalog", {}, std::nullopt, false});
    ASSERT_TRUE(catalog) << catalog.error().message();
    EXPECT_EQ(catalog->status, 200);

    secure.route({{"path", "/down"}, {"redirect", plain.url() + "/landed"}});
    plain.route({{"path", "/landed"}, {"body", "cleartext"}});
    auto sensitive = client.send({"GET", secure.url() + "/down", {}, std::nullopt, true});
    ASSERT_FALSE(sensitive);
    EXPECT_NE(sensitive.error().message().find("leaves https"), std::string::npos) << sensitive.error().message();
    EXPECT_EQ(plain.requests().size(), 0u);

    auto ordinary = client.send({"GET", secure.url() + "/down", {}, std::nullopt, false});
    ASSERT_TRUE(ordinary) << ordinary.error().message();
    EXPECT_EQ(ordinary->body, "cleartext");
}

struct InvalidCase {
    const char* name;
    HttpRequest request;
    const char* wantText;
};

TEST_F(HttpTest, RefusesUnsafeRequestsBeforeSendingAnything) {
    const std::string u = url("/x");
    const InvalidCase cases[] = {
        {"CR LF in a value", {"GET", u, {{"X-Bad", "a\r\nX-Injected: 1"}}, std::nullopt, false},
         "invalid value for header \"X-Bad\""},
        {"LF in a value", {"GET", u, {{"X-Bad", "a\nb"}}, std::nullopt, false}, "invalid value for header"},
        {"NUL in a value", {"GET", u, {{"X-Bad", std::string("a\0b", 3)}}, std::nullopt, false},
         "invalid value for header"},
        {"CR in a credential", {"GET", u, {{"Authorization", "Bearer t\r"}}, std::nullopt, true},
         "invalid value for header \"Authorization\""},
        {"colon in a name", {"GET", u, {{"X:Bad", "v"}}, std::nullopt, false}, "invalid header name"},
        {"empty name", {"GET", u, {{"", "v"}}, std::nullopt, false}, "invalid header name"},
        {"space in the method", {"GE T", u, {}, std::nullopt, false}, "invalid HTTP method \"GE T\""},
        {"other scheme", {"GET", "ftp://127.0.0.1/x", {}, std::nullopt, false}, "unsupported protocol scheme"},
        {"no URL", {"GET", "not a url", {}, std::nullopt, false}, "invalid URL"},
        {"space in the URL", {"GET", u + " /y", {}, std::nullopt, false}, "invalid URL"},
        // Forms libcurl would read otherwise than the client's own URL parser.
        {"two @ before the host", {"GET", "http://a@b@" + u.substr(7), {}, std::nullopt, false}, "invalid URL"},
        {"port beyond 65535", {"GET", "http://127.0.0.1:65536/x", {}, std::nullopt, false}, "invalid URL"},
        {"sub-delimiter in the host", {"GET", "http://a!b/x", {}, std::nullopt, false}, "invalid URL"},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client.send(c.request);
        ASSERT_FALSE(res);
        EXPECT_EQ(platform::httpFailureOf(res.error()), HttpFailure::InvalidRequest);
        EXPECT_NE(res.error().message().find(c.wantText), std::string::npos) << res.error().message();
    }
    EXPECT_EQ(sb().requests().size(), 0u);
}

TEST_F(HttpTest, ReusesOneConnectionForAllRequestsOfAClient) {
    sb().route({{"path", "/fail"}, {"status", 500}, {"body", "{\"error\":\"boom\"}"}});
    sb().route({{"path", "/huge"}, {"body_bytes", kMaxResponseBodyBytes + 4096}});
    const int64_t before = sb().accepted();
    HttpClient fresh(kTimeout, platform::fakeEnv({}));
    for (int i = 0; i < 30; ++i) {
        HttpRequest req = get("/v1/catalog");
        if (i % 3 == 1) req = {"POST", url("/v1/sessions"), {}, std::string("{\"amount_sats\":5}"), false};
        if (i % 10 == 5) req = get("/fail");
        if (i == 20) req = get("/huge");  // read to its end although most of it is dropped
        auto res = fresh.send(req);
        ASSERT_TRUE(res) << i << ": " << res.error().message();
    }
    EXPECT_EQ(sb().accepted() - before, 1);
    EXPECT_EQ(sb().served(), 1);
}

TEST_F(HttpTest, ProxyFromTheEnvironmentCarriesOtherHosts) {
    // The sandbox stands in for the proxy: it records the absolute request target.
    HttpClient proxied(kTimeout, platform::fakeEnv({{"HTTP_PROXY", sb().url()}}));
    auto res = proxied.send({"GET", "http://kavrel.invalid/through?x=1", {}, std::nullopt, false});
    ASSERT_TRUE(res) << res.error().message();
    json r = onlyRequest();
    EXPECT_EQ(r["target"], "http://kavrel.invalid/through?x=1");

    // Loopback is never proxied, even with a dead proxy configured.
    HttpClient deadProxy(kTimeout, platform::fakeEnv({{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", ""}}));
    auto direct = deadProxy.send(get("/v1/catalog"));
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->status, 200);
}

// The proxy and the credential rule must judge the host libcurl connects to, which
// reads numeric IPv4 forms such as 127.1 as 127.0.0.1.
TEST_F(HttpTest, JudgesTheHostLibcurlConnectsTo) {
    const std::string port = sb().url().substr(sb().url().rfind(':') + 1);
    HttpClient deadProxy(kTimeout, platform::fakeEnv({{"HTTP_PROXY", "http://127.0.0.1:1"}}));
    for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1"}) {
        SCOPED_TRACE(host);
        auto direct = deadProxy.send({"GET", "http://" + std::string(host) + ":" + port + "/v1/catalog", {}, std::nullopt, false});
        ASSERT_TRUE(direct) << direct.error().message();
        EXPECT_EQ(direct->status, 200);
    }

    sb().route({{"path", "/relative"}, {"redirect", "/to"}});
    sb().route({{"path", "/numeric"}, {"redirect", "http://2130706433:" + port + "/to"}});
    sb().route({{"path", "/to"}, {"body", "arrived"}});
    for (const std::string& from : {"http://127.1:" + port + "/relative", url("/numeric")}) {
        SCOPED_TRACE(from);
        auto res = client.send({"GET", from, {{"Authorization", "Bearer t"}}, std::nullopt, true});
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "arrived");
    }
}

// Only scheme and host are the client's to read: the path goes out as written,
// even where the URL parser would refuse its escapes.
TEST_F(HttpTest, SendsThePathAsWritten) {
    // Escapes are not checked or decoded, and no dot segment is resolved.
    for (const std::string target : {"/odd%zz/%?q=%", "/kavrel/../other/x", "/kavrel/./x", "/kavrel/%2e%2e/x"}) {
        SCOPED_TRACE(target);
        sb().reset();
        auto res = client.send(get(target));
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(onlyRequest()["target"], target);
    }
}

struct ProxyCase {
    std::map<std::string, std::string, std::less<>> env;
    std::string scheme;
    std::string host;
    std::string want;
};

TEST(SelectProxy, FollowsTheStandardVariables) {
    const ProxyCase cases[] = {
        {{}, "https", "api.kavrel.com", ""},
        {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "api.kavrel.com", "http://p:3128"},
        {{{"https_proxy", "http://low:1"}}, "https", "api.kavrel.com", "http://low:1"},
        {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https", "x.com", "http://up:1"},
        {{{"HTTPS_PROXY", "http://p:1"}}, "http", "x.com", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "https", "x.com", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "x.com", "http://p:1"},
        {{{"http_proxy", "p:1"}}, "HTTP", "x.com", "p:1"},
        // Loopback is never proxied.
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "localhost", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "LocalHost", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "127.0.0.1", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "127.200.3.4", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "::1", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "128.0.0.1", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}}, "http", "localhost.example", "http://p:1"},
        // NO_PROXY: names, domain suffixes, ports ignored, "*".
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "kavrel.com"}}, "https", "kavrel.com", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "kavrel.com"}}, "https", "api.kavrel.com", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "kavrel.com"}}, "https", "notkavrel.com", "p:1"},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".kavrel.com"}}, "https", "api.kavrel.com", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".kavrel.com"}}, "https", "kavrel.com", "p:1"},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.kavrel.com"}}, "https", "api.kavrel.com", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.com, Kavrel.COM:443 ,b.com"}}, "https", "kavrel.com", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "https", "anything.org", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"no_proxy", "kavrel.com"}}, "https", "kavrel.com", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.com"}, {"no_proxy", "kavrel.com"}}, "https", "kavrel.com",
         "p:1"},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https", "10.1.2.3", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "[2001:db8::1]:443"}}, "https", "2001:db8::1", ""},
        {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ",,"}}, "https", "kavrel.com", "p:1"},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.scheme + "://" + c.host);
        EXPECT_EQ(platform::selectProxy(platform::fakeEnv(c.env), c.scheme, c.host), c.want);
    }
}

TEST_F(HttpTest, TimeOutsWithoutLimitOrBeyondRangeStillWork) {
    for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5),
                         std::chrono::nanoseconds::max()}) {
        SCOPED_TRACE(timeout.count());
        HttpClient c(timeout, platform::fakeEnv({}));
        auto res = c.send(get("/v1/catalog"));
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, 200);
    }
}

// libcurl writes its words for a failure into a buffer the handle keeps between
// exchanges: each failure on one kept handle reads its own, never the last one's,
// and a success after them reads none.
TEST_F(HttpTest, EachFailureOnAKeptHandleTellsItsOwnReason) {
    sb().route({{"path", "/slow"}, {"delay_ms", 5000}});
    sb().route({{"path", "/dropped"}, {"drop", true}});
    HttpClient kept(std::chrono::milliseconds(500), platform::fakeEnv({}));
    const struct {
        std::string url;
        std::string want;     // in the message
        std::string notWant;  // the reason of the failure before
    } cases[] = {
        {"http://127.0.0.1:1/v1/catalog", "connection refused", "timed out"},
        {url("/slow"), "timed out after", "refused"},
        {url("/dropped"), "Empty reply from server", "timed out"},
        {"http://127.0.0.1:1/again", "connection refused", "Empty reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto res = kept.send({"GET", c.url, {}, std::nullopt, false});
        ASSERT_FALSE(res);
        const std::string message = res.error().message();
        EXPECT_EQ(message.rfind("Get \"" + c.url + "\": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.want), std::string::npos) << message;
        EXPECT_EQ(message.find(c.notWant), std::string::npos) << message;
    }
    auto ok = kept.send(get("/v1/catalog"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
}

}  // namespace
