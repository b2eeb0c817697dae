// fakes.h
// Test doubles for the platform's seams: a fixed environment instead of the
// process's, byte streams backed by strings instead of file descriptors, and
// file-system calls that fail on demand. They live in the namespace of the seams
// they stand in for.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "os/fs.h"

namespace platform {

// An environment holding exactly `vars`.
Env fakeEnv(std::map<std::string, std::string, std::less<>> vars);

// Reads `data`, then reports the end of input.
class StringReader final : public Reader {
public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> read(char* buf, size_t n) override;

private:
    std::string data_;
    size_t pos_ = 0;
};

// Collects what is written in `text`; while `failing`, every write fails with
// "write: " and `failMessage`.
class StringWriter final : public Writer {
public:
    Result<void> write(std::string_view data) override;

    std::string text;
    bool failing = false;
    std::string failMessage = "no space left on device";
};

// Records the file-system calls of os/fs while it lives (it installs itself, and
// puts back what it replaced on destruction); when `failAt` is set, the call of
// that number (from 1) fails once with `err`, and every other call runs.
class FailingFs final : public FsFaults {
public:
    explicit FailingFs(int failAt = 0, int err = 0) : failAt_(failAt), err_(err), previous_(setFsFaults(this)) {}
    ~FailingFs() override { setFsFaults(previous_); }
    FailingFs(const FailingFs&) = delete;
    FailingFs& operator=(const FailingFs&) = delete;

    int before(FsCall call) override;
    int calls() const { return static_cast<int>(seen_.size()); }
    // Every call so far, in order.
    const std::vector<FsCall>& seen() const { return seen_; }
    // The kind of the call that failed, once it has.
    std::optional<FsCall> failed() const { return failed_; }

private:
    int failAt_;
    int err_;
    FsFaults* previous_;
    std::vector<FsCall> seen_;
    std::optional<FsCall> failed_;
};

}  // namespace platform
