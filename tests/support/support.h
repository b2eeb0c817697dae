// support.h
// Helpers shared by the tests: temporary directories and running build/kavrel as a
// user or an agent host would (argv, a clean environment, standard input).
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// A private temporary directory (mode 0700), removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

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

std::string readFileText(const std::string& path);
void writeFileText(const std::string& path, const std::string& content, mode_t mode = 0600);
// Permission bits of a path (following links), or -1.
int fileMode(const std::string& path);
bool exists(const std::string& path);
// The names in a directory (without "." and ".."); none when it cannot be read.
std::set<std::string> listDir(const std::string& dir);
// Today's date in UTC as YYYY-MM-DD, as the usage ledger writes it.
std::string todayUTC();

}  // namespace testing_support
