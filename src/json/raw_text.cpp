// raw_text.cpp
// Raw text: one streaming pass that validates and, unless only validating,
// writes the compact or indented form straight into the output buffer.
#include "json/raw_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "json/scan.h"

namespace json {

using namespace detail;

namespace {

enum class RawMode { Validate, Compact, Indent };

// Output buffers from this size on are worth backing with huge pages.
constexpr size_t kHugeAdviceBytes = size_t{8} << 20;

// Fills out[pos, cap) and stops at a token boundary when the room runs short,
// so the caller can grow the buffer and resume.
template <RawMode mode>
class RawFormatter {
public:
    enum class Status { Done, NeedRoom, Error };

    RawFormatter(std::string_view text, bool escapeHTML, size_t baseDepth)
        : p_(text.data()), end_(text.data() + text.size()), escapeHTML_(escapeHTML), baseDepth_(baseDepth) {}

    Status run(char* out, size_t& pos, size_t cap);
    size_t needed() const { return needed_; }
    // Bytes of input read so far.
    size_t consumed(const char* begin) const { return static_cast<size_t>(p_ - begin); }
    std::string& error() { return err_; }

private:
    enum class State : uint8_t { TopValue, FirstElem, NextElem, MemberValue, FirstKey, NextKey, AfterValue, Done };

    // Room that indentation and punctuation around one token can take.
    size_t frameRoom() const { return 2 * (baseDepth_ + stack_.size()) + 8; }
    const char* scanString(const char* p, size_t& outLen);
    void writeString(char* out, size_t& pos, const char* s, const char* e);
    void newline(char* out, size_t& pos, size_t depth) {
        out[pos++] = '\n';
        std::memset(out + pos, ' ', 2 * depth);
        pos += 2 * depth;
    }

    const char* p_;
    const char* end_;
    bool escapeHTML_;
    size_t baseDepth_;
    std::string stack_;  // '{' or '[' per open container
    State state_ = State::TopValue;
    size_t needed_ = 0;
    std::string err_;
};

// p at the opening quote. Returns the position after the closing quote, or
// nullptr. outLen receives the written length (HTML escapes included).
template <RawMode mode>
const char* RawFormatter<mode>::scanString(const char* p, size_t& outLen) {
    const char* start = p;
    size_t extra = 0;
    ++p;
    for (;;) {
        p = skipPlain<false>(p, end_);
        if (p == end_) {
            err_ = kUnexpectedEnd;
            return nullptr;
        }
        char c = *p;
        if (c == '"') {
            ++p;
            break;
        }
        if (c == '\\') {
            p = scanEscape(p, end_, err_);
            if (p == nullptr) return nullptr;
            continue;
        }
        err_ = invalidChar(c, "in string literal");
        return nullptr;
    }
    if (mode == RawMode::Compact && escapeHTML_) {
        for (const char* q = start; q != p; ++q) {
            char c = *q;
            if (c == '<' || c == '>' || c == '&') extra += 5;
            else if (c == '\xE2' && p - q >= 3 && q[1] == '\x80' && (q[2] == '\xA8' || q[2] == '\xA9')) extra += 3;
        }
    }
    outLen = static_cast<size_t>(p - start) + extra;
    return p;
}

template <RawMode mode>
void RawFormatter<mode>::writeString(char* out, size_t& pos, const char* s, const char* e) {
    if (mode != RawMode::Compact || !escapeHTML_) {
        std::memcpy(out + pos, s, static_cast<size_t>(e - s));
        pos += static_cast<size_t>(e - s);
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (const char* q = s; q != e; ++q) {
        char c = *q;
        if (c == '<' || c == '>' || c == '&') {
            std::memcpy(out + pos, "\\u00", 4);  // NOLINT(bugprone-not-null-terminated-result): `out` holds bytes, not a C string
            out[pos + 4] = kHex[(static_cast<unsigned char>(c) >> 4) & 15];
            out[pos + 5] = kHex[c & 15];
            pos += 6;
        } else if (c == '\xE2' && e - q >= 3 && q[1] == '\x80' && (q[2] == '\xA8' || q[2] == '\xA9')) {
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): `out` holds bytes, not a C string
            std::memcpy(out + pos, q[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
            pos += 6;
            q += 2;
        } else {
            out[pos++] = c;
        }
    }
}

template <RawMode mode>
typename RawFormatter<mode>::Status RawFormatter<mode>::run(char* out, size_t& pos, size_t cap) {
    constexpr bool write = mode != RawMode::Validate;
    constexpr bool indent = mode == RawMode::Indent;
    auto fail = [this](std::string msg) {
        err_ = std::move(msg);
        return Status::Error;
    };
    for (;;) {
        p_ = skipWs(p_, end_);
        if (state_ == State::Done) {
            if (p_ != end_) return fail(invalidChar(*p_, "after top-level value"));
            return Status::Done;
        }
        if (p_ == end_) return fail(std::string(kUnexpectedEnd));
        char c = *p_;
        const char* tokEnd = nullptr;
        size_t tokLen = 0;

        if (state_ == State::AfterValue) {
            bool object = stack_.back() == '{';
            if (c == ',') {
                if constexpr (write) {
                    if (cap - pos < frameRoom()) {
                        needed_ = frameRoom();
                        return Status::NeedRoom;
                    }
                    out[pos++] = ',';
                }
                ++p_;
                state_ = object ? State::NextKey : State::NextElem;
                continue;
            }
            if (c != (object ? '}' : ']'))
                return fail(invalidChar(c, object ? "after object key:value pair" : "after array element"));
            if constexpr (write) {
                if (cap - pos < frameRoom()) {
                    needed_ = frameRoom();
                    return Status::NeedRoom;
                }
                stack_.pop_back();
                if constexpr (indent) newline(out, pos, baseDepth_ + stack_.size());
                out[pos++] = c;
            } else {
                stack_.pop_back();
            }
            ++p_;
            state_ = stack_.empty() ? State::Done : State::AfterValue;
            continue;
        }

        if (state_ == State::FirstKey || state_ == State::NextKey) {
            if (state_ == State::FirstKey && c == '}') {
                if constexpr (write) {
                    if (cap - pos < frameRoom()) {
                        needed_ = frameRoom();
                        return Status::NeedRoom;
                    }
                    out[pos++] = '}';
                }
                stack_.pop_back();
                ++p_;
                state_ = stack_.empty() ? State::Done : State::AfterValue;
                continue;
            }
            if (c != '"') return fail(invalidChar(c, "looking for beginning of object key string"));
            tokEnd = scanString(p_, tokLen);
            if (tokEnd == nullptr) return Status::Error;
            const char* colon = skipWs(tokEnd, end_);
            if (colon == end_) return fail(std::string(kUnexpectedEnd));
            if (*colon != ':') return fail(invalidChar(*colon, "after object key"));
            if constexpr (write) {
                if (cap - pos < tokLen + frameRoom()) {
                    needed_ = tokLen + frameRoom();
                    return Status::NeedRoom;
                }
                if constexpr (indent) newline(out, pos, baseDepth_ + stack_.size());
                writeString(out, pos, p_, tokEnd);
                out[pos++] = ':';
                if constexpr (indent) out[pos++] = ' ';
            }
            p_ = colon + 1;
            state_ = State::MemberValue;
            continue;
        }

        // A value (or, right after '[', the closing bracket).
        bool newlineFirst = state_ == State::FirstElem || state_ == State::NextElem;
        if (state_ == State::FirstElem && c == ']') {
            if constexpr (write) {
                if (cap - pos < frameRoom()) {
                    needed_ = frameRoom();
                    return Status::NeedRoom;
                }
                out[pos++] = ']';
            }
            stack_.pop_back();
            ++p_;
            state_ = stack_.empty() ? State::Done : State::AfterValue;
            continue;
        }
        State next = State::AfterValue;
        if (c == '{' || c == '[') {
            if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return fail(std::string(kTooDeep));
            tokEnd = p_ + 1;
            tokLen = 1;
            next = c == '{' ? State::FirstKey : State::FirstElem;
        } else if (c == '"') {
            tokEnd = scanString(p_, tokLen);
            if (tokEnd == nullptr) return Status::Error;
        } else if (c == '-' || isDigit(c)) {
            NumberScan s = scanNumber(p_, end_, err_);
            if (s.end == nullptr) return Status::Error;
            tokEnd = s.end;
            tokLen = static_cast<size_t>(tokEnd - p_);
        } else if (c == 't' || c == 'f' || c == 'n') {
            tokEnd = scanLiteral(p_, end_, c == 't' ? "true" : c == 'f' ? "false" : "null", err_);
            if (tokEnd == nullptr) return Status::Error;
            tokLen = static_cast<size_t>(tokEnd - p_);
        } else {
            return fail(invalidChar(c, "looking for beginning of value"));
        }
        if constexpr (write) {
            if (cap - pos < tokLen + frameRoom()) {
                needed_ = tokLen + frameRoom();
                return Status::NeedRoom;
            }
            if constexpr (indent) {
                if (newlineFirst) newline(out, pos, baseDepth_ + stack_.size());
            }
            writeString(out, pos, p_, tokEnd);
        }
        (void)newlineFirst;
        if (next != State::AfterValue) stack_.push_back(c);
        p_ = tokEnd;
        state_ = next == State::AfterValue && stack_.empty() ? State::Done : next;
    }
}

template <class Op>
void resizeAndOverwrite(std::string& s, size_t n, Op op) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    s.resize_and_overwrite(n, op);
#else
    s.resize(n);
    s.resize(op(s.data(), n));
#endif
}

// Advises the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages: a large output buffer then takes a few page faults instead of one per
// 4 KiB, which dominates the cost of writing it on some virtual machines.
void adviseHugePages(char* p, size_t n) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Appends the formatted form of `text` to `out`; on failure `out` is left as it
// was and `err` tells why.
//
// Room: the indented form of ordinary documents is at most about twice the
// input (compact input gains a line break and indentation per token), the
// compact form is at most the input plus HTML escapes. Only the bytes written
// become resident; the rest of the reserve is address space. When the room runs
// out, the buffer grows to what the rest of the input needs at the rate seen so
// far, so that even a long, deeply nested document is copied about once.
template <RawMode mode>
bool formatRaw(std::string& out, std::string_view text, bool escapeHTML, size_t baseDepth, std::string& err) {
    RawFormatter<mode> f(text, escapeHTML, baseDepth);
    const size_t original = out.size();
    size_t pos = original;
    size_t cap = original + (mode == RawMode::Indent ? 2 * text.size() : text.size() + text.size() / 8) + 256;
    for (;;) {
        typename RawFormatter<mode>::Status st{};
        resizeAndOverwrite(out, cap, [&](char* buf, size_t n) {
            if (n - pos >= kHugeAdviceBytes) adviseHugePages(buf + pos, n - pos);
            st = f.run(buf, pos, n);
            return pos;
        });
        if (st == RawFormatter<mode>::Status::Done) return true;
        if (st == RawFormatter<mode>::Status::Error) {
            out.resize(original);
            err = std::move(f.error());
            return false;
        }
        const size_t read = f.consumed(text.data());
        const double rate = static_cast<double>(pos - original + 1) / static_cast<double>(read + 1);
        const auto rest = static_cast<size_t>(rate * static_cast<double>(text.size() - read) * 1.25);
        cap = std::max({pos + rest + f.needed() + 4096, pos + f.needed(), cap + cap / 4});
    }
}

}  // namespace

bool valid(std::string_view text) {
    RawFormatter<RawMode::Validate> f(text, false, 0);
    size_t pos = 0;
    return f.run(nullptr, pos, 0) == RawFormatter<RawMode::Validate>::Status::Done;
}

Result<std::string> reindent(std::string_view text) {
    std::string out, err;
    if (!formatRaw<RawMode::Indent>(out, text, false, 0, err)) return platform::fail(std::move(err));
    return out;
}

Result<void> reindentTo(std::string_view text, std::string_view tail,
                        const std::function<Result<void>(std::string_view)>& sink) {
    using Formatter = RawFormatter<RawMode::Indent>;
    Formatter f(text, false, 0);
    std::string buf(kReindentChunkBytes, '\0');
    size_t pos = 0;
    for (;;) {
        const Formatter::Status st = f.run(buf.data(), pos, buf.size());
        if (st == Formatter::Status::Error) return platform::fail(std::move(f.error()));
        if (st == Formatter::Status::Done) {
            buf.resize(pos);
            buf += tail;
            return sink(buf);
        }
        // The buffer is full: hand it over, and make room for a token larger
        // than all of it.
        if (pos > 0) {
            if (auto r = sink(std::string_view(buf.data(), pos)); !r) return r;
            pos = 0;
        }
        if (f.needed() > buf.size()) buf.resize(f.needed());
    }
}

Result<std::string> compact(std::string_view text, bool escapeHTML) {
    std::string out, err;
    if (!formatRaw<RawMode::Compact>(out, text, escapeHTML, 0, err)) return platform::fail(std::move(err));
    return out;
}

bool detail::appendCompact(std::string& out, std::string_view text, bool escapeHTML, std::string& err) {
    return formatRaw<RawMode::Compact>(out, text, escapeHTML, 0, err);
}

bool detail::appendIndented(std::string& out, std::string_view text, size_t depth, std::string& err) {
    return formatRaw<RawMode::Indent>(out, text, false, depth, err);
}

}  // namespace json
