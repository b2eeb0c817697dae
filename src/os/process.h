// process.h
// Child processes: executable lookup on the search path, and one run of a
// program with captured output and a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"

namespace platform {

// The path to run for `name`. A name with a "/" is checked as it is; otherwise
// each entry of `pathList` (colon-separated, an empty entry meaning ".") is
// tried in order, and an empty `pathList` has no entries. Only a regular file
// with an execute bit counts. Errors read
//   exec: "qel402-client": executable file not found in $PATH
//   exec: "./helper": Permission denied            (not a regular executable file)
//   exec: "./helper": Is a directory
//   exec: "./helper": stat ./helper: No such file or directory
Result<std::string> findExecutable(std::string_view name, std::string_view pathList);

// This machine's name (gethostname); empty when it cannot be read.
std::string hostName();

// The login name of the process's effective user in the user database
// (getpwuid_r of geteuid); empty when it has no entry there or it cannot be read.
std::string effectiveUserName();
// The process's effective user id, in decimal.
std::string effectiveUserID();

// The process's own environment as "NAME=value" entries, in order.
std::vector<std::string> processEnvironment();

// `env` with `entry` ("NAME=value") appended at the end and every earlier entry
// of the same NAME removed, so the added value is the one the child sees.
std::vector<std::string> withEnvEntry(std::vector<std::string> env, std::string_view entry);
// `env` without any entry of the variable `name`.
std::vector<std::string> withoutEnvEntry(std::vector<std::string> env, std::string_view name);

struct ProcessOptions {
    // argv[0] is the program: looked up as findExecutable does, with the PATH
    // entry of `env`, and passed to the child as written. No shell is involved.
    std::vector<std::string> argv;
    // The child's environment, typically withEnvEntry(processEnvironment(), ...).
    std::vector<std::string> env;
    // The run is ended by SIGKILL to the child's whole process group once this
    // much time has passed (steady clock). Zero or less: at once.
    std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max();
    // Once stop is requested the run is ended the same way, at once.
    std::stop_token stop{};
    // The most bytes kept of each of standard output and standard error. A child
    // that writes more to either has its group killed, and the run fails.
    size_t maxOutputBytes = std::numeric_limits<size_t>::max();
};

struct ProcessResult {
    bool started = false;            // the program was found and executed
    std::optional<int> exitStatus;   // set when the child exited
    std::optional<int> signal;       // set when a signal ended the child
    bool deadlinePassed = false;     // the deadline passed and the group was killed
    bool stopped = false;            // stop was requested and the group was killed
    // 1 (standard output) or 2 (standard error) when that stream passed
    // maxOutputBytes and the group was killed; 0 otherwise.
    int overflowedStream = 0;
    std::string out;                 // everything the child wrote to standard output
    std::string err;                 // everything the child wrote to standard error
    // Empty when the run succeeded (exit status 0 within the deadline); otherwise
    // how it failed: "exit status 1", "signal: killed", "stopped", "<argv[0]> wrote
    // more than N bytes to standard output" (or error; that stream then holds its
    // first N bytes), "out of memory reading the output of <argv[0]>" (the child's
    // group is killed then and that output dropped), or why it did not start (the
    // findExecutable error, "exec /path: Permission denied", ...).
    std::string failure;

    bool succeeded() const { return failure.empty(); }
};

// Runs one program to its end. The child runs in a process group of its own
// with standard input from /dev/null and default signal dispositions; standard
// output and standard error are read concurrently, up to maxOutputBytes each, so
// a child that writes much never stalls. The run ends when the child itself
// exits: whatever it left running in its group is killed, what it wrote is read
// from the pipes without waiting for more, and the pipes are closed, so a
// descendant that left the group (setsid) and still holds the output open
// cannot keep the run going. The child is always reaped and every descriptor
// closed before this returns; a failure to start is reported in the result,
// not as an error.
ProcessResult runProcess(const ProcessOptions& options);

}  // namespace platform
