// Paid requests go to the service's origin or nowhere: a hostile catalog on the
// sandbox (127.0.0.1) whose paths and methods would send the token, or hand the
// payment helper a URL, somewhere else, and redirects that try to take the token
// to another port or host. Listeners on another 127.0.0.1 port and on 127.0.0.2
// stand for "elsewhere" and must receive nothing; nothing may be booked.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "listener.h"
#include "sandbox.h"
#include "support.h"
#include "base/text.h"

using nlohmann::json;
using testing_support::exists;
using testing_support::listDir;
using testing_support::Listener;
using testing_support::RunResult;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::writeFileText;

namespace {

using Env = std::map<std::string, std::string>;

constexpr const char* kToken = "origin-test-token";

class Origin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sandbox_ = std::make_unique<Sandbox>();
        otherPort_ = std::make_unique<Listener>("127.0.0.1");
        otherHost_ = std::make_unique<Listener>("127.0.0.2");
    }
    static void TearDownTestSuite() {
        sandbox_.reset();
        otherPort_.reset();
        otherHost_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(sb().ok());
        ASSERT_TRUE(otherPort_->ok());
        ASSERT_TRUE(otherHost_->ok());
        sb().reset();
        sb().seedSession(kToken, 1000);
        std::filesystem::remove_all(stateDir());
        std::filesystem::remove(helperArgs());
        // A payment helper that only writes down the arguments it was handed.
        writeFileText(helper(), "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + helperArgs() +
                                    "'\nprintf '{\"protocol\":\"kavrel-client/v1\",\"status\":200,"
                                    "\"body\":{\"paid\":true},\"paid_sats\":0}\\n'\n");
        chmod(helper().c_str(), 0700);
    }

    static Sandbox& sb() { return *sandbox_; }
    std::string stateDir() const { return home.file("state"); }
    std::string helper() const { return home.file("helper.sh"); }
    std::string helperArgs() const { return home.file("helper-args"); }

    Env env(const std::string& base) const {
        return {{"HOME", home.path()},
                {"PATH", "/usr/bin:/bin"},
                {"KAVREL_BASE_URL", base},
                {"KAVREL_STATE_DIR", stateDir()},
                {"KAVREL_TOKEN", kToken},
                {"KAVREL_QEL402_CLIENT", helper()},
                {"KAVREL_QEL402_MAX_TOPUP_SATS", "50"}};
    }

    // The catalog of one endpoint, served at the root and under /kavrel.
    void serveCatalog(const std::string& path, const std::string& method) {
        const std::string catalog =
            json{{"endpoints", {{{"path", path}, {"method", method}, {"cost_sats", 3}, {"description", "d"}}}}}.dump();
        sb().setCatalog(catalog);
        sb().route({{"path", "/kavrel/v1/catalog"}, {"body", catalog}});
    }

    // Nothing reached the listeners, the helper never ran, the sandbox saw only
    // catalog requests, and no ledger or journal file was even made.
    void expectNothingSentOrBooked() {
        EXPECT_EQ(otherPort_->connections(), 0) << otherPort_->received();
        EXPECT_EQ(otherHost_->connections(), 0) << otherHost_->received();
        EXPECT_FALSE(exists(helperArgs())) << "the helper ran";
        for (const json& r : sb().requests())
            EXPECT_THAT(r.value("path", ""), testing::EndsWith("/v1/catalog")) << r.dump();
        if (exists(stateDir())) {
            EXPECT_THAT(listDir(stateDir()), testing::IsEmpty());
        }
        auto usage = runKavrel({"usage"}, env(sb().url()));
        EXPECT_EQ(usage.status, 0) << usage.err;
        json u = json::parse(usage.out, nullptr, false);
        EXPECT_EQ(u.value("api_sats", -1), 0) << usage.out;
        EXPECT_EQ(u.value("successful_calls", -1), 0) << usage.out;
        EXPECT_EQ(u.value("qel402_topup_sats", -1), 0) << usage.out;
    }

    static std::unique_ptr<Sandbox> sandbox_;
    static std::unique_ptr<Listener> otherPort_;
    static std::unique_ptr<Listener> otherHost_;
    TempDir home;
};

std::unique_ptr<Sandbox> Origin::sandbox_;
std::unique_ptr<Listener> Origin::otherPort_;
std::unique_ptr<Listener> Origin::otherHost_;

struct HostileCase {
    std::string path;
    std::string method;
    std::string base;  // appended to the sandbox's URL: "" or a path prefix
    std::string why;   // after `has an unsafe path "...": `; empty for a refused method
};

// Paths that glued onto the base would name another host or port, leave the
// base's path, or break the request line; methods the client cannot send.
std::vector<HostileCase> hostileCases(int otherPort, int otherHostPort) {
    const std::string p2 = std::to_string(otherHostPort);
    const std::string notRooted = "it does not begin with \"/\"";
    const std::string dots = "it has a dot segment (\".\" or \"..\")";
    auto holds = [](const std::string& c) { return "it holds " + c + ", which a request path cannot hold"; };
    return {
        {"@127.0.0.2:" + p2 + "/x", "GET", "", notRooted},
        {"@127.0.0.2:" + p2 + "/x", "POST", "", notRooted},
        {"0/x", "GET", "", notRooted},
        {":" + std::to_string(otherPort) + "/x", "GET", "", notRooted},
        {"x", "GET", "/kavrel", notRooted},
        {"", "POST", "", notRooted},
        {"//127.0.0.2:" + p2 + "/x", "GET", "", "it begins with \"//\", which names a host"},
        {"/../other/x", "GET", "/kavrel", dots},
        {"/%2e%2E/other/x", "POST", "/kavrel", dots},
        {"/x/./y", "GET", "", dots},
        {"/x y", "GET", "", holds("\" \"")},
        {"/x\r\nHost: 127.0.0.2:" + p2, "GET", "", holds("\"\\r\"")},
        {"/x\tb", "POST", "", holds("\"\\t\"")},
        {"/x?admin=1", "GET", "", holds("\"?\"")},
        {"/x#f", "POST", "", holds("\"#\"")},
        {"/x\\..\\..\\y", "GET", "/kavrel", holds("\"\\\\\"")},
        {"/x", "G ET", "", ""},
        {"/x", "", "", ""},
        {"/x", "CONNECT", "", ""},
        {"/x", "TRACE", "", ""},
        {"/x", "GET\r\nX-A: 1", "", ""},
    };
}

// The name every caller has always accepted for an endpoint: "kavrel_" and its path.
std::string toolNameOf(const std::string& path) { return "kavrel_" + path; }

std::string refusal(const HostileCase& c) {
    const std::string tool = "tool " + platform::quote(toolNameOf(c.path));
    if (c.why.empty())
        return tool + " has an unsupported method " + platform::quote(c.method) +
               ": only GET, POST, PUT, PATCH and DELETE are sent";
    return tool + " has an unsafe path " + platform::quote(c.path) + ": " + c.why;
}

TEST_F(Origin, HostileCatalogPathsAndMethodsAreRefusedBeforeAnythingIsBooked) {
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--auth", "qel402"}, {"--auth", "qel402", "--auto-pay"}, {"--dry-run"}};
    for (const HostileCase& c : hostileCases(otherPort_->port(), otherHost_->port())) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(platform::quote(c.method) + " " + platform::quote(c.path) + " under \"" + c.base + "\" " +
                         testing::PrintToString(mode));
            SetUp();
            serveCatalog(c.path, c.method);
            std::vector<std::string> args = {"call", toolNameOf(c.path)};
            args.insert(args.end(), mode.begin(), mode.end());
            RunResult r = runKavrel(args, env(sb().url() + c.base));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kavrel: " + refusal(c) + "\n");
            expectNothingSentOrBooked();
        }
    }
}

TEST_F(Origin, MCPToolCallsOfHostileEndpointsAreRefusedBeforeAnythingIsBooked) {
    for (const HostileCase& c : hostileCases(otherPort_->port(), otherHost_->port())) {
        for (const std::string auth : {"bearer", "qel402"}) {
            SCOPED_TRACE(platform::quote(c.method) + " " + platform::quote(c.path) + " " + auth);
            SetUp();
            serveCatalog(c.path, c.method);
            Env e = env(sb().url() + c.base);
            e["KAVREL_AUTH"] = auth;
            e["KAVREL_QEL402_AUTO_PAY"] = "1";
            const std::string line =
                json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                     {"params", {{"name", toolNameOf(c.path)}, {"arguments", json::object()}}}}
                    .dump() + "\n";
            RunResult r = runKavrel({"mcp", "serve"}, e, line);
            EXPECT_EQ(r.status, 0) << r.err;
            json answer = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(answer.is_discarded()) << r.out;
            EXPECT_EQ(answer["result"]["isError"], true) << r.out;
            EXPECT_EQ(answer["result"]["content"][0]["text"], refusal(c)) << r.out;
            expectNothingSentOrBooked();
        }
    }
}

TEST_F(Origin, RedirectsNeverTakeTheTokenToAnotherPortOrHost) {
    const std::string catalog =
        json{{"endpoints", {{{"path", "/r"}, {"method", "GET"}, {"cost_sats", 3}, {"description", "d"}}}}}.dump();
    for (const Listener* elsewhere : {otherPort_.get(), otherHost_.get()}) {
        for (int status : {302, 307}) {
            for (const std::string path : {"/r", "/v1/balance"}) {
                SCOPED_TRACE(std::to_string(status) + " from " + path + " to " + elsewhere->url());
                SetUp();
                sb().setCatalog(catalog);
                sb().route({{"path", path}, {"status", status}, {"redirect", elsewhere->url() + "/landed"}});
                const std::vector<std::string> args =
                    path == "/r" ? std::vector<std::string>{"call", "kavrel_/r"} : std::vector<std::string>{"balance"};
                RunResult r = runKavrel(args, env(sb().url()));
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_THAT(r.err, testing::HasSubstr("redirect to \"" + elsewhere->url() + "/landed\" refused"));
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_EQ(otherPort_->connections(), 0) << otherPort_->received();
                EXPECT_EQ(otherHost_->connections(), 0) << otherHost_->received();
            }
        }
    }
}

TEST_F(Origin, AcceptedPathsGoOutAsWrittenUnderTheBasePath) {
    const std::string path = "/a%2Fb/%41{x}/..x";
    const std::string base = sb().url() + "/kavrel";
    const std::string want = base + path + "?q=a+b";
    serveCatalog(path, "get");
    const std::vector<std::string> call = {"call", toolNameOf(path), "--query", "q=a b", "--pretty=false"};

    RunResult r = runKavrel(call, env(base));  // bearer: the sandbox has no such route
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("kavrel: Kavrel returned HTTP 404")) << r.err;
    json reqs = sb().requests();
    ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
    EXPECT_EQ(reqs[1]["target"], "/kavrel" + path + "?q=a+b");

    auto helperRun = call;
    helperRun.insert(helperRun.end(), {"--auth", "qel402"});
    r = runKavrel(helperRun, env(base));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"paid\":true}\n");
    EXPECT_THAT(testing_support::readFileText(helperArgs()), testing::EndsWith("\nget\n" + want + "\n"));

    auto dryRun = call;
    dryRun.push_back("--dry-run");
    r = runKavrel(dryRun, env(base));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("\"url\":\"" + want + "\""));
    EXPECT_EQ(otherPort_->connections() + otherHost_->connections(), 0);
}

}  // namespace
