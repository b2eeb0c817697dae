// `kavrel catalog` and `kavrel balance` against kavrel-sandbox: the headers on the
// wire, status errors, malformed and oversized bodies, transport failures, TLS, and
// where the bearer token comes from and where it may go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "support.h"

using testing_support::exists;
using testing_support::fileMode;
using testing_support::readFileText;
using testing_support::recordedHeader;
using testing_support::runKavrel;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::SandboxOptions;
using testing_support::TempDir;
using testing_support::TlsFiles;
using testing_support::writeFileText;
using testing_support::listDir;

namespace {

using Env = std::map<std::string, std::string>;

// 16u << 20 is 16 * 1,048,576 = 16,777,216 bytes. Both size tests derive their bodies and their
// expected output from this value, so it has to equal the limit the program applies when it reads
// a response.
constexpr size_t kBodyCap = 16u << 20;

// A port on 127.0.0.1 that nothing listens on: bound, read back, closed.
int closedPort() {
    // The zeroed sin_port lets the kernel pick a free port, and getsockname reads the choice back.
    // listen is not called, so a later connection attempt is refused. The number is held just
    // until close, so callers ask for a fresh one right before they use it. The result is 0 if
    // bind or getsockname fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// The sandbox's generated body: "abc...zabc..." of `n` bytes.
std::string alphabetBytes(size_t n) {
    std::string s(n, '\0');
    // Index 0 gives 'a', 25 gives 'z' and 26 gives 'a' again. Because neighbouring bytes differ, a
    // lost or repeated byte shows up in a comparison, which a run of one letter would hide.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// GoogleTest builds a new fixture object for each test, so tests share neither the home directory
// nor the sandbox. A test scripts the sandbox, runs the program with a map from env() or
// envWith(), and then compares exit status, both output streams and the requests the sandbox
// recorded. Within one test the sandbox keeps its state between runs, which is why loops use
// routes with "times" 1 or call reset().
class Service : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // sandbox that did not start.
    void SetUp() override { ASSERT_TRUE(sandbox.ok()); }

    // KAVREL_TOKEN is left out on purpose of the map: with env() alone, a token can come just from
    // the file under the temporary HOME.
    Env env() const {
        return {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"KAVREL_BASE_URL", sandbox.url()}};
    }
    // The extra entries are assigned after the base ones, so they replace them. Passing
    // KAVREL_BASE_URL, for instance, points the program away from the fixture's sandbox while HOME
    // stays the same.
    Env envWith(std::initializer_list<std::pair<const std::string, std::string>> extra) const {
        Env e = env();
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::string tokenFile() const { return home.path() + "/.config/kavrel/token"; }
    // The explicit chmod calls set the exact bits whatever the umask is. With umask 022, a file
    // created with mode 0666 would end up as 0644, and a test that depends on the requested mode
    // would check something else.
    void writeToken(const std::string& content, mode_t mode = 0600) {
        std::filesystem::create_directories(home.path() + "/.config/kavrel");
        chmod((home.path() + "/.config/kavrel").c_str(), 0700);
        writeFileText(tokenFile(), content, mode);
        chmod(tokenFile().c_str(), mode);
    }
    std::string url(const std::string& path) const { return sandbox.url() + path; }

    TempDir home;
    Sandbox sandbox;
};

// The served body holds what the printed record must cope with: unknown members ("version",
// "extra") are dropped, "Method" is accepted for "method", and a null entry becomes a record of
// empty strings and a zero price. The characters <, > and & come out unescaped, and the surplus
// argument "extra" is ignored.
TEST_F(Service, CatalogSendsPublicRequestAndPrintsRecord) {
    sandbox.setCatalog(R"({"version":3,"auth":["bearer"],"session":{"min_sats":10},)"
                       R"("endpoints":[{"path":"/api/echo","method":"POST","cost_sats":1,)"
                       R"("description":"Echo <a> & b","extra":true},{"Method":"get"},null]})");
    // A token in the environment must not travel with a public request.
    auto r = runKavrel({"catalog", "extra"}, envWith({{"KAVREL_TOKEN", "secret"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n"
              "  \"auth\": [\n"
              "    \"bearer\"\n"
              "  ],\n"
              "  \"session\": {\n"
              "    \"min_sats\": 10\n"
              "  },\n"
              "  \"endpoints\": [\n"
              "    {\n"
              "      \"path\": \"/api/echo\",\n"
              "      \"method\": \"POST\",\n"
              "      \"cost_sats\": 1,\n"
              "      \"description\": \"Echo <a> & b\"\n"
              "    },\n"
              "    {\n"
              "      \"path\": \"\",\n"
              "      \"method\": \"get\",\n"
              "      \"cost_sats\": 0,\n"
              "      \"description\": \"\"\n"
              "    },\n"
              "    {\n"
              "      \"path\": \"\",\n"
              "      \"method\": \"\",\n"
              "      \"cost_sats\": 0,\n"
              "      \"description\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}\n");

    auto reqs = sandbox.requests();
    // This has to be a fatal assertion, because the checks below index reqs[0]. The same pattern
    // guards the other tests that look into the request log.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["target"], "/v1/catalog");
    EXPECT_EQ(reqs[0]["body"], "");
    EXPECT_EQ(recordedHeader(reqs[0], "accept"), "application/json");
    EXPECT_EQ(recordedHeader(reqs[0], "user-agent"), "kavrel-client/0.1.0");
    EXPECT_EQ(recordedHeader(reqs[0], "authorization"), std::nullopt);
    EXPECT_EQ(recordedHeader(reqs[0], "content-type"), std::nullopt);
    // Headers are recorded as arrays under lower-case names, so a size of 1 proves that Accept was
    // sent once and not repeated.
    EXPECT_EQ(reqs[0]["headers"]["accept"].size(), 1u);
}

// false, 0, "" and {} are values that are present, so a test for emptiness in place of a test for
// null would lose them. An empty endpoints list likewise stays [] and does not turn into null. A
// body of plain null is treated like {}. The last case serves session before auth and expects auth
// first, so the output order is fixed.
TEST_F(Service, CatalogOptionalMembers) {
    // "auth" and "session" are left out only when absent or null; missing
    // endpoints are written as null.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "{\n  \"endpoints\": null\n}\n"},
        {R"({"endpoints":null,"auth":null})", "{\n  \"endpoints\": null\n}\n"},
        {"null", "{\n  \"endpoints\": null\n}\n"},
        {" {\"session\":null} ", "{\n  \"endpoints\": null\n}\n"},
        {R"({"endpoints":[],"auth":false,"session":0})",
         "{\n  \"auth\": false,\n  \"session\": 0,\n  \"endpoints\": []\n}\n"},
        {R"({"session":"","auth":{}})", "{\n  \"auth\": {},\n  \"session\": \"\",\n  \"endpoints\": null\n}\n"},
    };
    for (const auto& [body, want] : cases) {
        SCOPED_TRACE(body);
        sandbox.setCatalog(body);
        auto r = runKavrel({"catalog"}, env());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
    }
}

TEST_F(Service, CatalogUnderPathPrefix) {
    sandbox.route({{"path", "/prefix/v1/catalog"},
                   {"body", R"({"endpoints":[{"path":"/x","method":"GET","cost_sats":2,"description":"d"}]})"}});
    // Spaces around the base URL and all slashes at its end are removed before the path is
    // appended: " .../prefix/// " plus "/v1/catalog" gives "/prefix/v1/catalog", with no doubled
    // slash in the target.
    auto r = runKavrel({"catalog"}, envWith({{"KAVREL_BASE_URL", " " + sandbox.url() + "/prefix/// "}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"cost_sats\": 2"), std::string::npos) << r.out;
    auto reqs = sandbox.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], "/prefix/v1/catalog");
}

TEST_F(Service, InvalidCatalogBodiesAreRefused) {
    struct Case {
        int status;
        std::string body;
        std::string contentType = "application/json";
    };
    // A price must be written as an integer: 1.0 and 1e2 are refused although their values are
    // whole. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. The 204
    // and 299 cases lie inside 2xx, so they pass the status check and fail in the decoder instead.
    const Case cases[] = {
        {200, R"({"endpoints":[{"path":"/a","cost_sats":1.5}]})"},
        {200, R"({"endpoints":[{"path":"/a","cost_sats":1.0}]})"},
        {200, R"({"endpoints":[{"path":"/a","cost_sats":"10"}]})"},
        {200, R"({"endpoints":[{"path":"/a","cost_sats":1e2}]})"},
        {200, R"({"endpoints":[{"path":"/a","cost_sats":9223372036854775808}]})"},
        {200, R"({"endpoints":[{"path":7}]})"},
        {200, R"({"endpoints":{}})"},
        {200, R"([{"path":"/a"}])"},
        {200, R"({"endpoints":[]} {})"},
        {200, "<html><body>maintenance</body></html>", "text/html"},
        {204, ""},
        {299, "not json either", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // With "times" set to 1 the route serves a single request, so it is used up by this run
        // and cannot answer for the next case.
        sandbox.route({{"path", "/v1/catalog"}, {"status", c.status}, {"body", c.body},
                       {"content_type", c.contentType}, {"times", 1}});
        auto r = runKavrel({"catalog"}, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string prefix = "kavrel: catalog response was invalid: ";
        // rfind with position 0 can match at index 0 only, so this is a "starts with" test. It is
        // used in this way throughout.
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        // The extra 1 stands for the closing newline; anything beyond it is at least one character
        // of the decoder's reason.
        EXPECT_GT(r.err.size(), prefix.size() + 1) << "the decoder's reason is missing";
    }
    // The signed 64-bit limits themselves are prices like any other.
    sandbox.setCatalog(R"({"endpoints":[{"cost_sats":-9223372036854775808},{"cost_sats":9223372036854775807}]})");
    auto r = runKavrel({"catalog"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    // The comma belongs to the searched text, so a number with further digits or a decimal part
    // would not match.
    EXPECT_NE(r.out.find("\"cost_sats\": -9223372036854775808,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"cost_sats\": 9223372036854775807,"), std::string::npos) << r.out;
}

TEST_F(Service, StatusOutside2xxBecomesServiceError) {
    const std::string longBody = alphabetBytes(5000);
    // 1 + 1500 * 2 bytes: the cut at 2000 falls inside a two-byte character.
    std::string accented = "a";
    // Character i occupies bytes 1 + 2i and 2 + 2i, so byte 1999, the last one kept, is the first
    // half of character 999. The expected text therefore ends in a lone 0xC3: the limit counts
    // bytes, and a split character is neither dropped nor replaced.
    for (int i = 0; i < 1500; ++i) accented += "\xc3\xa9";
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // Trimming comes before the cut. In the 429 case the two leading newlines do not use up any of
    // the 2000 bytes, so the message holds the first 2000 bytes of longBody. In the last case the
    // closing \r is trimmed away, while the inner newline becomes the two characters \n and the
    // escape byte becomes the four characters \x1b. A 300 without a redirect target is reported
    // like any other status outside 2xx.
    const Case cases[] = {
        {404, "  not here \n", "Kavrel returned HTTP 404: not here"},
        {500, "", "Kavrel returned HTTP 500: "},
        {503, " \r\n\t ", "Kavrel returned HTTP 503: "},
        {402, R"({"error":"insufficient balance"})", R"(Kavrel returned HTTP 402: {"error":"insufficient balance"})"},
        {429, "\n\n" + longBody + "\n", "Kavrel returned HTTP 429: " + longBody.substr(0, 2000)},
        {418, accented, "Kavrel returned HTTP 418: " + accented.substr(0, 2000)},
        {300, "choose", "Kavrel returned HTTP 300: choose"},
        // The body reaches the terminal as one inert line.
        {500, "bad\n\x1b[31mred\r", "Kavrel returned HTTP 500: bad\\n\\x1b[31mred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        for (const char* cmd : {"catalog", "balance"}) {
            SCOPED_TRACE(cmd);
            std::string path = std::string("/v1/") + cmd;
            sandbox.route({{"path", path}, {"status", c.status}, {"body", c.body},
                           {"content_type", "text/plain"}, {"times", 1}});
            // balance needs a token before it sends a request, and catalog leaves the variable
            // unused, so one environment serves both commands.
            auto r = runKavrel({cmd}, envWith({{"KAVREL_TOKEN", "tok"}}));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kavrel: " + c.want + "\n");
        }
    }
    // The service's own refusal of an unknown token.
    auto r = runKavrel({"balance"}, envWith({{"KAVREL_TOKEN", "unknown"}}));
    EXPECT_EQ(r.err, "kavrel: Kavrel returned HTTP 401: {\"error\":\"missing or invalid bearer token\"}\n");
}

TEST_F(Service, BalanceSendsTokenAndPrintsBodyAsServed) {
    sandbox.seedSession("tok-1", 42);
    for (const char* auth : {"bearer", "qel402"}) {
        SCOPED_TRACE(auth);
        // The reset empties the request log so that the count below covers this round alone. The
        // session is seeded after it, since anything seeded earlier cannot be relied on.
        sandbox.reset();
        sandbox.seedSession("tok-1", 42);
        auto r = runKavrel({"balance", "extra"}, envWith({{"KAVREL_TOKEN", " tok-1\n"}, {"KAVREL_AUTH", auth}}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\n  \"balance_sats\": 42\n}\n");
        EXPECT_EQ(r.err, "");
        auto reqs = sandbox.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["method"], "GET");
        EXPECT_EQ(reqs[0]["target"], "/v1/balance");
        // Comparing with the whole array checks two things at once: the header is sent once, and
        // the token " tok-1\n" was trimmed before it was put behind "Bearer ". Both KAVREL_AUTH
        // values must give this same header.
        EXPECT_EQ(reqs[0]["headers"]["authorization"], nlohmann::json::array({"Bearer tok-1"}));
        EXPECT_EQ(recordedHeader(reqs[0], "accept"), "application/json");
        EXPECT_EQ(recordedHeader(reqs[0], "user-agent"), "kavrel-client/0.1.0");
        EXPECT_EQ(recordedHeader(reqs[0], "content-type"), std::nullopt);
    }

    // Key order and number spelling are the service's; a non-JSON body is trimmed.
    const std::pair<std::string, std::string> bodies[] = {
        {R"({"b":1.50,"a":[],"c":{}})", "{\n  \"b\": 1.50,\n  \"a\": [],\n  \"c\": {}\n}\n"},
        {"\n  plain words \n", "plain words\n"},
        {"", "\n"},
    };
    // The printed form has to be made from the text and not from decoded values: a double would
    // turn 1.50 into 1.5, and a sorted map would move "a" ahead of "b". An empty body leaves just
    // the final newline.
    for (const auto& [body, want] : bodies) {
        sandbox.route({{"path", "/v1/balance"}, {"body", body}, {"times", 1}});
        auto r = runKavrel({"balance"}, envWith({{"KAVREL_TOKEN", "tok-1"}}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
    }
}

// The first size fits exactly and the second is one byte too long, yet both runs succeed with the
// same output: the surplus byte is dropped without an error. The output is one byte longer than
// the cap because of the newline that ends it. Byte 16,777,215, the last one kept, is 'n'
// (remainder 13), so trimming white space does not change the length.
TEST_F(Service, ResponseBodyIsCutAt16MiB) {
    for (size_t size : {kBodyCap, kBodyCap + 1}) {
        SCOPED_TRACE(size);
        sandbox.route({{"path", "/v1/balance"}, {"body_bytes", size}, {"content_type", "text/plain"}, {"times", 1}});
        auto r = runKavrel({"balance"}, envWith({{"KAVREL_TOKEN", "tok"}}));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), kBodyCap + 1);
        // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print two strings
        // of 16 MiB.
        EXPECT_TRUE(r.out == alphabetBytes(kBodyCap) + "\n");
    }
}

TEST_F(Service, CatalogKeepsExactlyTheFirst16MiB) {
    // Valid JSON of exactly 16 MiB followed by one stray byte: only a reader that
    // keeps exactly 16,777,216 bytes sees a valid catalog.
    const std::string head = R"({"endpoints":[{"path":"/big","method":"GET","cost_sats":4,"description":"d"}],"pad":")";
    // The 2 leaves room for the closing quote and brace, so head, padding and ending add up to
    // exactly kBodyCap. The padding sits in the unknown member "pad", which is not printed, so the
    // expected output stays small.
    std::string body = head + std::string(kBodyCap - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), kBodyCap);
    sandbox.setCatalog(body + "x");
    auto r = runKavrel({"catalog"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n  \"endpoints\": [\n    {\n      \"path\": \"/big\",\n      \"method\": \"GET\",\n"
              "      \"cost_sats\": 4,\n      \"description\": \"d\"\n    }\n  ]\n}\n");

}

TEST_F(Service, TransportFailures) {
    struct Case {
        std::string name;
        nlohmann::json route;  // null: the base URL points at a closed port
        bool noResponse;       // "request failed: ..." rather than a failed body read
    };
    // The last column marks where the exchange breaks. In the first three cases no response
    // headers arrive, and in the last two they do and the body fails afterwards. The delays of
    // 3000 ms are well beyond the one-second limit set below, so the program's own time-out ends
    // those runs.
    const Case cases[] = {
        {"refused", nullptr, true},
        {"time-out before headers", {{"delay_ms", 3000}}, true},
        {"closed without response", {{"drop", true}}, true},
        {"closed mid-body", {{"drop_mid_body", true}, {"body_bytes", 200000}}, false},
        {"time-out mid-body", {{"body_delay_ms", 3000}, {"body_bytes", 200000}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* cmd : {"catalog", "balance"}) {
            SCOPED_TRACE(cmd);
            Env e = envWith({{"KAVREL_TOKEN", "tok"}, {"KAVREL_TIMEOUT_SECONDS", "1"}});
            std::string base = sandbox.url();
            if (c.route.is_null()) {
                base = "http://127.0.0.1:" + std::to_string(closedPort());
                e["KAVREL_BASE_URL"] = base;
            } else {
                // The table entry is const and is used for both commands, so each run completes
                // its own copy with the path it is going to request.
                nlohmann::json route = c.route;
                route["path"] = std::string("/v1/") + cmd;
                route["times"] = 1;
                route["content_type"] = "text/plain";
                sandbox.route(route);
            }
            auto r = runKavrel({cmd}, e);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // The error quotes the method and the full URL before the reason. What follows the
            // colon is not compared, since its wording depends on the kind of failure.
            const std::string op = "Get \"" + base + "/v1/" + cmd + "\": ";
            const std::string want = c.noResponse ? "kavrel: request failed: " + op : "kavrel: " + op;
            EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
            // The first newline is also the last character, so the error is exactly one line.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}

TEST_F(Service, TlsWithTrustedAndUntrustedCertificates) {
    // Two separate sets of certificate files: the server uses the first, and the second serves
    // below as a trust store that does not vouch for the server. The fixture's own sandbox speaks
    // plain HTTP, hence the additional one.
    TlsFiles tls;
    TlsFiles other;
    ASSERT_TRUE(tls.ok() && other.ok());
    Sandbox https(SandboxOptions{.tlsCert = tls.cert(), .tlsKey = tls.key(), .catalogFile = {}, .openapiFile = {}});
    ASSERT_TRUE(https.ok());
    ASSERT_EQ(https.url().rfind("https://", 0), 0u);
    https.seedSession("tls-tok", 5);

    // SSL_CERT_FILE names the server's own certificate, which is what makes the connection
    // acceptable to the client.
    Env e = envWith({{"KAVREL_BASE_URL", https.url()}, {"KAVREL_TOKEN", "tls-tok"}, {"SSL_CERT_FILE", tls.cert()}});
    auto r = runKavrel({"catalog"}, e);
    EXPECT_EQ(r.status, 0) << r.err;
    r = runKavrel({"balance"}, e);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"balance_sats\": 5\n}\n");
    EXPECT_EQ(https.requests().size(), 2u);

    // Clears the two successful requests, so the count of zero at the end refers to the untrusted
    // runs alone.
    https.reset();
    // An empty optional means that no trust file is given and the system store decides. Since e
    // already holds SSL_CERT_FILE, that case has to erase the entry and not merely leave it unset.
    for (std::optional<std::string> ca : {std::optional<std::string>{}, std::optional<std::string>{other.cert()}}) {
        SCOPED_TRACE(ca.value_or("system store"));
        Env untrusted = e;
        if (ca) {
            untrusted["SSL_CERT_FILE"] = *ca;
        } else {
            untrusted.erase("SSL_CERT_FILE");
        }
        for (const char* cmd : {"catalog", "balance"}) {
            auto f = runKavrel({cmd}, untrusted);
            EXPECT_EQ(f.status, 1);
            EXPECT_EQ(f.out, "");
            EXPECT_EQ(f.err.rfind("kavrel: request failed: Get \"" + https.url() + "/v1/" + cmd + "\": ", 0), 0u)
                << f.err;
        }
    }
    // The runs fail during the TLS handshake, before a request is written, so the token has not
    // reached the server either.
    EXPECT_EQ(https.requests().size(), 0u);
}

TEST_F(Service, TokenSourcesAndTokenFileChecks) {
    sandbox.seedSession("env-token", 7);
    sandbox.seedSession("file-token", 9);
    // The two seeded sessions hold different balances, 7 and 9, so the printed number tells which
    // source supplied the token. An envToken of nullopt leaves the variable unset, which is not
    // the same case as a blank one.
    enum class File { Missing, Regular, Directory };
    struct Case {
        std::string name;
        std::optional<std::string> envToken;
        File file;
        std::string content;
        mode_t mode;
        std::string want;  // stdout, or the error line when it starts with "kavrel: "
    };
    const std::string fromEnv = "{\n  \"balance_sats\": 7\n}\n";
    const std::string fromFile = "{\n  \"balance_sats\": 9\n}\n";
    const std::string path = tokenFile();
    const std::string tooPermissive = "kavrel: token file " + path + " is too permissive; require mode 0600\n";
    // Only group and other bits make a file too permissive: 0700 passes, while 0640, 0604 and 0620
    // each carry one such bit. The mode is judged before the content, so an empty file with 0644
    // gets the permission error and not the one about emptiness. With a usable token in the
    // environment the file is not examined at all, even if it is a directory.
    const Case cases[] = {
        {"environment wins over file", "env-token", File::Regular, "file-token\n", 0600, fromEnv},
        {"environment trimmed, no file", " \tenv-token\r\n", File::Missing, "", 0, fromEnv},
        {"environment ignores open file", "env-token", File::Regular, "file-token\n", 0666, fromEnv},
        {"environment ignores directory", "env-token", File::Directory, "", 0755, fromEnv},
        {"blank environment falls back", "  \n ", File::Regular, "file-token\n", 0600, fromFile},
        {"file content trimmed", std::nullopt, File::Regular, "  file-token\n\n", 0600, fromFile},
        {"owner read only", std::nullopt, File::Regular, "file-token", 0400, fromFile},
        {"owner bits are not checked", std::nullopt, File::Regular, "file-token", 0700, fromFile},
        {"group may read", std::nullopt, File::Regular, "file-token\n", 0640, tooPermissive},
        {"others may read", std::nullopt, File::Regular, "file-token\n", 0604, tooPermissive},
        {"group may write", std::nullopt, File::Regular, "file-token\n", 0620, tooPermissive},
        {"permissive and empty", std::nullopt, File::Regular, "", 0644, tooPermissive},
        {"no token anywhere", std::nullopt, File::Missing, "", 0,
         "kavrel: no bearer token configured; pipe it to `kavrel config set-token` or set KAVREL_TOKEN\n"},
        {"empty file", std::nullopt, File::Regular, "", 0600, "kavrel: bearer token file is empty\n"},
        {"blank file", std::nullopt, File::Regular, " \r\n\n\t", 0600, "kavrel: bearer token file is empty\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.reset();
        sandbox.seedSession("env-token", 7);
        sandbox.seedSession("file-token", 9);
        // Each case must start without the remains of the previous one. A directory left at the
        // token path would get in the way of the regular file that the next case writes there.
        std::filesystem::remove_all(home.path() + "/.config");
        if (c.file == File::Regular) writeToken(c.content, c.mode);
        if (c.file == File::Directory) {
            std::filesystem::create_directories(path);
            chmod(path.c_str(), c.mode);
        }
        Env e = env();
        if (c.envToken) e["KAVREL_TOKEN"] = *c.envToken;
        auto r = runKavrel({"balance"}, e);
        // The expected text selects the branch: an error line starts with "kavrel: ", and a
        // balance starts with a brace. In the error branch the empty request log shows that the
        // token was rejected before anything was sent.
        if (c.want.rfind("kavrel: ", 0) == 0) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.want);
            EXPECT_EQ(sandbox.requests().size(), 0u) << "a request was sent";
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.want);
        }
        // Reading must leave no trace: same content, same mode, and no second file next to the
        // token. The check for a missing file below adds that looking for a token does not create
        // its directory.
        if (c.file == File::Regular) {
            EXPECT_EQ(readFileText(path), c.content);
            EXPECT_EQ(fileMode(path), static_cast<int>(c.mode));
            EXPECT_EQ(listDir(home.path() + "/.config/kavrel"), std::set<std::string>{"token"});
        }
        if (c.file == File::Missing) {
            EXPECT_FALSE(exists(home.path() + "/.config"));
        }
    }
}

// A FIFO or a device where the token file belongs, directly or through a link,
// is refused at once with one line (reading it would wait for ever or read
// nothing a token could be); a link to a private regular file is followed.
TEST_F(Service, TokenFileThatIsNotARegularFileIsRefusedAtOnce) {
    sandbox.seedSession("file-token", 9);
    const std::string path = tokenFile();
    const std::string notRegular = "kavrel: token file " + path + " is not a regular file\n";
    const struct {
        std::string name;
        std::function<void()> prepare;
        std::string want;  // stdout, or the error line when it starts with "kavrel: "
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, notRegular},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
             ASSERT_EQ(::symlink((home / "fifo").c_str(), path.c_str()), 0);
         },
         notRegular},
        {"a link to a device", [&] { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }, notRegular},
        {"a link to a private file",
         [&] {
             writeFileText(home / "secret", "file-token\n", 0600);
             ASSERT_EQ(::symlink((home / "secret").c_str(), path.c_str()), 0);
         },
         "{\n  \"balance_sats\": 9\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home.path() + "/.config");
        std::filesystem::remove(home / "fifo");
        writeToken("");
        std::filesystem::remove(path);
        c.prepare();
        sandbox.reset();
        sandbox.seedSession("file-token", 9);
        // A run that waits on the file is killed and fails the case instead of hanging it.
        auto r = testing_support::runProgram(KAVREL_BINARY, {"balance"}, env(), "", std::chrono::seconds(15));
        if (c.want.starts_with("kavrel: ")) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.want);
            EXPECT_EQ(sandbox.requests().size(), 0u);
            auto shown = testing_support::runProgram(KAVREL_BINARY, {"config", "show"}, env(), "", std::chrono::seconds(15));
            EXPECT_EQ(shown.status, 0) << shown.err;
            EXPECT_NE(shown.out.find("\"token_configured\": false"), std::string::npos) << shown.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.want);
        }
    }
}

TEST_F(Service, TokenFileReplacedByDirectoryGivesFileSystemError) {
    std::filesystem::create_directories(tokenFile());
    // 0700 has no group or other bits, so the permission check cannot be the reason for the
    // failure.
    chmod(tokenFile().c_str(), 0700);
    auto r = runKavrel({"balance"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(tokenFile()), std::string::npos) << r.err;
    // The first letter is left out so that both "Is a directory" and "is a directory" match.
    EXPECT_NE(r.err.find("s a directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no bearer token configured"), std::string::npos) << r.err;
    EXPECT_EQ(sandbox.requests().size(), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(tokenFile()));
    EXPECT_TRUE(std::filesystem::is_empty(tokenFile()));
    EXPECT_EQ(fileMode(tokenFile()), 0700);
}

TEST_F(Service, TokenFileIsReadWhateverItsDirectoryMode) {
    // Only the file's own bits count when reading; the directory is checked when storing.
    sandbox.seedSession("file-token", 9);
    writeToken("file-token\n");
    // This has to come after writeToken, which sets the directory to 0700.
    chmod((home.path() + "/.config/kavrel").c_str(), 0755);
    auto r = runKavrel({"balance"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"balance_sats\": 9\n}\n");
    EXPECT_EQ(fileMode(home.path() + "/.config/kavrel"), 0755);
}

TEST_F(Service, BearerOrigins) {
    // Every cleartext request below is proxied to the sandbox, so a token that
    // leaves the process is recorded there; loopback names bypass the proxy.
    sandbox.seedSession("tok", 3);
    const std::string port = sandbox.url().substr(sandbox.url().rfind(':') + 1);
    // Comparing the number of accepted connections is stricter than counting requests: a
    // connection that is opened and closed without a request would raise this number too.
    const int64_t controlConnections = sandbox.accepted();
    const std::string refused =
        "kavrel: refusing to send a bearer token over cleartext HTTP outside localhost, Tor, or I2P\n";
    // These hosts come close to the accepted ones without matching: another loopback address, a
    // final dot, a subdomain of localhost, an IPv4 address mapped into IPv6, "onion" with no name
    // before it, and suffixes that are not at the end. Port 443 does not help either, because the
    // scheme decides and not the port.
    for (const std::string& base : std::vector<std::string>{"http://192.168.1.10", "http://127.0.0.2:" + port, "http://localhost.example", "http://localhost.",
          "http://sub.localhost:" + port, "http://[::ffff:127.0.0.1]:" + port, "http://onion",
          "http://example.onion.com", "http://i2p.example", "http://kavrel.example:443"}) {
        SCOPED_TRACE(base);
        auto r = runKavrel({"balance"}, envWith({{"KAVREL_BASE_URL", base}, {"KAVREL_TOKEN", "tok"},
                                                 {"HTTP_PROXY", sandbox.url()}}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refused);
    }
    EXPECT_EQ(sandbox.accepted(), controlConnections);
    EXPECT_EQ(sandbox.requests().size(), 0u);

    // Local names reach the sandbox itself.
    for (const std::string& base : std::vector<std::string>{"http://LocalHost:" + port, "HTTP://127.0.0.1:" + port, "http://localhost:" + port + "/"}) {
        SCOPED_TRACE(base);
        auto r = runKavrel({"balance"}, envWith({{"KAVREL_BASE_URL", base}, {"KAVREL_TOKEN", "tok"}}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\n  \"balance_sats\": 3\n}\n");
    }

    // Tor and I2P names go out through the proxy with the token.
    for (const std::string host : {"abcdef.onion", "x.B32.I2P:8080", "deep.sub.ONION"}) {
        SCOPED_TRACE(host);
        sandbox.reset();
        auto r = runKavrel({"balance"}, envWith({{"KAVREL_BASE_URL", "http://" + host}, {"KAVREL_TOKEN", "tok"},
                                                 {"HTTP_PROXY", sandbox.url()}}));
        // A cleartext request through a proxy carries the absolute URL as its target, for which
        // the sandbox has no route. The 404 is therefore the expected outcome and proves that the
        // request went out.
        EXPECT_EQ(r.err, "kavrel: Kavrel returned HTTP 404: {\"error\":\"not found\"}\n");
        auto reqs = sandbox.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["target"], "http://" + host + "/v1/balance");
        EXPECT_EQ(recordedHeader(reqs[0], "authorization"), "Bearer tok");
    }

    // Any https origin is accepted: the attempt reaches the proxy.
    sandbox.reset();
    // The sandbox cannot provide a tunnel to kavrel.example, so the run must fail. What matters is
    // the wording: "request failed" means that the origin was accepted and a connection was tried,
    // as opposed to the refusal text above.
    auto r = runKavrel({"balance"}, envWith({{"KAVREL_BASE_URL", "https://kavrel.example"}, {"KAVREL_TOKEN", "tok"},
                                             {"HTTPS_PROXY", sandbox.url()}}));
    EXPECT_EQ(r.err.rfind("kavrel: request failed: Get \"https://kavrel.example/v1/balance\": ", 0), 0u) << r.err;
    EXPECT_GE(sandbox.accepted(), 1);

    // [::1] is accepted too; nothing listens there, so the connection fails.
    r = runKavrel({"balance"}, envWith({{"KAVREL_BASE_URL", "http://[::1]:" + std::to_string(closedPort())},
                                        {"KAVREL_TOKEN", "tok"}}));
    EXPECT_EQ(r.err.rfind("kavrel: request failed: Get \"http://[::1]:", 0), 0u) << r.err;

    // A request without the token goes anywhere.
    sandbox.reset();
    r = runKavrel({"catalog"}, envWith({{"KAVREL_BASE_URL", "http://192.168.1.10"}, {"KAVREL_TOKEN", "tok"},
                                        {"HTTP_PROXY", sandbox.url()}}));
    auto reqs = sandbox.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], "http://192.168.1.10/v1/catalog");
    EXPECT_EQ(recordedHeader(reqs[0], "authorization"), std::nullopt);
}

TEST_F(Service, RedirectsCarryingTheTokenStayOnTheHost) {
    sandbox.seedSession("tok", 11);
    const std::string port = sandbox.url().substr(sandbox.url().rfind(':') + 1);
    // This is the same sandbox and port under another host name, so a redirect that was followed
    // would appear in the same request log. It also shows that hosts are compared by name and not
    // by the address behind them.
    const std::string otherHost = "http://localhost:" + port;
    const std::string catalogBody = R"({"endpoints":[{"path":"/moved","method":"GET","cost_sats":1,"description":"m"}]})";
    sandbox.route({{"path", "/elsewhere/catalog"}, {"body", catalogBody}});
    sandbox.route({{"path", "/elsewhere/balance"}, {"body", R"({"balance_sats":11})"}});

    // To another host: the token is not sent there, and the run fails.
    sandbox.route({{"path", "/v1/balance"}, {"status", 302}, {"redirect", otherHost + "/elsewhere/balance"}, {"times", 1}});
    auto r = runKavrel({"balance"}, envWith({{"KAVREL_TOKEN", "tok"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kavrel: request failed: Get \"" + sandbox.url() + "/v1/balance\": redirect to \"" +
                              otherHost + "/elsewhere/balance\" refused",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(sandbox.requests().size(), 1u);

    // Without the token the same redirect is followed.
    sandbox.reset();
    // The routes are registered again after the reset, so this part does not depend on what was
    // set up for the first one.
    sandbox.route({{"path", "/elsewhere/catalog"}, {"body", catalogBody}});
    sandbox.route({{"path", "/v1/catalog"}, {"status", 307}, {"redirect", otherHost + "/elsewhere/catalog"}, {"times", 1}});
    r = runKavrel({"catalog"}, envWith({{"KAVREL_TOKEN", "tok"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"path\": \"/moved\""), std::string::npos) << r.out;
    auto reqs = sandbox.requests();
    // One request for the original path and one for the redirect target. The Host header of the
    // second proves that the other name was really used.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["target"], "/elsewhere/catalog");
    EXPECT_EQ(recordedHeader(reqs[1], "host"), "localhost:" + port);
    EXPECT_EQ(recordedHeader(reqs[1], "authorization"), std::nullopt);

    // On the same host the token follows.
    sandbox.reset();
    sandbox.seedSession("tok", 11);
    sandbox.route({{"path", "/elsewhere/balance"}, {"body", R"({"balance_sats":11})"}});
    // The redirect target is a path without a host, so it resolves against the host just asked,
    // and the token may go along.
    sandbox.route({{"path", "/v1/balance"}, {"status", 301}, {"redirect", "/elsewhere/balance"}, {"times", 1}});
    r = runKavrel({"balance"}, envWith({{"KAVREL_TOKEN", "tok"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"balance_sats\": 11\n}\n");
    reqs = sandbox.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(recordedHeader(reqs[1], "authorization"), "Bearer tok");
}

// Two servers take part: the HTTPS one only issues redirects, and the fixture's plain one is their
// target. A balance run must stop before it connects to the plain server, whereas a catalog run
// follows the redirect even though KAVREL_TOKEN is set, because that command does not attach the
// token.
TEST_F(Service, RedirectFromHttpsToHttpDropsOnlyTokenRequests) {
    TlsFiles tls;
    ASSERT_TRUE(tls.ok());
    Sandbox https(SandboxOptions{.tlsCert = tls.cert(), .tlsKey = tls.key(), .catalogFile = {}, .openapiFile = {}});
    ASSERT_TRUE(https.ok());
    sandbox.seedSession("tok", 4);
    Env e = envWith({{"KAVREL_BASE_URL", https.url()}, {"KAVREL_TOKEN", "tok"}, {"SSL_CERT_FILE", tls.cert()}});

    const int64_t controlConnections = sandbox.accepted();
    https.route({{"path", "/v1/balance"}, {"status", 302}, {"redirect", sandbox.url() + "/v1/balance"}});
    auto r = runKavrel({"balance"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kavrel: request failed: Get \"" + https.url() + "/v1/balance\": redirect to \"" +
                              sandbox.url() + "/v1/balance\" refused",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(sandbox.accepted(), controlConnections);

    https.route({{"path", "/v1/catalog"}, {"status", 302}, {"redirect", sandbox.url() + "/v1/catalog"}});
    r = runKavrel({"catalog"}, e);
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = sandbox.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], "/v1/catalog");
    EXPECT_EQ(recordedHeader(reqs[0], "authorization"), std::nullopt);
}

TEST_F(Service, LineBreaksInsideTokenAreRefusedBeforeSending) {
    const int64_t controlConnections = sandbox.accepted();
    const std::string op = "kavrel: request failed: Get \"" + url("/v1/balance") + "\": ";
    // Trimming removes line breaks at the ends only, so a break in the middle survives up to the
    // point where the header is built. There it would end the Authorization line and start a new
    // one, which is why the request has to fail.
    for (const std::string token : {"ab\r\ncd", "ab\ncd", "ab\rcd"}) {
        SCOPED_TRACE(token);
        auto r = runKavrel({"balance"}, envWith({{"KAVREL_TOKEN", token}}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(op, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // "cd" is the part after the break and does not occur in the expected URL, so finding it
        // would mean that the token was quoted in the message.
        EXPECT_EQ(r.err.find("cd"), std::string::npos) << "the token reached the error line";

        // The same token by way of the file: the outer newlines are trimmed, the inner break
        // remains, and the result must be the same error.
        writeToken("\n" + token + "\n");
        r = runKavrel({"balance"}, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(op, 0), 0u) << r.err;
    }
    EXPECT_EQ(sandbox.accepted(), controlConnections);
}

}  // namespace
