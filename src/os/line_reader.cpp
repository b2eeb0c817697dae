/*
 * Cuts a byte stream into lines inside one growing buffer and hands each out as a view, valid only
 * until the next call, which may move or replace the bytes. Unread bytes lie between start_ and
 * end_; scanned_ counts those already searched. A call first looks for a buffered line, and
 * otherwise makes room and reads more. The first error is kept and returned by every later call.
 */
#include "os/line_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/text.h"

namespace platform {

LineReader::LineReader(Reader& in, size_t initialBytes, size_t maxBytes)
    : in_(in),
      maxBytes_(std::max<size_t>(maxBytes, 1)),
      cap_(std::clamp<size_t>(initialBytes, 1, maxBytes_)) {
    buf_ = std::make_unique<char[]>(cap_);
}

Result<std::optional<std::string_view>> LineReader::next() {
    if (err_) return fail(*err_);
    for (;;) {
        const char* base = buf_.get();
        if (const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
            size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - base);
            size_t len = pos - start_;
            if (len > 0 && base[pos - 1] == '\r') --len;
            std::string_view line(base + start_, len);
            start_ = pos + 1;
            scanned_ = 0;
            return line;
        }
        // With "ab" buffered and "c\n" read next, the search resumes at the 'c'.
        scanned_ = end_ - start_;
        if (eof_) {
            if (start_ == end_) return std::optional<std::string_view>{};
            std::string_view line(base + start_, end_ - start_);
            start_ = end_;
            scanned_ = 0;
            return line;
        }
        if (start_ > 0) {
            // Move the partial line to the front before reading more of it.
            std::memmove(buf_.get(), base + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        // start_ is 0 here, so a full buffer holds one unfinished line. The line end counts
        // towards the limit: with maxBytes_ 8, seven bytes and '\n' fit.
        if (end_ == cap_) {
            if (cap_ >= maxBytes_) {
                err_ = Error::withPayload("input line longer than " + itoa(static_cast<int64_t>(maxBytes_ - 1)) +
                                              " bytes",
                                          LineTooLong{maxBytes_});
                return fail(*err_);
            }
            size_t grown = std::min(cap_ * 2, maxBytes_);
            std::unique_ptr<char[]> bigger;
            try {
                bigger = std::make_unique<char[]>(grown);
            } catch (const std::bad_alloc&) {
                err_ = Error("out of memory reading an input line of more than " +
                             itoa(static_cast<int64_t>(cap_)) + " bytes");
                return fail(*err_);
            }
            std::memcpy(bigger.get(), buf_.get(), end_);
            buf_ = std::move(bigger);
            cap_ = grown;
        }
        auto got = in_.read(buf_.get() + end_, cap_ - end_);
        if (!got) {
            err_ = got.error();
            return fail(*err_);
        }
        // The request was for at least one byte, so zero means the end; the next round returns
        // what is left.
        if (*got == 0) eof_ = true;
        end_ += *got;
    }
}

}  // namespace platform
