// driver_process.h
// The ledger driver (tests/tools/ledger_driver.cpp) as a child process of a test,
// with its standard output on a pipe; killed and reaped on destruction if still
// running. The test defines KAVREL_LEDGER_DRIVER, the driver's path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "os/fs.h"

extern char** environ;

namespace ledger_tools {

// One driver process with its standard output on a pipe.
class Driver {
public:
    Driver(std::vector<std::string> args, int stdinFd) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        out_ = platform::UniqueFd(out[0]);
        platform::UniqueFd outW(out[1]);
        args.insert(args.begin(), KAVREL_LEDGER_DRIVER);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
        posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void kill() { ::kill(pid_, SIGKILL); }
    bool running() {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
        pid_ = -1;
        status_ = st;
        return false;
    }
    // Waits for the end; the exit code, or -signal when killed.
    int wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
    }
    std::string line() {  // one line of output, without the newline
        std::string s;
        char c;
        while (::read(out_.get(), &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    std::string output() {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = ::read(out_.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    platform::UniqueFd out_;
};

struct Pipe {
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        r = platform::UniqueFd(p[0]);
        w = platform::UniqueFd(p[1]);
    }
    platform::UniqueFd r, w;
};

// Starts one driver per argument list, all waiting on one gate, lets them go
// together and waits for all. Each reserving driver either booked ("ok", exit 0)
// or was refused by the budget with `refusal` (exit 3). The number that booked.
inline int raceReservations(const std::vector<std::vector<std::string>>& runs, const std::string& refusal) {
    Pipe gate;
    std::vector<std::unique_ptr<Driver>> procs;
    for (const auto& args : runs) procs.push_back(std::make_unique<Driver>(args, gate.r.get()));
    gate.w.reset();
    int booked = 0;
    for (auto& p : procs) {
        const int code = p->wait();
        const std::string out = p->output();
        if (code == 0) {
            ++booked;
            EXPECT_EQ(out, "ok\n");
        } else {
            EXPECT_EQ(code, 3) << out;
            EXPECT_EQ(out, refusal + "\n");
        }
    }
    return booked;
}

}  // namespace ledger_tools
