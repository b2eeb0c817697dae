// support.h
// Helpers shared by the tests: running build/kavrel as a user or an agent host
// would (argv, a clean environment, standard input), and the file helpers of
// files.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "files.h"

namespace testing_support {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` and exactly the environment `env`, feeding `input`
// on standard input; waits for it (killing it after `timeoutSeconds`).
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input = "",
                     int timeoutSeconds = 60);

// build/kavrel.
RunResult runKavrel(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input = "");

// Whether a shared library whose file name contains `name` (e.g. "libcurl.so") is
// mapped into this process.
bool libraryMapped(const std::string& name);

}  // namespace testing_support
