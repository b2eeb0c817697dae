// The tests' child-process helper (tests/support/child.h), on which every test
// that starts a program relies: what the child is given, what comes back, and
// that no child outlives its owner or is left unreaped.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "child.h"
#include "files.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::runChild;
using testing_support::Stream;

const testing_support::Environment kBaseEnv = {{"PATH", "/usr/bin:/bin"}};

ChildOptions shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}, .env = kBaseEnv}; }

// True once no process (not even a zombie) has this pid.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Child, GivesExactlyTheEnvironmentAndInputAndCollectsBothOutputs) {
    const std::string big(1 << 20, 'x');  // far past a pipe's buffer, both ways
    const struct {
        std::string name, input, wantOut;
    } cases[] = {
        {"small", "in\n", "A=a\nin\n"},
        {"larger than a pipe", big, "A=a\n" + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions o = shell("env | grep -v '^PWD=\\|^SHLVL=\\|^_=\\|^PATH='; cat; echo err >&2; exit 3");
        o.env->emplace("A", "a");
        auto r = runChild(o, c.input);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, c.wantOut);
        EXPECT_EQ(r.err, "err\n");
    }
}

TEST(Child, StartFailuresAreReportedNotRun) {
    testing_support::TempDir dir;
    testing_support::writeFileText(dir.file("plain"), "#!/bin/sh\n", 0600);
    const struct {
        std::string program, want;
    } cases[] = {
        {"/nonexistent/program", "cannot run /nonexistent/program: No such file or directory"},
        {"no-such-program-anywhere", "cannot run no-such-program-anywhere: not found on the search path"},
        {dir.file("plain"), "cannot run " + dir.file("plain") + ": Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Child child({.argv = {c.program}});
        EXPECT_FALSE(child.started());
        EXPECT_EQ(child.error(), c.want);
        EXPECT_EQ(child.wait(), -1);
        auto r = runChild({.argv = {c.program}});
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, c.want);
    }
}

TEST(Child, TimeLimitKillsTheChildAndKeepsWhatItWrote) {
    ChildOptions o = shell("echo started; exec sleep 300");
    o.timeout = 300ms;
    Child child(o);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_TRUE(child.timedOut());
    EXPECT_EQ(child.out(), "started\n");
    EXPECT_TRUE(gone(child.pid()));
}

TEST(Child, DestructionKillsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        Child child(shell("exec sleep 300"));
        ASSERT_TRUE(child.started());
        pid = child.pid();
        EXPECT_TRUE(child.running());
        EXPECT_EQ(child.waitFor(50ms), std::nullopt);  // a limit leaves it running
        EXPECT_TRUE(child.running());
    }
    EXPECT_TRUE(gone(pid));
}

TEST(Child, LinesComeAsWrittenAndWaitsEndAtTheirLimit) {
    Child child(shell("echo first; sleep 1; echo late; echo -n partial"));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.readLine(), "first");
    EXPECT_EQ(child.readLine(100ms), std::nullopt);  // "late" is a second away
    EXPECT_EQ(child.readLine(), "late");
    EXPECT_EQ(child.readLine(), std::nullopt);  // the end of the output
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.out(), "partial");
}

TEST(Child, AChildThatStopsReadingFailsTheWriteNotThisProcess) {
    Child child(shell("exec 0<&-; echo closed; exec sleep 300"));
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.readLine(), "closed");
    EXPECT_FALSE(child.send(std::string(1 << 20, 'x')));
    child.kill();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    // The child itself has SIGPIPE at its default, whatever this process does.
    EXPECT_EQ(runChild(shell("kill -PIPE $$; echo survived")).status, 128 + SIGPIPE);
}

}  // namespace
