// `kavrel call` as a user or an agent host runs it, against kavrel-sandbox on
// 127.0.0.1 with the sandbox payment helper: argument and flag handling, the
// request body and query, the dry-run description, the refusals that happen
// before anything is booked or sent, the helper's command line, environment and
// body file, its envelope, and how each outcome settles the day's ledger.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

#include <gmock/gmock.h>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support.h"

using nlohmann::json;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;
using testing_support::exists;
using testing_support::fileMode;
using testing_support::readFileText;
using testing_support::RunResult;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::writeFileText;
using testing_support::todayUTC;
using testing_support::listDir;

namespace {

using Env = std::map<std::string, std::string>;

constexpr const char* kToken = "session-token";
constexpr const char* kHelperToken = "helper-token";
const std::string kUsageLine = "usage: kavrel call TOOL [--data JSON|@file|@-] [--query key=value]";

// The day's counters as usage.json holds them.
struct Counters {
    int64_t api = 0;
    int64_t calls = 0;
    int64_t topup = 0;
    bool operator==(const Counters&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{api " << c.api << ", calls " << c.calls << ", topup " << c.topup << "}";
}

// One sandbox for the whole file, reset before every test: starting a process per
// test would only add time.
class Call : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A child that stops reading its standard input must not end the test run.
        signal(SIGPIPE, SIG_IGN);
        sandbox_ = std::make_unique<Sandbox>();
    }
    static void TearDownTestSuite() { sandbox_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(sb().ok());
        fresh();
    }

    // Forgets everything a case left behind: sandbox state and the state directory.
    void fresh() {
        sb().reset();
        sb().seedSession(kToken, 1000);
        std::filesystem::remove_all(stateDir());
        std::filesystem::remove(dumpFile());
    }

    Sandbox& sb() { return *sandbox_; }
    std::string stateDir() const { return home.file("state"); }
    std::string ledgerFile() const { return stateDir() + "/usage.json"; }
    std::string dumpFile() const { return home.file("helper-dump.json"); }
    std::string url(const std::string& path) const { return sandbox_->url() + path; }

    Env env() const {
        return {{"HOME", home.path()},
                {"PATH", "/usr/bin:/bin"},
                {"KAVREL_BASE_URL", sandbox_->url()},
                {"KAVREL_STATE_DIR", stateDir()},
                {"KAVREL_TOKEN", kToken},
                {"KAVREL_QEL402_CLIENT", KAVREL_SANDBOX_HELPER},
                {"KAVREL_FAKE_HELPER_DUMP", dumpFile()}};
    }

    RunResult call(std::vector<std::string> args, const Env& extra = {}, const std::string& input = "") {
        args.insert(args.begin(), "call");
        Env e = env();
        for (const auto& [k, v] : extra) e[k] = v;
        return runKavrel(args, e, input);
    }

    void makeStateDir() {
        std::filesystem::create_directories(stateDir());
        chmod(stateDir().c_str(), 0700);
    }

    // Gives the helper a session of its own with `balance` sats of credit.
    void fundHelper(int64_t balance) {
        makeStateDir();
        writeFileText(stateDir() + "/qel402-client.json",
                      json{{"origin", sandbox_->url()}, {"token", kHelperToken}}.dump());
        sb().seedSession(kHelperToken, balance);
    }

    void writeLedger(int64_t api, int64_t calls, int64_t topup) {
        makeStateDir();
        writeFileText(ledgerFile(), json{{"date_utc", todayUTC()},
                                         {"api_sats", api},
                                         {"successful_calls", calls},
                                         {"qel402_topup_sats", topup}}
                                        .dump(2) + "\n");
    }

    Counters counters() {
        if (!exists(ledgerFile())) return {};
        json j = json::parse(readFileText(ledgerFile()), nullptr, false);
        if (j.is_discarded()) {
            ADD_FAILURE() << "usage.json is not JSON: " << readFileText(ledgerFile());
            return {-1, -1, -1};
        }
        EXPECT_EQ(j.value("date_utc", ""), todayUTC());
        EXPECT_EQ(fileMode(ledgerFile()), 0600);
        return {j.value("api_sats", int64_t{-1}), j.value("successful_calls", int64_t{-1}),
                j.value("qel402_topup_sats", int64_t{-1})};
    }

    // The requests the sandbox received on tool endpoints (the catalog and the
    // helper's own session traffic left out).
    json toolRequests() {
        json tools = json::array();
        for (const json& r : sb().requests())
            if (r.value("path", "").rfind("/api/", 0) == 0) tools.push_back(r);
        return tools;
    }

    json helperDump() {
        json j = json::parse(readFileText(dumpFile()), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "the helper left no dump";
        return j;
    }

    std::vector<std::string> bodyFilesLeft() {
        std::vector<std::string> left;
        for (const std::string& name : listDir(stateDir()))
            if (name.rfind(".request-body-", 0) == 0) left.push_back(name);
        return left;
    }

    static std::unique_ptr<Sandbox> sandbox_;
    TempDir home;
};

std::unique_ptr<Sandbox> Call::sandbox_;

// The error of a failed run: one line on standard error, nothing on standard output.
void expectFailure(const RunResult& r, const std::string& err) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
}

void expectFailurePrefix(const RunResult& r, const std::string& prefix) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(prefix));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
}

// ---- settlement -------------------------------------------------------------

struct SettlementCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    json route;               // sandbox route to install first, or null
    int64_t helperCredit;     // < 0: the helper has no session of its own
    std::string wantOut;      // when wantErr is empty
    std::string wantErr;      // exact, or a prefix when it ends with "..."
    Counters want;
};

TEST_F(Call, SettlesTheLedgerByOutcome) {
    const json drop = {{"path", "/api/echo"}, {"drop", true}};
    const json dropMidBody = {{"path", "/api/echo"}, {"drop_mid_body", true}, {"body_bytes", 1000}};
    const json status402 = {{"path", "/api/echo"}, {"status", 402}, {"body", {{"error", "insufficient balance"}}}};
    const json status500 = {{"path", "/api/echo"}, {"status", 500}, {"body", "  boom \n"}};
    const std::vector<std::string> echo = {"echo", "--data", R"({"n":1})", "--pretty=false"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = echo;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const SettlementCase cases[] = {
        {"bearer success", echo, {}, nullptr, -1, "{\"n\":1}\n", "", {1, 1, 0}},
        {"bearer 402", echo, {}, status402, -1, "",
         "kavrel: Kavrel returned HTTP 402: {\"error\":\"insufficient balance\"}\n", {0, 0, 0}},
        {"bearer 500", echo, {}, status500, -1, "", "kavrel: Kavrel returned HTTP 500: boom\n", {0, 0, 0}},
        {"bearer connection dropped", echo, {}, drop, -1, "",
         "kavrel: request failed with uncertain billing outcome: ...", {1, 0, 0}},
        {"bearer body cut short", echo, {}, dropMidBody, -1, "", "kavrel: ...", {1, 0, 0}},
        {"bearer in mixed case with spaces", with({"--auth", " Bearer "}), {}, nullptr, -1, "{\"n\":1}\n", "",
         {1, 1, 0}},
        {"helper success, auto-pay off", with({"--auth", "qel402"}), {}, nullptr, 5, "{\"n\":1}\n", "", {1, 1, 0}},
        {"helper success with a top-up", with({"--auth", "qel402", "--auto-pay"}), {}, nullptr, -1, "{\"n\":1}\n",
         "", {1, 1, 1}},
        {"helper top-up from the environment", echo, {{"KAVREL_AUTH", "qel402"}, {"KAVREL_QEL402_AUTO_PAY", "1"}},
         nullptr, -1, "{\"n\":1}\n", "", {1, 1, 1}},
        {"helper fails, auto-pay off", with({"--auth", "qel402"}), {{"KAVREL_FAKE_HELPER_MODE", "fail"}}, nullptr, 5,
         "", "kavrel: Qel-402 request failed: qel402: simulated payment failure\n", {0, 0, 0}},
        {"helper fails, auto-pay on", with({"--auth", "qel402", "--auto-pay"}), {{"KAVREL_FAKE_HELPER_MODE", "fail"}},
         nullptr, 5, "", "kavrel: Qel-402 request failed: qel402: simulated payment failure\n", {1, 0, 100}},
        {"auto-pay on by the environment, off by the flag", with({"--auth", "qel402", "--auto-pay=false"}),
         {{"KAVREL_FAKE_HELPER_MODE", "fail"}, {"KAVREL_QEL402_AUTO_PAY", "true"}}, nullptr, 5, "",
         "kavrel: Qel-402 request failed: qel402: simulated payment failure\n", {0, 0, 0}},
        {"helper short of credit, auto-pay off", with({"--auth", "qel402"}), {}, nullptr, -1, "",
         "kavrel: Qel-402 request failed: qel402: insufficient credit: 0 sats available, 1 needed; auto-pay is off\n",
         {0, 0, 0}},
        {"helper refused by the service, auto-pay on", with({"--auth", "qel402", "--auto-pay"}), {}, status500, 5, "",
         "kavrel: Qel-402 client returned an unsuccessful response\n", {1, 0, 100}},
        {"helper pays more than reserved", with({"--auth", "qel402", "--auto-pay"}),
         {{"KAVREL_FAKE_HELPER_MODE", "overpay"}}, nullptr, 5, "",
         "kavrel: Qel-402 client exceeded its reserved top-up budget\n", {1, 0, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (!c.route.is_null()) sb().route(c.route);
        if (c.helperCredit >= 0) fundHelper(c.helperCredit);
        auto r = call(c.args, c.env);
        if (c.wantErr.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.wantOut);
            EXPECT_EQ(r.err, "");
        } else if (c.wantErr.ends_with("...")) {
            expectFailurePrefix(r, c.wantErr.substr(0, c.wantErr.size() - 3));
        } else {
            expectFailure(r, c.wantErr);
        }
        EXPECT_EQ(counters(), c.want);
        EXPECT_EQ(bodyFilesLeft(), std::vector<std::string>{});
    }
}

TEST_F(Call, SuccessfulCallsAddUpAndChargeTheSession) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call({"sum", "--data", R"({"a":1,"b":2})"}).status, 0);
    EXPECT_EQ(counters(), (Counters{6, 3, 0}));
    EXPECT_EQ(sb().sessions()[kToken], 1000 - 6);

    // The helper tops up only what it lacks; the unspent rest of each top-up
    // reservation comes back.
    fundHelper(3);
    for (int i = 0; i < 2; ++i) {
        auto r = call({"sum", "--data", R"({"a":1,"b":2})", "--auth", "qel402", "--auto-pay"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\n  \"sum\": 3\n}\n");
    }
    EXPECT_EQ(counters(), (Counters{10, 5, 1}));
}

// ---- the helper's envelope ---------------------------------------------------

struct EnvelopeCase {
    const char* name;
    std::string mode;     // KAVREL_FAKE_HELPER_MODE
    json route;           // or null
    std::string wantOut;  // when wantErr is empty
    std::string wantErr;  // exact, or a prefix when it ends with "..."
};

TEST_F(Call, HelperOutcomesAndEnvelopes) {
    const std::string invalid = "kavrel: Qel-402 client returned an invalid envelope: ...";
    const std::string unsuccessful = "kavrel: Qel-402 client returned an unsuccessful response\n";
    auto status = [](int s, json body = "") { return json{{"path", "/api/echo"}, {"status", s}, {"body", body}}; };
    const EnvelopeCase cases[] = {
        {"garbage", "garbage", nullptr, "", invalid},
        {"empty output", "empty", nullptr, "", invalid},
        {"log line before the envelope", "log-line-before-envelope", nullptr, "", invalid},
        {"another protocol", "bad-protocol", nullptr, "", unsuccessful},
        {"status 300", "", status(300), "", unsuccessful},
        {"status 402", "", status(402, json{{"error", "no"}}), "", unsuccessful},
        {"status 500", "", status(500), "", unsuccessful},
        {"status 299 passes", "", status(299, json{{"k", "v"}}), "{\n  \"k\": \"v\"\n}\n", ""},
        {"empty body becomes null", "", status(204), "null\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        fundHelper(5);
        if (!c.route.is_null()) sb().route(c.route);
        auto r = call({"echo", "--auth", "qel402"}, {{"KAVREL_FAKE_HELPER_MODE", c.mode}});
        if (c.wantErr.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.wantOut);
            EXPECT_EQ(counters(), (Counters{1, 1, 0}));
        } else {
            if (c.wantErr.ends_with("...")) expectFailurePrefix(r, c.wantErr.substr(0, c.wantErr.size() - 3));
            else expectFailure(r, c.wantErr);
            EXPECT_EQ(counters(), (Counters{0, 0, 0}));  // auto-pay off: released
        }
        EXPECT_EQ(bodyFilesLeft(), std::vector<std::string>{});
    }
}

TEST_F(Call, HelperErrorTextIsTrimmedAndCut) {
    fundHelper(5);
    const std::string tail(2000, 'b');
    const std::pair<std::string, std::string> cases[] = {
        {"insufficient credit\n", "kavrel: Qel-402 request failed: insufficient credit\n"},
        {std::string(3000, 'a') + tail + "\n", "kavrel: Qel-402 request failed: " + tail + "\n"},
        {" \n", "kavrel: Qel-402 request failed: exit status 1\n"},
    };
    for (const auto& [stderrText, want] : cases) {
        SCOPED_TRACE(want.substr(0, 60));
        auto r = call({"echo", "--auth", "qel402"},
                      {{"KAVREL_FAKE_HELPER_MODE", "fail"}, {"KAVREL_FAKE_HELPER_STDERR", stderrText}});
        expectFailure(r, want);
    }
}

struct ScriptedCase {
    const char* name;
    std::string stdoutText;
    int exitStatus;
    std::string wantOut;  // when wantErr is empty
    std::string wantErr;  // exact, or a prefix when it ends with "..."
};

// A helper that prints whatever the test gives it shows how strictly the envelope
// is read.
TEST_F(Call, HelperEnvelopeIsDecodedStrictly) {
    const std::string helper = home.file("scripted-helper");
    writeFileText(helper,
                  "#!/bin/sh\n"
                  "printf '%s' \"$TEST_ENVELOPE\"\n"
                  "printf 'helper notice\\n' >&2\n"
                  "[ \"$TEST_EXIT\" = kill ] && kill -9 $$\n"
                  "exit \"$TEST_EXIT\"\n",
                  0700);
    const std::string ok = R"("protocol":"kavrel-client/v1","status":200)";
    const std::string invalid = "kavrel: Qel-402 client returned an invalid envelope: ...";
    const std::string unsuccessful = "kavrel: Qel-402 client returned an unsuccessful response\n";
    const ScriptedCase cases[] = {
        {"body kept byte for byte", "{" + ok + R"(,"paid_sats":0,"body": {"b" : 1,  "a":"\u003c"} })", 0,
         R"({"b" : 1,  "a":"\u003c"})" "\n", ""},
        {"surrounding white space", "\n\t {" + ok + R"(,"body":[1,2]}  )" "\n\n", 0, "[1,2]\n", ""},
        {"no body", "{" + ok + "}", 0, "null\n", ""},
        {"null body", "{" + ok + R"(,"body":null})", 0, "null\n", ""},
        {"null credit and other keys", "{" + ok + R"(,"credit_remaining_sats":null,"extra":{"x":[]},"body":7})", 0,
         "7\n", ""},
        {"keys in another case", R"({"Protocol":"kavrel-client/v1","STATUS":201,"Body":"x"})", 0, "\"x\"\n", ""},
        {"price as a string", "{" + ok + R"(,"price_sats":"5","body":1})", 0, "", invalid},
        {"credit as a string", "{" + ok + R"(,"credit_remaining_sats":"5","body":1})", 0, "", invalid},
        {"fractional status", R"({"protocol":"kavrel-client/v1","status":200.5})", 0, "", invalid},
        {"protocol as an object", R"({"protocol":{},"status":200})", 0, "", invalid},
        {"an array", "[]", 0, "", invalid},
        {"two documents", "{" + ok + "} {}", 0, "", invalid},
        {"null document", "null", 0, "", unsuccessful},
        {"protocol with a trailing space", R"({"protocol":"kavrel-client/v1 ","status":200})", 0, "", unsuccessful},
        {"status 199", R"({"protocol":"kavrel-client/v1","status":199})", 0, "", unsuccessful},
        {"envelope but exit status 3", "{" + ok + "}", 3, "", "kavrel: Qel-402 request failed: helper notice\n"},
        {"killed by a signal", "{" + ok + "}", -9, "", "kavrel: Qel-402 request failed: helper notice\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto r = call({"echo", "--auth", "qel402", "--pretty=false"},
                      {{"KAVREL_QEL402_CLIENT", helper},
                       {"TEST_ENVELOPE", c.stdoutText},
                       {"TEST_EXIT", c.exitStatus == -9 ? "kill" : std::to_string(c.exitStatus)}});
        if (c.wantErr.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.wantOut);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(counters(), (Counters{1, 1, 0}));
        } else {
            if (c.wantErr.ends_with("...")) expectFailurePrefix(r, c.wantErr.substr(0, c.wantErr.size() - 3));
            else expectFailure(r, c.wantErr);
            EXPECT_EQ(counters(), (Counters{0, 0, 0}));
        }
        EXPECT_EQ(bodyFilesLeft(), std::vector<std::string>{});
    }
}

TEST_F(Call, PaidTopUpSettlesAgainstTheReservation) {
    const std::string helper = home.file("scripted-helper");
    writeFileText(helper, "#!/bin/sh\nprintf '%s' \"$TEST_ENVELOPE\"\n", 0700);
    auto paid = [](int64_t sats) {
        return R"({"protocol":"kavrel-client/v1","status":200,"body":{},"paid_sats":)" + std::to_string(sats) + "}";
    };
    struct TopUpCase { int64_t paid; std::string wantErr; Counters want; };
    const TopUpCase cases[] = {
        {0, "", {1, 1, 0}},
        {30, "", {1, 1, 30}},
        {40, "", {1, 1, 40}},
        {41, "kavrel: Qel-402 client exceeded its reserved top-up budget\n", {1, 0, 40}},
        {-1, "kavrel: Qel-402 client exceeded its reserved top-up budget\n", {1, 0, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paid);
        fresh();
        auto r = call({"echo", "--auth", "qel402", "--auto-pay"},
                      {{"KAVREL_QEL402_CLIENT", helper}, {"KAVREL_QEL402_MAX_TOPUP_SATS", "40"},
                       {"TEST_ENVELOPE", paid(c.paid)}});
        if (c.wantErr.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "{}\n");
        } else {
            expectFailure(r, c.wantErr);
        }
        EXPECT_EQ(counters(), c.want);
    }
    // With auto-pay off nothing is reserved for top-ups, so any paid sats are too many.
    fresh();
    expectFailure(call({"echo", "--auth", "qel402"}, {{"KAVREL_QEL402_CLIENT", helper}, {"TEST_ENVELOPE", paid(1)}}),
                  "kavrel: Qel-402 client exceeded its reserved top-up budget\n");
    EXPECT_EQ(counters(), (Counters{1, 0, 0}));
}

// ---- the helper's command line, environment and body file --------------------

TEST_F(Call, HelperGetsPostBodyInPrivateFileRemovedAfterwards) {
    fundHelper(50);
    const std::string body = R"({"text":"two words"})";
    auto r = call({"word-count", "--auth", "qel402", "--data", body, "--pretty=false"},
                  {{"RUST_LOG", "debug"}, {"KAVREL_FAKE_HELPER_MODE", "argv-dump"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"bytes":9,"lines":1,"words":2})" "\n");

    json dump = helperDump();
    ASSERT_TRUE(dump["body_file"].is_object()) << dump.dump();
    const std::string bodyPath = dump["body_file"].value("path", "");
    EXPECT_THAT(bodyPath, MatchesRegex(stateDir() + "/\\.request-body-[0-9]+\\.json"));
    EXPECT_EQ(dump["body_file"].value("mode", ""), "0600");
    EXPECT_EQ(dump["body_file"].value("content", ""), body);
    EXPECT_EQ(dump["argv"], json({KAVREL_SANDBOX_HELPER, "--state", stateDir() + "/qel402-client.json", "--raw",
                                  "--no-auto-pay", "post", url("/api/word-count"), "--body-file", bodyPath}));
    EXPECT_EQ(dump["rust_log"], "warn");
    EXPECT_EQ(dump["stdin"], "/dev/null");
    EXPECT_FALSE(exists(bodyPath));
    EXPECT_EQ(bodyFilesLeft(), std::vector<std::string>{});

    // A POST without --data hands the helper the empty object.
    ASSERT_EQ(call({"echo", "--auth", "qel402"}).status, 0);
    EXPECT_EQ(helperDump()["body_file"].value("content", ""), "{}");
    json sent = toolRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["body"], "{}");
    EXPECT_EQ(bodyFilesLeft(), std::vector<std::string>{});

    // Removed on the failing way out too.
    auto failed = call({"echo", "--auth", "qel402", "--data", "[1]"}, {{"KAVREL_FAKE_HELPER_MODE", "fail"}});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(helperDump()["body_file"].value("content", ""), "[1]");
    EXPECT_EQ(bodyFilesLeft(), std::vector<std::string>{});
}

TEST_F(Call, HelperGetsGetUrlWithQueryAndTopUpLimit) {
    auto r = call({"dns-lookup", "--auth", "qel402", "--auto-pay", "--query", "type=AAAA", "--query", "name=a b",
                   "--data", "{}"},
                  {{"KAVREL_QEL402_MAX_TOPUP_SATS", "7"}});
    ASSERT_EQ(r.status, 0) << r.err;
    json dump = helperDump();
    EXPECT_EQ(dump["argv"], json({KAVREL_SANDBOX_HELPER, "--state", stateDir() + "/qel402-client.json", "--raw",
                                  "--topup", "7", "get", url("/api/dns-lookup?name=a+b&type=AAAA")}));
    EXPECT_TRUE(dump["body_file"].is_null());  // a GET makes no body file, even with --data
    json sent = toolRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/api/dns-lookup?name=a+b&type=AAAA");
    EXPECT_EQ(counters(), (Counters{3, 1, 3}));  // the helper bought exactly the 3 sats it lacked
}

TEST_F(Call, HelperFoundOnSearchPathByDefaultNameWithClientEnvironment) {
    // A wrapper in a private bin directory under the default name: it records the
    // environment it was given, then runs the sandbox helper.
    const std::string bin = home.file("bin");
    std::filesystem::create_directories(bin);
    const std::string envDump = home.file("helper-env.txt");
    writeFileText(bin + "/qel402-client",
                  "#!/bin/sh\n/usr/bin/env > '" + envDump + "'\nexec '" KAVREL_SANDBOX_HELPER "' \"$@\"\n", 0700);
    fundHelper(5);
    Env e = {{"KAVREL_QEL402_CLIENT", ""}, {"PATH", bin + ":/usr/bin:/bin"}, {"RUST_LOG", "trace"},
             {"KAVREL_EXTRA", "kept"}};
    auto r = call({"echo", "--auth", "qel402"}, e);
    ASSERT_EQ(r.status, 0) << r.err;
    // The sandbox helper was exec'd by the wrapper, so the command line it saw
    // starts with its own path; the wrapper's name came from the search path.
    EXPECT_EQ(helperDump()["argv"][1], "--state");
    std::string seen = readFileText(envDump);
    EXPECT_THAT(seen, HasSubstr("KAVREL_EXTRA=kept\n"));
    EXPECT_THAT(seen, HasSubstr("HOME=" + home.path() + "\n"));
    EXPECT_THAT(seen, HasSubstr("RUST_LOG=warn\n"));
    EXPECT_EQ(seen.find("RUST_LOG=trace"), std::string::npos);
    size_t first = seen.find("RUST_LOG=");
    EXPECT_EQ(seen.find("RUST_LOG=", first + 1), std::string::npos) << seen;

    // With the plain name pointing at the helper itself, argv[0] is that name.
    std::filesystem::remove(bin + "/qel402-client");
    std::filesystem::create_symlink(KAVREL_SANDBOX_HELPER, bin + "/qel402-client");
    ASSERT_EQ(call({"echo", "--auth", "qel402"}, e).status, 0);
    EXPECT_EQ(helperDump()["argv"][0], "qel402-client");
}

// ---- refusals before anything is booked or sent -------------------------------

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::function<void()> setup;  // may be empty
    std::string wantErr;          // exact, or a prefix when it ends with "..."
};

TEST_F(Call, RefusalsReserveAndSendNothing) {
    const std::string refusedOrigin = "http://127.1:" + sb().url().substr(sb().url().rfind(':') + 1);
    const std::string oddCatalog =
        json{{"endpoints", json::array({{{"path", "/api/negative"}, {"method", "GET"}, {"cost_sats", -1}},
                                        {{"path", "/api/put"}, {"method", "PUT"}, {"cost_sats", 1}}})}}
            .dump();
    const std::vector<std::string> echo = {"echo", "--data", "{}"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = echo;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const RefusalCase cases[] = {
        {"unknown tool", {"no-such-tool"}, {}, {}, "kavrel: unknown Kavrel tool \"no-such-tool\"\n"},
        {"cost above the limit", {"word-count", "--data", R"({"text":"x"})"}, {{"KAVREL_MAX_CALL_SATS", "9"}}, {},
         "kavrel: endpoint costs 10 sats, above the configured per-call limit of 9\n"},
        {"limit zero", echo, {{"KAVREL_MAX_CALL_SATS", "0"}}, {},
         "kavrel: endpoint costs 1 sats, above the configured per-call limit of 0\n"},
        {"negative cost", {"negative"}, {}, [&] { sb().setCatalog(oddCatalog); },
         "kavrel: endpoint costs -1 sats, above the configured per-call limit of 25\n"},
        {"origin refused", echo, {{"KAVREL_BASE_URL", refusedOrigin}}, {},
         "kavrel: refusing to send a bearer token over cleartext HTTP outside localhost, Tor, or I2P\n"},
        {"no token", echo, {{"KAVREL_TOKEN", " "}}, {},
         "kavrel: no bearer token configured; pipe it to `kavrel config set-token` or set KAVREL_TOKEN\n"},
        {"helper path missing", with({"--auth", "qel402"}), {{"KAVREL_QEL402_CLIENT", "/nonexistent/qel402"}}, {},
         "kavrel: Qel-402 helper \"/nonexistent/qel402\" is unavailable: exec: \"/nonexistent/qel402\": "
         "stat /nonexistent/qel402: No such file or directory\n"},
        {"helper not on the search path", with({"--auth", "qel402"}), {{"KAVREL_QEL402_CLIENT", ""}}, {},
         "kavrel: Qel-402 helper \"qel402-client\" is unavailable: exec: \"qel402-client\": "
         "executable file not found in $PATH\n"},
        {"auto-pay with a zero top-up limit", with({"--auth", "qel402", "--auto-pay"}),
         {{"KAVREL_QEL402_MAX_TOPUP_SATS", "0"}}, {},
         "kavrel: Qel-402 auto-pay is enabled but its top-up limit is zero\n"},
        {"method the helper cannot send", {"put", "--auth", "qel402", "--data", "{}"}, {},
         [&] { sb().setCatalog(oddCatalog); }, "kavrel: Qel-402 client does not support method PUT\n"},
        {"method the helper cannot send, auto-pay on", {"put", "--auth", "qel402", "--auto-pay"}, {},
         [&] { sb().setCatalog(oddCatalog); }, "kavrel: Qel-402 client does not support method PUT\n"},
        {"other auth text", with({"--auth", "basic"}), {}, {}, "kavrel: auth mode must be bearer or qel402\n"},
        {"empty auth text", with({"--auth="}), {}, {}, "kavrel: auth mode must be bearer or qel402\n"},
        {"daily budget spent", echo, {}, [&] { writeLedger(100, 7, 0); },
         "kavrel: daily API budget would be exceeded: 100 + 1 > 100 sats\n"},
        {"budget lowered below the total", {"ping"}, {{"KAVREL_DAILY_BUDGET_SATS", "50"}},
         [&] { writeLedger(60, 7, 0); }, "kavrel: daily API budget would be exceeded: 60 + 0 > 50 sats\n"},
        {"top-up budget", with({"--auth", "qel402", "--auto-pay"}), {{"KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", "150"}},
         [&] { writeLedger(0, 0, 60); }, "kavrel: daily Qel-402 top-up budget would be exceeded: 60 + 100 > 150 sats\n"},
        {"ledger unreadable", echo, {}, [&] { makeStateDir(); writeFileText(ledgerFile(), "{\"api_sats\":"); },
         "kavrel: parse usage state: ..."},
        {"state directory too open", with({"--auth", "qel402"}), {},
         [&] { makeStateDir(); chmod(stateDir().c_str(), 0755); },
         "kavrel: state directory " + stateDir() + " is too permissive; require mode 0700\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.setup) c.setup();
        const bool hadLedger = exists(ledgerFile());
        const std::string ledgerBefore = hadLedger ? readFileText(ledgerFile()) : "";
        auto r = call(c.args, c.env);
        if (c.wantErr.ends_with("...")) expectFailurePrefix(r, c.wantErr.substr(0, c.wantErr.size() - 3));
        else expectFailure(r, c.wantErr);
        EXPECT_EQ(toolRequests(), json::array());
        EXPECT_FALSE(exists(dumpFile())) << "the helper ran";
        EXPECT_EQ(exists(ledgerFile()), hadLedger);
        if (hadLedger) {
            EXPECT_EQ(readFileText(ledgerFile()), ledgerBefore);
        }
        EXPECT_EQ(bodyFilesLeft(), std::vector<std::string>{});
        chmod(stateDir().c_str(), 0700);
    }
}

// The method the helper cannot send (refused before reserving, above) goes out in
// bearer mode, without a default body.
TEST_F(Call, BearerSendsOtherMethodsWithoutADefaultBody) {
    sb().setCatalog(json{{"endpoints", json::array({{{"path", "/api/put"}, {"method", "put"}, {"cost_sats", 2}}})}}
                        .dump());
    auto r = call({"put"});
    ASSERT_EQ(r.status, 0) << r.err;
    json sent = toolRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "PUT");
    EXPECT_EQ(sent[0]["body"], "");
}

TEST_F(Call, CostEqualToTheLimitRuns) {
    auto r = call({"word-count", "--data", R"({"text":"a"})"}, {{"KAVREL_MAX_CALL_SATS", "10"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(counters(), (Counters{10, 1, 0}));
    // With a limit of zero only free endpoints run.
    r = call({"ping"}, {{"KAVREL_MAX_CALL_SATS", "0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"pong\": true\n}\n");
    EXPECT_EQ(counters(), (Counters{10, 2, 0}));
}

// ---- dry run -----------------------------------------------------------------

TEST_F(Call, DryRunDescribesTheRequestExactly) {
    auto r = call({"dns-lookup", "--dry-run", "--query", "b=2", "--query", "a=x y", "--pretty=false"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"auth\":\"bearer\",\"auto_pay\":false,\"cost_sats\":3,\"dry_run\":true,\"method\":\"GET\","
                     "\"url\":\"" + url("/api/dns-lookup?a=x+y\\u0026b=2") + "\"}\n");
    EXPECT_EQ(r.err, "");

    // Pretty-printing re-indents the description without re-encoding it.
    r = call({"echo", "--dry-run", "--auth", "qel402", "--auto-pay", "--query", "ignored=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n"
                     "  \"auth\": \"qel402\",\n"
                     "  \"auto_pay\": true,\n"
                     "  \"cost_sats\": 1,\n"
                     "  \"dry_run\": true,\n"
                     "  \"method\": \"POST\",\n"
                     "  \"url\": \"" + url("/api/echo") + "\"\n"
                     "}\n");

    // The auth text is reported as given; auto_pay only for exactly "qel402".
    const std::pair<std::string, std::string> auths[] = {
        {"QEL402", "false"}, {" qel402", "false"}, {"qel402", "true"}, {"<none>&", "false"}};
    for (const auto& [auth, autoPay] : auths) {
        SCOPED_TRACE(auth);
        r = call({"ping", "--dry-run", "--pretty=false", "--auto-pay", "--auth", auth});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string escaped = auth == "<none>&" ? "\\u003cnone\\u003e\\u0026" : auth;
        EXPECT_EQ(r.out, "{\"auth\":\"" + escaped + "\",\"auto_pay\":" + autoPay +
                             ",\"cost_sats\":0,\"dry_run\":true,\"method\":\"GET\",\"url\":\"" + url("/api/ping") +
                             "\"}\n");
    }
}

TEST_F(Call, DryRunNeedsOnlyTheCatalog) {
    const std::string refusedOrigin = "http://127.1:" + sb().url().substr(sb().url().rfind(':') + 1);
    const std::pair<const char*, Env> setups[] = {
        {"no token", {{"KAVREL_TOKEN", ""}}},
        {"origin refused", {{"KAVREL_BASE_URL", refusedOrigin}}},
        {"helper missing", {{"KAVREL_QEL402_CLIENT", "/nonexistent/qel402"}, {"KAVREL_AUTH", "qel402"}}},
        {"budget spent", {{"KAVREL_DAILY_BUDGET_SATS", "0"}}},
    };
    for (const auto& [name, e] : setups) {
        SCOPED_TRACE(name);
        fresh();
        writeLedger(5, 1, 0);
        const std::string ledger = readFileText(ledgerFile());
        auto r = call({"echo", "--dry-run", "--data", "{}"}, e);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("\"dry_run\": true"));
        json sent = sb().requests();
        ASSERT_EQ(sent.size(), 1u) << sent.dump();
        EXPECT_EQ(sent[0]["path"], "/v1/catalog");
        EXPECT_EQ(readFileText(ledgerFile()), ledger);
        EXPECT_FALSE(exists(dumpFile()));
    }
    // Resolution and the per-call limit still apply.
    fresh();
    expectFailure(call({"nope", "--dry-run"}), "kavrel: unknown Kavrel tool \"nope\"\n");
    expectFailure(call({"word-count", "--dry-run"}, {{"KAVREL_MAX_CALL_SATS", "9"}}),
                  "kavrel: endpoint costs 10 sats, above the configured per-call limit of 9\n");
    EXPECT_FALSE(exists(stateDir()));
}

// ---- arguments and flags -----------------------------------------------------

struct ArgsCase {
    std::vector<std::string> args;  // after "call"
    std::string want;               // "" for a dry run of ping, else the error line
};

TEST_F(Call, ToolNameAndFlagsInAnyOrder) {
    auto r = call({"ping", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pingDryRun = r.out;
    EXPECT_THAT(pingDryRun, HasSubstr(url("/api/ping")));

    const ArgsCase cases[] = {
        {{}, "kavrel: " + kUsageLine + ": missing tool\n"},
        {{"--dry-run"}, "kavrel: " + kUsageLine + "\n"},
        {{"--dry-run", "ping"}, ""},
        {{"-dry-run", "KAVREL_PING"}, ""},
        {{"--dry-run", "--", "ping"}, ""},
        {{"ping", "--dry-run", "extra"}, ""},
        {{"ping", "--dry-run", "--pretty", "false"}, ""},
        {{"", "--dry-run", "ping"}, ""},
        {{"--dry-run=true", "--data", "{}", "/api/ping"}, ""},
        {{"ping", "a", "b"}, "kavrel: " + kUsageLine + "\n"},
        {{"--dry-run", "ping", "--pretty=false"}, "kavrel: " + kUsageLine + "\n"},
        {{"", "--dry-run"}, "kavrel: " + kUsageLine + "\n"},
        {{"--dry-run", "-"}, "kavrel: unknown Kavrel tool \"-\"\n"},
        {{"ping", "-h"}, "kavrel: flag: help requested\n"},
        {{"ping", "--help"}, "kavrel: flag: help requested\n"},
        {{"ping", "--bogus"}, "kavrel: flag provided but not defined: -bogus\n"},
        {{"ping", "--data"}, "kavrel: flag needs an argument: -data\n"},
        {{"ping", "---dry-run"}, "kavrel: bad flag syntax: ---dry-run\n"},
        {{"ping", "--pretty=maybe"}, "kavrel: invalid boolean value \"maybe\" for -pretty: parse error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        sb().reset();
        auto got = call(c.args);
        if (c.want.empty()) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, pingDryRun);
        } else {
            expectFailure(got, c.want);
        }
        if (c.want.find("usage:") != std::string::npos || c.want.find("flag") != std::string::npos) {
            EXPECT_EQ(sb().requests(), json::array()) << "sent before the arguments were checked";
        }
    }
    EXPECT_FALSE(exists(stateDir()));
}

TEST_F(Call, QueryPairsAreSortedEncodedAndOnlyForGet) {
    auto r = call({"ping", "--query", "b=2", "--query", "a=x y", "--query", "c=", "--query", "d==e&f", "--query",
                   "k=v", "--query", "k=w", "--query", " s =1", "--query", "u=\xc3\xa9~"});
    ASSERT_EQ(r.status, 0) << r.err;
    json sent = toolRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/api/ping?+s+=1&a=x+y&b=2&c=&d=%3De%26f&k=w&u=%C3%A9~");

    // Without pairs nothing is appended, not even "?"; a POST ignores them.
    sb().reset();
    sb().seedSession(kToken, 1000);
    ASSERT_EQ(call({"ping"}).status, 0);
    ASSERT_EQ(call({"echo", "--query", "a=1"}).status, 0);
    sent = toolRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["target"], "/api/ping");
    EXPECT_EQ(sent[1]["target"], "/api/echo");
    EXPECT_EQ(sent[1]["body"], "{}");

    const std::pair<std::string, std::string> bad[] = {
        {"a", "\"a\""}, {"=x", "\"=x\""}, {"  =x", "\"  =x\""}, {"\t=x", "\"\\t=x\""}};
    for (const auto& [value, quoted] : bad) {
        SCOPED_TRACE(value);
        sb().reset();
        expectFailure(call({"ping", "--query", "a=1", "--query", value}),
                      "kavrel: invalid --query " + quoted + "; expected key=value\n");
        EXPECT_EQ(sb().requests(), json::array());
    }
}

// ---- the request body ----------------------------------------------------------

TEST_F(Call, BodyFromArgumentFileOrStandardInput) {
    const std::string file = home.file("body.json");
    writeFileText(file, "{\"from\": \"file\"}\n");
    struct Source { std::vector<std::string> args; std::string input; std::string sent; };
    const Source sources[] = {
        {{"--data", R"( {"a": [1, 2]} )"}, "", R"( {"a": [1, 2]} )"},
        {{"--data=[true]"}, "", "[true]"},
        {{"--data", "@" + file}, "", "{\"from\": \"file\"}\n"},
        {{"--data", "@-"}, "\"stdin\"\n", "\"stdin\"\n"},
        {{"--data="}, "", "{}"},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.args.back());
        sb().reset();
        sb().seedSession(kToken, 1000);
        std::vector<std::string> args = {"echo", "--pretty=false"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        auto r = call(args, {}, s.input);
        ASSERT_EQ(r.status, 0) << r.err;
        json sent = toolRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["body"], s.sent);
        EXPECT_EQ(testing_support::recordedHeader(sent[0], "Content-Type"), "application/json");
    }

    // A GET sends a body it was given, and none otherwise. (The sandbox does not
    // keep the bodies of GET requests, so their headers tell.)
    sb().reset();
    sb().seedSession(kToken, 1000);
    ASSERT_EQ(call({"ping", "--data", R"({"g":1})"}).status, 0);
    ASSERT_EQ(call({"ping"}).status, 0);
    json sent = toolRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(testing_support::recordedHeader(sent[0], "Content-Length"), "7");
    EXPECT_EQ(testing_support::recordedHeader(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(testing_support::recordedHeader(sent[1], "Content-Length"), std::nullopt);
    EXPECT_EQ(testing_support::recordedHeader(sent[1], "Content-Type"), std::nullopt);
}

TEST_F(Call, InvalidBodiesAreRefusedBeforeSending) {
    const std::string empty = home.file("empty.json");
    writeFileText(empty, "");
    struct BadCase { std::vector<std::string> args; std::string input; std::string want; };
    const std::string invalid = "kavrel: --data must contain valid JSON\n";
    const BadCase cases[] = {
        {{"--data", "not json"}, "", invalid},
        {{"--data", "{} {}"}, "", invalid},
        {{"--data", "@-"}, "", invalid},
        {{"--data", "@-"}, "  \n", invalid},
        {{"--data", "@" + empty}, "", invalid},
        {{"--data", "@" + home.file("missing.json")}, "", "kavrel: ..."},
        {{"--data", "@"}, "", "kavrel: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        sb().reset();
        std::vector<std::string> args = {"echo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = call(args, {}, c.input);
        if (c.want.ends_with("...")) expectFailurePrefix(r, c.want.substr(0, c.want.size() - 3));
        else expectFailure(r, c.want);
        EXPECT_EQ(sb().requests(), json::array());
    }
    auto missing = call({"echo", "--data", "@" + home.file("missing.json")});
    EXPECT_THAT(missing.err, HasSubstr(home.file("missing.json")));
    EXPECT_THAT(missing.err, HasSubstr("No such file or directory"));
}

TEST_F(Call, StandardInputBodyStopsAt16MiB) {
    constexpr size_t kCap = 16 << 20;
    // A JSON string of exactly 16 MiB, then bytes that are never read.
    std::string fits = "\"" + std::string(kCap - 2, 'x') + "\"";
    auto r = call({"echo", "--dry-run", "--data", "@-"}, {}, fits + "trailing garbage");
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    // One byte more and the closing quote falls beyond the cap.
    std::string over = "\"" + std::string(kCap - 1, 'x') + "\"";
    expectFailure(call({"echo", "--dry-run", "--data", "@-"}, {}, over), "kavrel: --data must contain valid JSON\n");
}

// ---- output --------------------------------------------------------------------

TEST_F(Call, ResponseIsPrettyPrintedUnlessTurnedOff) {
    const std::string body = R"( {"b":[1,{}],"a":"<&>","e":[]} )";
    auto r = call({"echo", "--data", body});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pretty = "{\n"
                               "  \"b\": [\n"
                               "    1,\n"
                               "    {}\n"
                               "  ],\n"
                               "  \"a\": \"<&>\",\n"
                               "  \"e\": []\n"
                               "}\n";
    EXPECT_EQ(r.out, pretty);
    EXPECT_EQ(call({"echo", "--data", body, "--pretty", "false"}).out, pretty);  // "false" is positional
    EXPECT_EQ(call({"echo", "--data", body, "--pretty=false"}).out, R"({"b":[1,{}],"a":"<&>","e":[]})" "\n");
    EXPECT_EQ(call({"echo", "--data", body, "-pretty=0"}).out, R"({"b":[1,{}],"a":"<&>","e":[]})" "\n");

    // A body that is not JSON is printed as it is, trimmed.
    sb().route(json{{"path", "/api/echo"}, {"body", "  plain text\n\n"}, {"content_type", "text/plain"}});
    r = call({"echo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "plain text\n");
}

// The fleet policy in the state directory: what `kavrel policy set` stores
// binds the next call of every process on it (the per-call limit checked before
// booking, a tool's cap inside it, the approval threshold of MCP calls alone),
// in private files, every change on record; a policy that cannot be read
// refuses paid calls with nothing sent, and a state directory that cannot be
// used refuses a change.
TEST_F(Call, TheFleetPolicyInTheStateDirectoryBindsEveryCallAndFailsClosed) {
    auto policy = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "policy");
        return runKavrel(args, env());
    };
    ASSERT_EQ(policy({"set", "max_call_sats", "0"}).status, 0);
    expectFailure(call({"echo"}), "kavrel: endpoint costs 1 sats, above the configured per-call limit of 0\n");
    EXPECT_EQ(toolRequests().size(), 0u);
    ASSERT_EQ(policy({"unset", "max_call_sats"}).status, 0);

    ASSERT_EQ(policy({"set", "tool_budgets", "echo=1"}).status, 0);
    ASSERT_EQ(call({"echo"}).status, 0);
    expectFailure(call({"echo"}), "kavrel: daily budget of tool echo would be exceeded: 1 + 1 > 1 sats\n");
    EXPECT_EQ(toolRequests().size(), 1u);
    EXPECT_EQ(counters(), (Counters{1, 1, 0}));

    // The approval threshold binds MCP calls; the command line asks no one.
    ASSERT_EQ(policy({"set", "mcp_confirm_above_sats", "0"}).status, 0);
    ASSERT_EQ(policy({"unset", "tool_budgets"}).status, 0);
    const std::string mcp =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"host","version":"1"}}})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kavrel_echo","arguments":{}}})" "\n";
    RunResult served = runKavrel({"mcp", "serve"}, env(), mcp);
    ASSERT_EQ(served.status, 0) << served.err;
    EXPECT_THAT(served.out, HasSubstr("paying 1 sats for echo needs a person's approval (above "
                                      "KAVREL_MCP_CONFIRM_ABOVE_SATS=0)"));
    EXPECT_EQ(toolRequests().size(), 1u);
    ASSERT_EQ(call({"echo"}).status, 0);
    EXPECT_EQ(toolRequests().size(), 2u);

    EXPECT_EQ(fileMode(stateDir() + "/policy.json"), 0600);
    EXPECT_EQ(fileMode(stateDir() + "/policy-changes.jsonl"), 0600);
    EXPECT_EQ(json::parse(readFileText(stateDir() + "/policy.json")).size(), 1u);
    std::vector<std::string> changes;
    std::istringstream lines(readFileText(stateDir() + "/policy-changes.jsonl"));
    for (std::string line; std::getline(lines, line);) changes.push_back(json::parse(line).value("key", ""));
    EXPECT_EQ(changes, (std::vector<std::string>{"max_call_sats", "max_call_sats", "tool_budgets",
                                                 "mcp_confirm_above_sats", "tool_budgets"}));

    // Bad values are refused with nothing stored.
    const std::string before = readFileText(stateDir() + "/policy.json");
    expectFailure(policy({"set", "daily_budget_sats", "-5"}), "kavrel: policy daily_budget_sats must be a non-negative integer\n");
    EXPECT_EQ(readFileText(stateDir() + "/policy.json"), before);

    // A policy that cannot be read: refused before anything is booked or sent.
    writeFileText(stateDir() + "/policy.json", "{\"daily_budget_sats\": 5}\n");
    expectFailurePrefix(call({"echo"}), "kavrel: cannot read the fleet policy: parse policy: ");
    EXPECT_EQ(toolRequests().size(), 2u);
    EXPECT_EQ(counters(), (Counters{2, 2, 0}));

    ASSERT_EQ(chmod(stateDir().c_str(), 0755), 0);
    expectFailure(policy({"set", "daily_budget_sats", "5"}),
                  "kavrel: cannot change the fleet policy: state directory " + stateDir() +
                      " is too permissive; require mode 0700\n");
}

}  // namespace
