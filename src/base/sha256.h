// sha256.h
// SHA-256 (FIPS 180-4) of a byte string, its lower-case hex form, and a
// comparison of equal-length byte strings whose time does not depend on where
// they differ.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// 64 lower-case hex digits.
std::string hexDigest(const Sha256Digest& d);

// The digest written as 64 hex digits (either case); nothing for any other text.
std::optional<Sha256Digest> parseHexDigest(std::string_view hex);

// True when a and b hold the same bytes; looks at every byte whatever it finds.
bool equalConstantTime(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace platform
