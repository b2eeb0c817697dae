// scan.h
// Lexical pieces shared by the JSON reader and the raw-text formatter: byte
// scanning, tokens and the error messages both give for a fault. Internal to
// the JSON module.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

using platform::encodeRune;
using platform::utf8Length;

// ---------------------------------------------------------------------------
// Byte helpers

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
constexpr bool kLittle = std::endian::native == std::endian::little;

inline uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
// High bit set in each byte of w equal to c. Only the lowest flagged byte is
// exact (a borrow can flag bytes above it), which is all a forward scan needs.
inline uint64_t bytesEqual(uint64_t w, uint8_t c) {
    uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
}
// High bit set in each byte of w below n (n <= 128), lowest flag exact.
inline uint64_t bytesBelow(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHigh; }
inline size_t firstFlagged(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) / 8; }

inline bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline const char* skipWs(const char* p, const char* end) {
    // Most tokens of compact text follow no white space; indented text has
    // runs of it, taken sixteen bytes at a time.
    if (p == end || static_cast<unsigned char>(*p) > ' ') return p;
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\n'))),
                                        _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\t'))));
        if (const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFF; other != 0)
            return p + std::countr_zero(other);
        p += 16;
    }
#endif
    while (p != end && isWs(*p)) ++p;
    return p;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte as it appears in an error message: 'x', '\n', '\x01'.
inline std::string quoteChar(unsigned char c) {
    switch (c) {
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\\': return "'\\\\'";
        case '\'': return "'\\''";
        default: break;
    }
    if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    static const char kHex[] = "0123456789abcdef";
    return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
}

inline std::string invalidChar(char c, std::string_view context) {
    return "invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " + std::string(context);
}

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr std::string_view kTooDeep = "exceeded max depth";

// ---------------------------------------------------------------------------
// Lexical checks shared by the reader and the raw formatter. Each returns the
// position after the token, or nullptr with `err` set.

struct NumberScan {
    const char* end = nullptr;
    bool plainInteger = true;  // no fraction, no exponent
};

inline NumberScan scanNumber(const char* p, const char* end, std::string& err) {
    NumberScan r;
    if (*p == '-') {
        ++p;
        if (p == end) {
            err = kUnexpectedEnd;
            return r;
        }
    }
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        ++p;
        while (p != end && isDigit(*p)) ++p;
    } else {
        err = invalidChar(*p, "in numeric literal");
        return r;
    }
    if (p != end && *p == '.') {
        r.plainInteger = false;
        ++p;
        if (p == end) {
            err = kUnexpectedEnd;
            return r;
        }
        if (!isDigit(*p)) {
            err = invalidChar(*p, "after decimal point in numeric literal");
            return r;
        }
        while (p != end && isDigit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        r.plainInteger = false;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end) {
            err = kUnexpectedEnd;
            return r;
        }
        if (!isDigit(*p)) {
            err = invalidChar(*p, "in exponent of numeric literal");
            return r;
        }
        while (p != end && isDigit(*p)) ++p;
    }
    r.end = p;
    return r;
}

inline const char* scanLiteral(const char* p, const char* end, std::string_view word, std::string& err) {
    for (size_t i = 1; i < word.size(); ++i) {
        if (p + i == end) {
            err = kUnexpectedEnd;
            return nullptr;
        }
        if (p[i] != word[i]) {
            err = invalidChar(p[i], "in literal " + std::string(word) + " (expecting '" + word[i] + "')");
            return nullptr;
        }
    }
    return p + word.size();
}

// Checks one escape sequence starting at p (the backslash); returns its end.
inline const char* scanEscape(const char* p, const char* end, std::string& err) {
    if (p + 1 == end) {
        err = kUnexpectedEnd;
        return nullptr;
    }
    switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return p + 2;
        case 'u':
            for (int i = 2; i < 6; ++i) {
                if (p + i == end) {
                    err = kUnexpectedEnd;
                    return nullptr;
                }
                if (hexValue(p[i]) < 0) {
                    err = invalidChar(p[i], "in \\u hexadecimal character escape");
                    return nullptr;
                }
            }
            return p + 6;
        default:
            err = invalidChar(p[1], "in string escape code");
            return nullptr;
    }
}

// Skips bytes that need no attention inside a string: anything but '"', '\\'
// and control characters, and, when `stopHigh`, bytes >= 0x80.
template <bool stopHigh>
inline const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte is plain when it is neither '"' nor '\\'
    // and, compared as signed, above 0x1F (bytes >= 0x80 are negative, so they
    // stop the scan only where asked to).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash));
        __m128i low = _mm_cmpgt_epi8(w, control);  // 0x20..0x7F
        if constexpr (!stopHigh) low = _mm_or_si128(low, _mm_cmplt_epi8(w, _mm_setzero_si128()));
        stop = _mm_or_si128(stop, _mm_andnot_si128(low, _mm_set1_epi8(-1)));
        int mask = _mm_movemask_epi8(stop);
        if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    if constexpr (kLittle) {
        while (end - p >= 8) {
            uint64_t w = load8(p);
            uint64_t m = bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20);
            if constexpr (stopHigh) m |= w & kHigh;
            if (m != 0) return p + firstFlagged(m);
            p += 8;
        }
    }
    while (p != end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (stopHigh && c >= 0x80)) return p;
        ++p;
    }
    return p;
}

// Copies the bytes from p up to the first that needs attention inside a string
// ('"', '\\', a control character or a byte >= 0x80) to o, and advances both
// past them. Whole blocks of 16 are stored before being looked at, so it stops
// early, at any byte, rather than leave less than 16 bytes of room before
// `limit`; given at least 32 it leaves at least 16.
inline void copyPlain(const char*& p, const char* end, char*& o, const char* limit) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16 && limit - o >= 32) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), w);
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash));
        // Compared as signed, plain bytes are above 0x1F (bytes >= 0x80 are negative).
        stop = _mm_or_si128(stop, _mm_andnot_si128(_mm_cmpgt_epi8(w, control), _mm_set1_epi8(-1)));
        if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
            const int n = std::countr_zero(static_cast<unsigned>(mask));
            p += n;
            o += n;
            return;
        }
        p += 16;
        o += 16;
    }
#endif
    const char* run = p;
    p = skipPlain<true>(p, run + std::min(end - run, std::max<std::ptrdiff_t>(limit - o - 16, 0)));
    std::memcpy(o, run, static_cast<size_t>(p - run));
    o += p - run;
}

// For a number [p, end) (a valid token) that a double cannot hold: whether it
// is too large (true) rather than too small to tell from zero. The decimal
// exponent of the first significant digit tells them apart.
inline bool overflows(const char* p, const char* end) {
    const char* q = p;
    if (*q == '-') ++q;
    long long lead = 0;  // exponent contribution of the digits' position
    bool seen = false;
    long long intDigits = 0;
    for (; q != end && isDigit(*q); ++q) {
        if (!seen && *q != '0') seen = true;
        if (seen) ++intDigits;
    }
    if (seen) lead = intDigits - 1;
    if (q != end && *q == '.') {
        ++q;
        long long zeros = 0;
        for (; q != end && isDigit(*q); ++q) {
            if (!seen) {
                if (*q == '0') {
                    ++zeros;
                } else {
                    seen = true;
                    lead = -(zeros + 1);
                }
            }
        }
    }
    long long exp = 0;
    if (q != end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool negative = false;
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        for (; q != end; ++q) exp = std::min<long long>(exp * 10 + (*q - '0'), 1'000'000'000LL);
        if (negative) exp = -exp;
    }
    return seen && lead + exp > 0;
}

}  // namespace json::detail
