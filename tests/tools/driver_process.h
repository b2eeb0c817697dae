// driver_process.h
// The ledger driver (tests/tools/ledger_driver.cpp) as a child process of a test:
// standard input a descriptor the test holds, standard output on a pipe, killed
// and reaped on destruction if still running (the Child of child.h). The test
// defines KAVREL_LEDGER_DRIVER, the driver's path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "os/fs.h"

namespace ledger_tools {

// One driver process: `args` after the driver's path, standard input `stdinFd`.
class Driver : public testing_support::Child {
public:
    Driver(std::vector<std::string> args, int stdinFd)
        : Child(options(std::move(args), stdinFd)) {
        EXPECT_TRUE(started()) << error();
    }

private:
    static testing_support::ChildOptions options(std::vector<std::string> args, int stdinFd) {
        args.insert(args.begin(), KAVREL_LEDGER_DRIVER);
        return {.argv = std::move(args), .inFd = stdinFd, .err = testing_support::Stream::Inherit};
    }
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
        const std::string& out = p->out();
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
