// utf8.h
// UTF-8 decoding and encoding and Unicode case folding, shared by the text
// helpers and the JSON module.
//
// Valid UTF-8 here is what Unicode defines: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF. Where a decoder meets a byte that does not
// start a valid sequence it yields U+FFFD for that one byte and moves on by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kRuneError = 0xFFFD;

// Length of the valid UTF-8 sequence at p (first byte >= 0x80), or 0 when the
// bytes from p do not start one. Reads no further than end.
inline size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto avail = static_cast<size_t>(end - p);
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// One decoded rune and the bytes it took. An invalid byte decodes to U+FFFD
// with width 1, so a caller can tell it from a real U+FFFD (width 3).
struct DecodedRune {
    char32_t rune;
    size_t width;
};

// Decodes the rune starting at s[i] (i < s.size()).
inline DecodedRune decodeRune(std::string_view s, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const unsigned char c = *p;
    if (c < 0x80) return {c, 1};
    const size_t n = utf8Length(p, reinterpret_cast<const unsigned char*>(s.data() + s.size()));
    switch (n) {
        case 2: return {char32_t((c & 0x1Fu) << 6 | (p[1] & 0x3Fu)), 2};
        case 3: return {char32_t((c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu)), 3};
        case 4:
            return {char32_t((c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu)), 4};
        default: return {kRuneError, 1};
    }
}

// Decodes the last rune of s[0, end), with the same rules as decodeRune.
DecodedRune decodeLastRune(std::string_view s, size_t end);

// Writes the UTF-8 form of r (r <= U+10FFFF, not a surrogate) at out, which
// has room for four bytes; returns the end.
inline char* encodeRune(char* out, char32_t r) {
    if (r < 0x80) {
        *out++ = static_cast<char>(r);
    } else if (r < 0x800) {
        *out++ = static_cast<char>(0xC0 | (r >> 6));
        *out++ = static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (r >> 12));
        *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (r & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (r >> 18));
        *out++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (r & 0x3F));
    }
    return out;
}

// Appends the UTF-8 form of r (r <= U+10FFFF, not a surrogate).
inline void appendRune(std::string& out, char32_t r) {
    char b[4];
    out.append(b, static_cast<size_t>(encodeRune(b, r) - b));
}

// Unicode case mapping of one rune (the C.UTF-8 locale's simple mappings; only
// ASCII is mapped when the system lacks that locale).
char32_t lowerRune(char32_t r);
char32_t upperRune(char32_t r);

// Printable by the C.UTF-8 locale's classification; false without that locale.
bool localePrintable(char32_t r);

// The rune two texts must share to be equal without regard to case:
// upper(lower(r)), so that K, k and the Kelvin sign fold alike, as do S, s and ſ.
char32_t foldRune(char32_t r);

// Equal without regard to case: rune by rune, after foldRune. Invalid bytes
// compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace platform
