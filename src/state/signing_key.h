// signing_key.h
// The form of a ledger's signing key (Ledger::signingKey) where it is kept:
// 64 lower-case hex digits of 32 random bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace state {

inline constexpr size_t kSigningKeyBytes = 32;

// 32 new random bytes (os/crypto.h), as hex. Errors: os/crypto.h's.
platform::Result<std::string> newSigningKeyText();

// The key written as 64 hex digits (white space around them ignored); nothing for
// any other text.
std::optional<std::string> parseSigningKey(std::string_view text);

}  // namespace state
