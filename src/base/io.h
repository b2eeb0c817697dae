// io.h
// Byte streams passed explicitly to commands: a Reader for standard input and
// Writers for standard output and standard error, backed by file descriptors in
// the program (tests put strings behind them).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace platform {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to n bytes; 0 means end of input.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
    // What is read, for errors: "standard input", a file's path; "input" unless said.
    virtual std::string_view name() const { return "input"; }
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of data (one write call where the sink allows it).
    virtual Result<void> write(std::string_view data) = 0;
    // Writes the parts one after the other as one piece of data, without joining
    // them where the sink allows it; by default they are joined and written once.
    virtual Result<void> writeParts(std::initializer_list<std::string_view> parts);
    // Says that writes of about `bytes` each will follow, so that a sink with a
    // buffer of its own can grow it; a hint only, nothing fails.
    virtual void expectWrites(size_t bytes) { (void)bytes; }
    // Whether what is written reaches a terminal (a person reading as it comes).
    virtual bool isTerminal() const { return false; }
};

// Reads a descriptor; `name` says what it is in errors ("read <name>: ..."):
// "standard input", or a file's path.
class FdReader final : public Reader {
public:
    FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    Result<size_t> read(char* buf, size_t n) override;
    std::string_view name() const override { return name_; }

private:
    int fd_;
    std::string name_;
};

class FdWriter final : public Writer {
public:
    explicit FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    Result<void> write(std::string_view data) override;
    // One gathering write call where the kernel takes it all.
    Result<void> writeParts(std::initializer_list<std::string_view> parts) override;
    // A pipe's buffer grows towards `bytes` (up to 1 MiB, the most the system
    // gives an unprivileged process by default), so that a writer of large
    // messages stalls less often on a slow reader; never shrinks, and a refusal
    // or another kind of descriptor leaves everything as it is.
    void expectWrites(size_t bytes) override;
    bool isTerminal() const override;

private:
    int fd_;
    std::string name_;
};

// Reads to the end of input, but at most `limit` bytes; the rest is not read.
// Errors: the reader's, or "read <its name>: Cannot allocate memory" when the bytes do
// not fit in memory.
Result<std::string> readAll(Reader& in, size_t limit);

}  // namespace platform
