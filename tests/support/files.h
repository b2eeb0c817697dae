// files.h
// Real files for tests, benchmarks and fuzzers: a private temporary directory
// removed afterwards, a scoped file-creation mask, and whole-file helpers. Nothing
// here needs the test framework.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace testing_support {

// A fresh directory (mode 0700) under the system temporary directory, removed with
// everything in it on destruction, whatever modes the test left behind. Aborts the
// process when it cannot be made.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string path_;
};

// Sets the process's file-creation mask for the scope.
class Umask {
public:
    explicit Umask(mode_t mask);
    ~Umask();
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFileText(const std::string& path);
// Replaces a file's content and sets its mode exactly.
void writeFileText(const std::string& path, const std::string& content, mode_t mode = 0600);
// Permission bits of a path (following links), or -1.
int fileMode(const std::string& path);
// Whether anything, a dangling link included, is at the path.
bool exists(const std::string& path);
// The names in a directory (without "." and ".."); none when it cannot be read.
std::set<std::string> listDir(const std::string& dir);
// Today's date in UTC as YYYY-MM-DD, as the usage ledger writes it.
std::string todayUTC();

}  // namespace testing_support
