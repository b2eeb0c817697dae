// line_reader.h
// Reads a byte stream line by line through one growable buffer.
//
// A line ends at a line feed; one carriage return right before the line feed is
// dropped. A last line without a line feed still counts when it is not empty.
// The buffer starts at `initialBytes` and doubles when a line does not fit, up to
// `maxBytes`; a line that does not fit the largest buffer together with its line
// feed (so at most maxBytes - 1 bytes before it; a last line without a line feed
// may likewise hold at most maxBytes - 1 bytes) is an error carrying
// LineTooLong, and the rest of the input is not read. A buffer that cannot grow
// for want of memory is likewise an error ("out of memory reading an input line
// of more than N bytes"). The reader only reads when no whole line is buffered,
// so it never waits for input beyond the line it returns.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace platform {

// Payload of the error for a line that does not fit the largest buffer.
struct LineTooLong {
    size_t maxBytes = 0;
};

class LineReader {
public:
    static constexpr size_t kDefaultInitialBytes = 64 << 10;
    static constexpr size_t kDefaultMaxBytes = 16 << 20;

    explicit LineReader(Reader& in, size_t initialBytes = kDefaultInitialBytes,
                        size_t maxBytes = kDefaultMaxBytes);

    // The next line without its terminator, or nothing at the end of the input.
    // The view stays valid until the next call. After an error or the end every
    // later call gives the same answer.
    Result<std::optional<std::string_view>> next();

    // The current buffer size (grows only for long lines).
    size_t capacity() const { return cap_; }

private:
    Reader& in_;
    size_t maxBytes_;
    std::unique_ptr<char[]> buf_;
    size_t cap_;
    size_t start_ = 0;    // first byte not yet returned
    size_t end_ = 0;      // end of the bytes read
    size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
    bool eof_ = false;
    std::optional<Error> err_;
};

}  // namespace platform
