// fakes.h
// Test doubles for the platform's seams: a fixed environment instead of the
// process's, and byte streams backed by strings instead of file descriptors. They
// live in the namespace of the seams they stand in for.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/env.h"
#include "base/io.h"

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

}  // namespace platform
