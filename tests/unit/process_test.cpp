#include "os/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProcessOptions;
using platform::runProcess;
using testing_support::TempDir;
using testing_support::writeFileText;

const std::vector<std::string> kBaseEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

ProcessOptions shell(const std::string& script, std::chrono::nanoseconds timeout = 60s) {
    return ProcessOptions{{"/bin/sh", "-c", script}, kBaseEnv, timeout};
}

// Whether the process is gone or only a zombie awaiting its new parent.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitUntilEnded(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (processEnded(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunProcess, ReportsHowTheChildEnded) {
    struct EndCase {
        std::string script;
        std::string out, err, failure;
        std::optional<int> exitStatus, signal;
    };
    const EndCase cases[] = {
        {"printf 'out\\n'; printf err >&2", "out\n", "err", "", 0, std::nullopt},
        {"printf partial; exit 3", "partial", "", "exit status 3", 3, std::nullopt},
        {"echo bye >&2; kill -TERM $$", "", "bye\n", "signal: terminated", std::nullopt, SIGTERM},
        {"kill -KILL $$", "", "", "signal: killed", std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = runProcess(shell(c.script));
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.deadlinePassed);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.succeeded(), c.failure.empty());
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_EQ(r.signal, c.signal);
    }
}

TEST(RunProcess, PassesArgumentsLiterally) {
    auto r = runProcess(ProcessOptions{{"echo", "a  b", "$HOME", "*", ""}, kBaseEnv, 60s});
    ASSERT_TRUE(r.succeeded()) << r.failure;
    EXPECT_EQ(r.out, "a  b $HOME * \n");
}

TEST(RunProcess, CapturesLargeOutputOnBothStreamsWithoutStalling) {
    constexpr size_t kSize = 10 << 20;
    // Standard error fills first while standard output stays silent, then both
    // write at once: a reader that drains one stream at a time would deadlock.
    const std::string script =
        "head -c 1048576 /dev/zero | tr '\\0' e >&2;"
        "head -c 10485760 /dev/zero | tr '\\0' o &"
        "head -c 9437184 /dev/zero | tr '\\0' e >&2 &"
        "wait";
    auto r = runProcess(shell(script, 120s));
    ASSERT_TRUE(r.succeeded()) << r.failure;
    ASSERT_EQ(r.out.size(), kSize);
    ASSERT_EQ(r.err.size(), kSize);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcess, DeadlineKillsTheWholeProcessGroup) {
    TempDir dir;
    const fs::path pidFile = dir / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    auto r = runProcess(shell("sleep 300 & echo $! > '" + pidFile.string() + "'; echo waiting; wait", 500ms));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.deadlinePassed);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.failure, "signal: killed");
    EXPECT_FALSE(r.succeeded());
    EXPECT_LT(elapsed, 60s);  // far below the sleep: the run did not wait it out

    std::ifstream in(pidFile);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    EXPECT_TRUE(waitUntilEnded(grandchild)) << "grandchild " << grandchild << " survived";
}

// A stop requested from another thread ends the run as the deadline would: the
// whole group killed and reaped, and nothing left running.
TEST(RunProcess, StopKillsTheWholeProcessGroup) {
    TempDir dir;
    const fs::path pidFile = dir / "grandchild.pid";
    std::stop_source stop;
    auto opts = shell("sleep 300 & echo $! > '" + pidFile.string() + "'; wait");
    opts.stop = stop.get_token();
    std::jthread stopper([&] {
        while (!fs::exists(pidFile) || fs::file_size(pidFile) == 0) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    auto r = runProcess(opts);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.deadlinePassed);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.failure, "stopped");

    std::ifstream in(pidFile);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    EXPECT_TRUE(waitUntilEnded(grandchild)) << "grandchild " << grandchild << " survived";

    // Requested before the start: the program is started and ended at once.
    opts = shell("sleep 300");
    opts.stop = stop.get_token();
    EXPECT_TRUE(runProcess(opts).stopped);
}

TEST(RunProcess, DeadlineAppliesAfterTheChildClosesItsOutput) {
    auto r = runProcess(shell("exec >&- 2>&-; sleep 300", 300ms));
    EXPECT_TRUE(r.deadlinePassed);
    EXPECT_EQ(r.failure, "signal: killed");
}

TEST(RunProcess, StragglersDoNotHoldTheRunOpen) {
    TempDir dir;
    const fs::path pidFile = dir / "straggler.pid";
    // The background sleep inherits standard output; the run still ends when
    // the shell exits, and the sleep does not outlive it.
    auto r = runProcess(shell("sleep 300 & echo $! > '" + pidFile.string() + "'; echo done", 20s));
    EXPECT_FALSE(r.deadlinePassed);
    EXPECT_TRUE(r.succeeded()) << r.failure;
    EXPECT_EQ(r.out, "done\n");
    std::ifstream in(pidFile);
    pid_t straggler = 0;
    ASSERT_TRUE(in >> straggler);
    EXPECT_TRUE(waitUntilEnded(straggler));
}

// A descendant that left the child's process group (setsid) and keeps its output
// open: the run still ends when the child exits, with everything the child wrote.
TEST(RunProcess, EndsWhenTheChildExitsWhateverItsDescendantsHoldOpen) {
    TempDir dir;
    const fs::path pidFile = dir / "holder.pid";
    const std::string holder = "setsid sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 300' & "
                               "while [ ! -s " + pidFile.string() + " ]; do sleep 0.01; done; ";
    struct HeldCase {
        std::string script;
        size_t outBytes;
        std::string err, failure;
    };
    const HeldCase cases[] = {
        {"printf done", 4, "", ""},
        {"echo declined >&2; exit 1", 0, "declined\n", "exit status 1"},
        // Far more than a pipe holds: the rest of it is read as the child exits.
        {"head -c 5242880 /dev/zero", 5 << 20, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove(pidFile);
        auto r = runProcess(shell(holder + c.script, 20s));
        EXPECT_FALSE(r.deadlinePassed) << "the run waited for the descendant";
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.out.size(), c.outBytes);
        EXPECT_EQ(r.err, c.err);
        std::ifstream in(pidFile);
        pid_t held = 0;
        ASSERT_TRUE(in >> held);
        EXPECT_FALSE(processEnded(held)) << "the descendant should have outlived the run";
        ::kill(held, SIGKILL);
    }
}

// Each stream keeps at most maxOutputBytes; one byte more ends the run at once,
// with the whole group killed.
TEST(RunProcess, OutputPastTheCapEndsTheRun) {
    constexpr size_t kCap = 1 << 20;
    struct CapCase {
        std::string script;
        size_t outBytes, errBytes;
        int overflowed;
        std::string failure;
    };
    const CapCase cases[] = {
        {"head -c 1048576 /dev/zero", kCap, 0, 0, ""},
        {"head -c 1048576 /dev/zero >&2", 0, kCap, 0, ""},
        {"head -c 1048577 /dev/zero", kCap, 0, 1, "/bin/sh wrote more than 1048576 bytes to standard output"},
        {"head -c 1048577 /dev/zero >&2", 0, kCap, 2, "/bin/sh wrote more than 1048576 bytes to standard error"},
        {"cat /dev/zero & wait", kCap, 0, 1, "/bin/sh wrote more than 1048576 bytes to standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto opts = shell(c.script, 60s);
        opts.maxOutputBytes = kCap;
        auto r = runProcess(opts);
        EXPECT_FALSE(r.deadlinePassed);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.overflowedStream, c.overflowed);
        EXPECT_EQ(r.out.size(), c.outBytes);
        EXPECT_EQ(r.err.size(), c.errBytes);
    }
}

TEST(RunProcess, HugeTimeoutDoesNotOverflow) {
    auto r = runProcess(shell("echo ok", std::chrono::nanoseconds::max()));
    EXPECT_TRUE(r.succeeded()) << r.failure;
    EXPECT_FALSE(r.deadlinePassed);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(platform::saturatingAdd(std::chrono::nanoseconds::max(), 60s), std::chrono::nanoseconds::max());
    EXPECT_EQ(platform::saturatingAdd(std::chrono::nanoseconds::min(), -1s), std::chrono::nanoseconds::min());
    EXPECT_EQ(platform::saturatingAdd(120s, 60s), 180s);
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
    auto r = runProcess(shell("readlink /proc/$$/fd/0; cat; echo end"));
    ASSERT_TRUE(r.succeeded()) << r.failure;
    EXPECT_EQ(r.out, "/dev/null\nend\n");
}

TEST(RunProcess, ChildRunsInItsOwnProcessGroupWithDefaultSignals) {
    // An ignored SIGPIPE in this process must not be inherited: the shell could
    // not undo it, and its kill would then do nothing.
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    auto piped = runProcess(shell("kill -PIPE $$; echo survived"));
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(piped.failure, "signal: broken pipe");

    auto group = runProcess(shell("ps -o pid= -o pgid= -p $$"));
    ASSERT_TRUE(group.succeeded()) << group.failure;
    std::istringstream ids(group.out);
    long pid = 0, pgid = 0;
    ASSERT_TRUE(ids >> pid >> pgid) << group.out;
    EXPECT_EQ(pid, pgid);
    EXPECT_NE(pgid, ::getpgrp());
}

TEST(RunProcess, EnvironmentIsGivenWithTheAddedEntryLast) {
    std::vector<std::string> parent = {"PATH=/usr/bin:/bin", "RUST_LOG=debug", "KEEP=1", "RUST_LOG_STYLE=x",
                                       "RUST_LOG=trace"};
    auto env = platform::withEnvEntry(parent, "RUST_LOG=warn");
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "KEEP=1", "RUST_LOG_STYLE=x", "RUST_LOG=warn"}));

    auto r = runProcess(ProcessOptions{{"env"}, env, 60s});
    ASSERT_TRUE(r.succeeded()) << r.failure;
    EXPECT_EQ(r.out, "PATH=/usr/bin:/bin\nKEEP=1\nRUST_LOG_STYLE=x\nRUST_LOG=warn\n");
}

TEST(RunProcess, ProcessEnvironmentMirrorsTheRealOne) {
    ::setenv("KAVREL_PROCESS_TEST", "a=b", 1);
    auto env = platform::processEnvironment();
    ::unsetenv("KAVREL_PROCESS_TEST");
    EXPECT_NE(std::find(env.begin(), env.end(), "KAVREL_PROCESS_TEST=a=b"), env.end());
}

TEST(RunProcess, StartFailuresAreReportedInTheResult) {
    TempDir dir;
    const fs::path garbage = dir / "garbage";
    writeFileText(garbage, "\x7f\x01\x02 not a program\n", 0700);
    const fs::path plain = dir / "plain";
    writeFileText(plain, "#!/bin/sh\necho hi\n", 0600);
    struct StartCase {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string failure;
    };
    const StartCase cases[] = {
        {{"qel402-client-missing"}, kBaseEnv,
         "exec: \"qel402-client-missing\": executable file not found in $PATH"},
        // Without PATH nothing is searched, not even the current directory.
        {{"sh"}, {}, "exec: \"sh\": executable file not found in $PATH"},
        {{"/nonexistent/helper"}, kBaseEnv,
         "exec: \"/nonexistent/helper\": stat /nonexistent/helper: No such file or directory"},
        {{plain.string()}, kBaseEnv, "exec: \"" + plain.string() + "\": Permission denied"},
        {{dir.path() + "/"}, kBaseEnv, "exec: \"" + dir.path() + "/\": Is a directory"},
        // Found and executable, but the kernel refuses it: reported from the child.
        {{garbage.string()}, kBaseEnv, "exec " + garbage.string() + ": Exec format error"},
        {{}, kBaseEnv, "exec: no command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        auto r = runProcess(ProcessOptions{c.argv, c.env, 60s});
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.succeeded());
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_FALSE(r.exitStatus.has_value());
    }
}

// Lookup on the search path, run from inside a scratch directory so that an
// empty PATH entry ("." ) has something to find.
class FindExecutable : public testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::create_directories(dir_ / "bin1/tool-dir");
        fs::create_directories(dir_ / "bin2");
        writeFileText(dir_ / "bin1/tool", "#!/bin/sh\n", 0400);  // not executable
        writeFileText(dir_ / "bin2/tool", "#!/bin/sh\n", 0700);
        writeFileText(dir_ / "bin2/tool-dir", "#!/bin/sh\n", 0700);
        writeFileText(dir_ / "local", "#!/bin/sh\n", 0500);
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(old_); }

    TempDir dir_;
    fs::path old_;
};

TEST_F(FindExecutable, SearchesEntriesInOrderForExecutableRegularFiles) {
    struct LookCase {
        std::string name, path, want;
    };
    const LookCase cases[] = {
        {"tool", "bin1:bin2", "bin2/tool"},
        {"tool-dir", "bin1:bin2", "bin2/tool-dir"},
        {"local", "bin1::bin2", "./local"},
        {"local", "bin1:", "./local"},
        {"local", ":bin2", "./local"},
        {"./local", "", "./local"},
        {"bin2/tool", "", "bin2/tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " in " + c.path);
        auto got = platform::findExecutable(c.name, c.path);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
    for (const std::string& path : {std::string(""), std::string("bin1"), std::string("bin1:bin2")}) {
        auto missing = platform::findExecutable("local", path);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().message(), "exec: \"local\": executable file not found in $PATH");
    }
}

}  // namespace
