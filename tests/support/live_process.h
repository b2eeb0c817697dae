// live_process.h
// A program as a child whose standard input a test writes while it runs, line by
// line, with its output collected as it comes (for the MCP server, which answers
// as requests finish). Killed and reaped on destruction when still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace testing_support {

class LiveProcess {
public:
    LiveProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
    ~LiveProcess();
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    // Writes all of `text`; false when the child no longer reads.
    bool write(const std::string& text);
    void closeInput();
    // Waits until the standard output so far satisfies `ready`; false after `limit`.
    bool waitForOutput(const std::function<bool(const std::string&)>& ready,
                       std::chrono::seconds limit = std::chrono::seconds(60));
    std::string output();

    // Closes the input and waits for the end (killing the child after `limit`).
    RunResult finish(std::chrono::seconds limit = std::chrono::seconds(120));
    // The child's peak resident memory in KiB; after finish().
    long maxResidentKiB() const { return maxRSS_; }

private:
    void collect(int outFd, int errFd);

    pid_t pid_ = -1;
    int in_ = -1;
    std::mutex mu_;
    std::condition_variable grew_;
    std::string out_, err_;
    bool ended_ = false;
    long maxRSS_ = 0;
    std::thread reader_;
};

}  // namespace testing_support
