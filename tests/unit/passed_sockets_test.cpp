/*
 * Checks how the texts of LISTEN_PID and LISTEN_FDS become a number of inherited sockets. The
 * first test feeds a table of texts and a made-up process id straight to the counting function, so
 * the environment plays no part. The second sets the real variables of this process and goes
 * through platform::takePassedFds, which must remove them whether it succeeds or fails, so they
 * are unset again when a row passes.
 */
#include "os/passed_sockets.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fakes.h"

namespace {

struct PassedCase {
    std::string name;
    std::string pid;  // "self" for this process's id
    std::string fds;
    std::optional<int> want;  // nothing: the error below
    std::string error;
};

TEST(PassedSockets, CountOnlyWhatIsMeantForThisProcess) {
    // A fixed id lets the rows spell its neighbour, 4243, and its negative, -4242, as plain text.
    const pid_t self = 4242;
    const PassedCase cases[] = {
        {"nothing passed", "", "", 0, ""},
        {"a count without a pid is for nobody", "", "2", 0, ""},
        {"one socket", "self", "1", 1, ""},
        {"several", "self", "3", 3, ""},
        {"none passed", "self", "0", 0, ""},
        {"a pid without a count", "self", "", 0, ""},
        {"another process's", "4243", "1", 0, ""},
        {"the parent's pid", "1", "1", 0, ""},
        {"a pid that is no number", "42x", "1", std::nullopt, "LISTEN_PID must be a process id, not \"42x\""},
        {"a negative pid", "-4242", "1", std::nullopt, "LISTEN_PID must be a process id, not \"-4242\""},
        {"pid 0", "0", "1", std::nullopt, "LISTEN_PID must be a process id, not \"0\""},
        {"a negative count", "self", "-1", std::nullopt, "LISTEN_FDS must be a count of descriptors, not \"-1\""},
        {"a count with blanks", "self", " 1", std::nullopt, "LISTEN_FDS must be a count of descriptors, not \" 1\""},
        {"a count in hex", "self", "0x1", std::nullopt, "LISTEN_FDS must be a count of descriptors, not \"0x1\""},
        {"a count past the descriptors", "self", "2147483647", std::nullopt,
         "LISTEN_FDS must be a count of descriptors, not \"2147483647\""},
        {"a bad count for another process", "4243", "x", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only "self" is replaced, by "4242"; other pid texts arrive as written, so "42x" tests
        // the parsing itself.
        auto got = platform::countPassedFds(c.pid == "self" ? std::to_string(self) : c.pid, c.fds, self);
        // The pid is judged before the count: "x" for pid 4243 gives 0, while "-1" for this
        // process is an error.
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(PassedSockets, TakingThemClearsTheVariablesWhateverTheyHeld) {
    const std::string self = std::to_string(::getpid());
    const struct {
        std::string pid, fds;
        bool ok;
    } cases[] = {{"1", "1", true}, {self, "0", true}, {self, "bad", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid + " " + c.fds);
        ::setenv("LISTEN_PID", c.pid.c_str(), 1);
        ::setenv("LISTEN_FDS", c.fds.c_str(), 1);
        ::setenv("LISTEN_FDNAMES", "http", 1);
        auto taken = platform::takePassedFds(platform::processEnv());
        ASSERT_EQ(taken.has_value(), c.ok);
        if (c.ok) {
            EXPECT_TRUE(taken->empty());
        }
        // Checked after the failing row too, since variables left set would be inherited by child
        // processes.
        EXPECT_EQ(::getenv("LISTEN_PID"), nullptr);
        EXPECT_EQ(::getenv("LISTEN_FDS"), nullptr);
        EXPECT_EQ(::getenv("LISTEN_FDNAMES"), nullptr);
    }
}

}  // namespace
