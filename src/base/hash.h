// hash.h
// A small, fixed, non-cryptographic hash for names that must come out the same on
// every machine and in every run: 64-bit FNV-1a over the bytes as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// FNV-1a, 64 bits: offset basis 14695981039346656037, prime 1099511628211.
constexpr uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 14695981039346656037ULL;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// The first `digits` (1..16) lower-case hexadecimal digits of `h`, most
// significant first: hexPrefix(0x0123456789abcdef, 8) is "01234567".
inline std::string hexPrefix(uint64_t h, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = 0; i < digits; ++i) out[static_cast<size_t>(i)] = kHex[(h >> (60 - 4 * i)) & 15];
    return out;
}

}  // namespace platform
