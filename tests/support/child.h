// child.h
// Child processes for tests, benchmarks and test tools: a program started with
// its arguments, environment and standard input; its output collected; a time
// limit; kill; reap. A Child owns its process and every descriptor of it: on
// destruction a child still running is killed (SIGKILL) and reaped, so none is
// left running or unreaped however a test ends. No test framework needed.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using Environment = std::map<std::string, std::string>;

// This process's own environment.
Environment inheritedEnvironment();

// Where one of the child's standard streams goes.
enum class Stream {
    Pipe,     // a pipe to this process: send() writes it, readLine() and the waits read it
    Null,     // /dev/null
    Inherit,  // this process's own
};

struct ChildOptions {
    // argv[0] is the program: a path, or a name looked up on this process's PATH.
    std::vector<std::string> argv = {};
    // Exactly these variables; none given: this process's environment.
    std::optional<Environment> env = {};
    Stream in = Stream::Pipe;
    // When >= 0, standard input is this descriptor instead (the caller keeps it):
    // the read end of a gate several children wait on, say.
    int inFd = -1;
    Stream out = Stream::Pipe;
    Stream err = Stream::Pipe;
    // When set, standard output goes here piece by piece as it is read instead of
    // into out(): for output too large to hold.
    std::function<void(std::string_view)> outSink = {};
    // When set, standard output and standard error are appended to this file.
    std::string logFile = {};
    // The child is killed (SIGKILL) once this much time has passed since its
    // start; looked at while this object waits for it.
    std::chrono::milliseconds timeout = std::chrono::milliseconds::max();
    // For servers: a session and process group of their own; a signal the kernel
    // sends the child when this process ends; another account (uid, gid) to run
    // as, which needs root.
    bool ownSession = false;
    int deathSignal = 0;
    std::optional<std::pair<uid_t, gid_t>> runAs = {};
};

// The child keeps this process's signal dispositions (ignored signals stay
// ignored), but for SIGPIPE, which is at its default; no signal is blocked.
// Starting a child whose input is a pipe makes this process ignore SIGPIPE, so
// that a child that stops reading fails send() instead of ending the test.
class Child {
public:
    explicit Child(ChildOptions options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when the program could not be started; error() then says why, as in
    // "cannot run /x/y: No such file or directory".
    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Writes `data` to standard input, reading the child's output meanwhile so
    // that neither side stalls. False when the child no longer reads its input or
    // the time limit passed.
    bool send(std::string_view data);
    // Closes standard input, so the child reads its end.
    void closeInput();

    // The next line of standard output without its newline, waiting up to
    // `limit`; nothing at the end of the output or when the limit passes first
    // (what was read stays in out()).
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

    // Sends `sig` to the child, unless it has been reaped already.
    void signal(int sig);
    void kill() { signal(SIGKILL); }

    // Whether the child is still running; reaps it once it has ended.
    bool running();

    // Waits up to `limit` for the child to end and its output to be read to the
    // end: then its status (as wait() gives it); nothing when the limit passed
    // first, and the child keeps running.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    // Waits for the end, up to the time limit of the options (where the child is
    // killed): the exit status, or 128 + the signal that ended the child; -1 when
    // it never started.
    int wait();

    // Standard output (not taken by readLine()) and standard error read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Whether the child was killed at the time limit of the options.
    bool timedOut() const { return timedOut_; }
    // The child's peak resident set size in KiB, once it has been reaped; else -1.
    long peakResidentKiB() const { return peakKiB_; }

private:
    using Clock = std::chrono::steady_clock;
    // Moves data between the pipes and reaps the child when it ends, until `done`
    // holds or `until` passes (false then).
    bool pump(const std::function<bool()>& done, std::optional<Clock::time_point> until);
    void tryReap(bool block);
    void expire();
    bool ended() const { return reaped_ && outFd_ < 0 && errFd_ < 0; }
    int status() const;

    ChildOptions options_;
    bool started_ = false;
    std::string error_;
    pid_t pid_ = -1;
    int pidFd_ = -1;  // readable once the child has ended
    int inFd_ = -1, outFd_ = -1, errFd_ = -1;
    std::string pendingIn_;
    bool inputBroken_ = false;
    std::string out_, err_;
    std::optional<Clock::time_point> deadline_;
    bool timedOut_ = false;
    bool reaped_ = false;
    int waitStatus_ = 0;
    long peakKiB_ = -1;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal; -1 when it did not start
    std::string out;
    std::string err;  // or why it did not start
};

// Runs a child to its end: `input` written to its standard input, which is then
// closed, and both outputs collected; killed at options.timeout.
RunResult runChild(ChildOptions options, std::string_view input = {});

// Runs `program` with `args` and exactly the environment `env`, feeding `input`
// on standard input; waits for it (killing it after `timeout`).
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                     std::string_view input = {}, std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace testing_support
