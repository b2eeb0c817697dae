// A payment helper that outlives its deadline (the HTTP time-out plus one minute)
// is killed with everything it started, and the call reports an uncertain
// outcome. Each run waits out that minute, so both runs go side by side.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support.h"

using nlohmann::json;
using testing_support::exists;
using testing_support::readFileText;
using testing_support::RunResult;
using testing_support::runProgram;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::writeFileText;

namespace {

// Processes whose environment holds `marker`, other than this one.
std::vector<pid_t> processesMarked(const std::string& marker) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
        std::string environ = readFileText(std::string("/proc/") + e->d_name + "/environ");
        if (environ.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

struct SlowRun {
    bool autoPay;
    std::string want;
    int64_t wantApi, wantTopup;
};

TEST(CallSlow, HelperPastItsDeadlineIsKilledWithItsGroup) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok());
    TempDir home;
    const std::string marker = "KAVREL_SLOW_TEST_MARK=" + home.path();
    // The helper starts a process of its own in its group, then hangs.
    const std::string helper = home.file("qel402-client");
    writeFileText(helper, "#!/bin/sh\nsleep 300 &\nexec '" KAVREL_SANDBOX_HELPER "' \"$@\"\n", 0700);

    const SlowRun runs[] = {
        {false, "kavrel: Qel-402 client timed out; payment outcome may be uncertain\n", 0, 0},
        {true, "kavrel: Qel-402 client timed out; payment outcome may be uncertain\n", 1, 100},
    };
    std::vector<std::future<RunResult>> started;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& run : runs) {
        const std::string dir = home.file(run.autoPay ? "auto" : "plain");
        std::filesystem::create_directories(dir);
        std::map<std::string, std::string> env = {
            {"HOME", home.path()},
            {"PATH", "/usr/bin:/bin"},
            {"KAVREL_BASE_URL", sb.url()},
            {"KAVREL_STATE_DIR", dir + "/state"},
            {"KAVREL_AUTH", "qel402"},
            {"KAVREL_QEL402_AUTO_PAY", run.autoPay ? "1" : "0"},
            {"KAVREL_QEL402_CLIENT", helper},
            {"KAVREL_TIMEOUT_SECONDS", "1"},
            {"KAVREL_FAKE_HELPER_MODE", "sleep:300"},
            {"KAVREL_FAKE_HELPER_DUMP", dir + "/dump.json"},
            {"KAVREL_SLOW_TEST_MARK", home.path()},
        };
        started.push_back(std::async(std::launch::async, [env] {
            return runProgram(KAVREL_BINARY, {"call", "echo", "--data", R"({"slow":true})"}, env, "", std::chrono::seconds(90));
        }));
    }
    // While they run, both clients, both helpers and what the helpers started
    // carry the marker: this is what the check at the end looks for.
    size_t seen = 0;
    for (int i = 0; i < 100 && seen < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = processesMarked(marker).size();
    }
    EXPECT_EQ(seen, 6u);

    for (size_t i = 0; i < started.size(); ++i) {
        const SlowRun& run = runs[i];
        SCOPED_TRACE(run.autoPay ? "auto-pay on" : "auto-pay off");
        RunResult r = started[i].get();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, run.want);
        // The deadline is the time-out of 1 s plus a minute, not the time-out alone.
        EXPECT_GE(took, std::chrono::seconds(61));
        EXPECT_LT(took, std::chrono::seconds(85));

        const std::string dir = home.file(run.autoPay ? "auto" : "plain");
        json dump = json::parse(readFileText(dir + "/dump.json"), nullptr, false);
        ASSERT_TRUE(dump.is_object()) << "the helper never ran";
        ASSERT_TRUE(dump["body_file"].is_object());
        EXPECT_EQ(dump["body_file"].value("content", ""), R"({"slow":true})");
        EXPECT_FALSE(exists(dump["body_file"].value("path", "")));  // removed after the kill

        json usage = json::parse(readFileText(dir + "/state/usage.json"), nullptr, false);
        ASSERT_TRUE(usage.is_object());
        EXPECT_EQ(usage.value("api_sats", int64_t{-1}), run.wantApi);
        EXPECT_EQ(usage.value("qel402_topup_sats", int64_t{-1}), run.wantTopup);
        EXPECT_EQ(usage.value("successful_calls", int64_t{-1}), 0);
    }

    // Nothing of either helper's group outlives the call; give the kernel a moment
    // to finish the kills, and clean up whatever is left so the run ends tidy.
    std::vector<pid_t> left;
    for (int i = 0; i < 50; ++i) {
        left = processesMarked(marker);
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(left, std::vector<pid_t>{}) << "helper processes survived the deadline";
    for (pid_t pid : left) kill(pid, SIGKILL);
    for (const json& req : sb.requests())
        EXPECT_EQ(req.value("path", ""), "/v1/catalog") << "the helper got to send its request";
}

}  // namespace
