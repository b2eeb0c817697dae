// `kavrel call` in qel402 mode with hostile payment helpers, small shell scripts,
// against kavrel-sandbox on 127.0.0.1 (for the catalog): a helper that cannot be
// started or whose body file cannot be written costs nothing; a helper that
// leaves a descendant holding its output open is done when it exits; a helper
// that floods its output is killed at 16 MiB without the client growing with it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support.h"

using nlohmann::json;
using testing::MatchesRegex;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::RunResult;
using testing_support::runKavrel;
using testing_support::runProgram;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::writeFileText;

namespace {

using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

struct Counters {
    int64_t api = 0;
    int64_t calls = 0;
    int64_t topup = 0;
    bool operator==(const Counters&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{api " << c.api << ", calls " << c.calls << ", topup " << c.topup << "}";
}

std::string envelope(int64_t paidSats) {
    return R"({"protocol":"kavrel-client/v1","status":200,"paid_sats":)" + std::to_string(paidSats) +
           R"(,"body":{"ok":1}})";
}

class HostileHelper : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        sandbox_ = std::make_unique<Sandbox>();
    }
    static void TearDownTestSuite() { sandbox_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(sandbox_->ok());
        fresh();
    }
    void fresh() {
        sandbox_->reset();
        std::filesystem::remove_all(stateDir());
    }

    std::string stateDir() const { return home.file("state"); }
    std::string helper() const { return home.file("qel402-client"); }

    Env env(bool autoPay, const Env& extra = {}) const {
        Env e = {{"HOME", home.path()},
                 {"PATH", "/usr/bin:/bin"},
                 {"KAVREL_BASE_URL", sandbox_->url()},
                 {"KAVREL_STATE_DIR", stateDir()},
                 {"KAVREL_AUTH", "qel402"},
                 {"KAVREL_QEL402_AUTO_PAY", autoPay ? "1" : "0"},
                 {"KAVREL_QEL402_CLIENT", helper()},
                 // The helper's deadline is this plus a minute: far beyond any case here.
                 {"KAVREL_TIMEOUT_SECONDS", "1"}};
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }

    // Today's counters as `kavrel usage` shows them.
    Counters usage() {
        RunResult r = runKavrel({"usage"}, env(false));
        EXPECT_EQ(r.status, 0) << r.err;
        json j = json::parse(r.out, nullptr, false);
        if (j.is_discarded()) {
            ADD_FAILURE() << "usage printed: " << r.out;
            return {-1, -1, -1};
        }
        return {j.value("api_sats", int64_t{-1}), j.value("successful_calls", int64_t{-1}),
                j.value("qel402_topup_sats", int64_t{-1})};
    }

    // The outcome the journal recorded for the one call of the day.
    std::string journaledOutcome() {
        RunResult r = runKavrel({"usage", "--format", "json"}, env(false));
        json j = json::parse(r.out, nullptr, false);
        if (j.is_discarded() || j["calls"].size() != 1) {
            ADD_FAILURE() << "usage --format json printed: " << r.out << r.err;
            return "";
        }
        return j["calls"][0].value("outcome", "");
    }

    // Tool requests the sandbox received: the scripted helpers never send any.
    size_t toolRequests() {
        size_t n = 0;
        for (const json& r : sandbox_->requests()) n += r.value("path", "").rfind("/api/", 0) == 0;
        return n;
    }

    static std::unique_ptr<Sandbox> sandbox_;
    TempDir home;
};

std::unique_ptr<Sandbox> HostileHelper::sandbox_;

// Booked, then ended before the helper ran: the booking is given back whatever
// auto-pay says, since nothing can have been paid.
TEST_F(HostileHelper, FailureBeforeTheHelperStartsKeepsNothing) {
    // A body file over the file-size limit fails to be written: kavrel runs under
    // prlimit with SIGXFSZ ignored (kept across exec), so the write reports EFBIG.
    const std::string bigBody = home.file("big.json");
    writeFileText(bigBody, "\"" + std::string(2 << 20, 'a') + "\"");
    struct StartCase {
        const char* name;
        std::string script;  // the helper's content
        bool underFileSizeLimit;
        std::string wantErr;  // a regular expression
    };
    const StartCase cases[] = {
        {"helper the kernel cannot execute", "\x7f\x01\x02 not a program\n", false,
         "kavrel: Qel-402 request failed: exec " + helper() + ": Exec format error\n"},
        {"body file that cannot be written", "#!/bin/sh\nexit 0\n", true,
         "kavrel: write " + stateDir() + "/\\.request-body-[0-9]+\\.json: File too large\n"},
    };
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    for (const auto& c : cases) {
        for (bool autoPay : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (autoPay ? ", auto-pay on" : ", auto-pay off"));
            fresh();
            writeFileText(helper(), c.script, 0700);
            std::vector<std::string> args = {"call", "echo", "--data", "@" + bigBody};
            RunResult r = c.underFileSizeLimit
                              ? [&] {
                                    std::vector<std::string> all = {"--fsize=1048576", "--", KAVREL_BINARY};
                                    all.insert(all.end(), args.begin(), args.end());
                                    return runProgram("/usr/bin/prlimit", all, env(autoPay));
                                }()
                              : runKavrel(args, env(autoPay));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(r.err, MatchesRegex(c.wantErr));
            EXPECT_EQ(usage(), (Counters{0, 0, 0}));
            EXPECT_EQ(journaledOutcome(), "given_back");
        }
    }
    ::sigaction(SIGXFSZ, &old, nullptr);
}

// The helper starts a descendant in a session of its own that holds its standard
// output and error open for 300 s, then ends. The call ends with the helper and
// is settled by what the helper said, far inside the helper's 61 s deadline.
TEST_F(HostileHelper, CallEndsWhenTheHelperExitsWhateverItsDescendantsHold) {
    const std::string pidFile = home.file("holder.pid");
    writeFileText(helper(),
                  "#!/bin/sh\n"
                  "setsid sh -c 'echo $$ > \"$HOLDER_PID\"; exec sleep 300' &\n"
                  "while [ ! -s \"$HOLDER_PID\" ]; do sleep 0.01; done\n"
                  "printf '%s' \"$TEST_STDOUT\"\n"
                  "printf '%s' \"$TEST_STDERR\" >&2\n"
                  "exit \"$TEST_EXIT\"\n",
                  0700);
    struct HeldCase {
        const char* name;
        bool autoPay;
        std::string out, err;
        int exitStatus;
        std::string wantOut, wantErr;
        Counters want;
        const char* outcome;
    };
    const HeldCase cases[] = {
        {"envelope, auto-pay on", true, envelope(7), "", 0, "{\"ok\":1}\n", "", {1, 1, 7}, "succeeded"},
        {"envelope, auto-pay off", false, envelope(0), "", 0, "{\"ok\":1}\n", "", {1, 1, 0}, "succeeded"},
        {"failure, auto-pay off", false, "", "declined\n", 1, "", "kavrel: Qel-402 request failed: declined\n",
         {0, 0, 0}, "given_back"},
        {"failure, auto-pay on", true, "", "declined\n", 1, "", "kavrel: Qel-402 request failed: declined\n",
         {1, 0, 100}, "uncertain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::filesystem::remove(pidFile);
        const auto t0 = std::chrono::steady_clock::now();
        RunResult r = runKavrel({"call", "echo", "--pretty=false"},
                                env(c.autoPay, {{"HOLDER_PID", pidFile},
                                                {"TEST_STDOUT", c.out},
                                                {"TEST_STDERR", c.err},
                                                {"TEST_EXIT", std::to_string(c.exitStatus)}}));
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, 30s) << "the call waited for the descendant";
        EXPECT_EQ(r.status, c.wantErr.empty() ? 0 : 1);
        EXPECT_EQ(r.out, c.wantOut);
        EXPECT_EQ(r.err, c.wantErr);
        EXPECT_EQ(usage(), c.want);
        EXPECT_EQ(journaledOutcome(), c.outcome);

        std::ifstream in(pidFile);
        pid_t holder = 0;
        ASSERT_TRUE(in >> holder) << "the helper never started its descendant";
        EXPECT_EQ(::kill(holder, 0), 0) << "the descendant should still be running";
        ::kill(holder, SIGKILL);
    }
}

// 512 MiB on one stream before the envelope: the helper is killed once 16 MiB
// have come, and the client's memory stays far below what the helper wrote.
TEST_F(HostileHelper, OutputPast16MiBEndsTheCall) {
    writeFileText(helper(),
                  "#!/bin/sh\n"
                  "if [ \"$TEST_STREAM\" = out ]; then head -c 536870912 /dev/zero; "
                  "else head -c 536870912 /dev/zero >&2; fi\n"
                  "printf '%s' \"$TEST_ENVELOPE\"\n",
                  0700);
    struct FloodCase {
        std::string stream;
        bool autoPay;
        std::string wantErr;
        Counters want;
        const char* outcome;
    };
    const std::string tail = " and was killed; payment outcome may be uncertain\n";
    const FloodCase cases[] = {
        {"out", true, "kavrel: Qel-402 client wrote more than 16 MiB to standard output" + tail, {1, 0, 100},
         "uncertain"},
        {"out", false, "kavrel: Qel-402 client wrote more than 16 MiB to standard output" + tail, {0, 0, 0},
         "given_back"},
        {"err", true, "kavrel: Qel-402 client wrote more than 16 MiB to standard error" + tail, {1, 0, 100},
         "uncertain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream + (c.autoPay ? ", auto-pay on" : ", auto-pay off"));
        fresh();
        ChildOptions options;
        options.argv = {KAVREL_BINARY, "call", "echo"};
        options.env = env(c.autoPay, {{"TEST_STREAM", c.stream}, {"TEST_ENVELOPE", envelope(0)}});
        options.in = testing_support::Stream::Null;
        options.timeout = std::chrono::milliseconds(120'000);
        Child kavrel(options);
        ASSERT_TRUE(kavrel.started()) << kavrel.error();
        EXPECT_EQ(kavrel.wait(), 1);
        EXPECT_EQ(kavrel.out(), "");
        EXPECT_EQ(kavrel.err(), c.wantErr);
        EXPECT_GT(kavrel.peakResidentKiB(), 0);
        EXPECT_LT(kavrel.peakResidentKiB(), 128 * 1024) << "KiB at the peak";
        EXPECT_EQ(usage(), c.want);
        EXPECT_EQ(journaledOutcome(), c.outcome);
        EXPECT_EQ(toolRequests(), 0u);
    }
}

}  // namespace
