// crypto.h
// Keyed hashes and random bytes from OpenSSL's libcrypto (3.0 or later), opened
// at run time on first use, as libcurl is, so that a command which needs neither
// never loads it. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The 32 bytes of HMAC-SHA256 of `data` under `key`. Errors: "cannot load
// libcrypto.so.3 (needed for keyed hashes and random bytes): <why>", "libcrypto.so.3
// lacks <function> (OpenSSL 3.0 or later is needed)"; "HMAC-SHA256 failed".
Result<std::string> hmacSha256(std::string_view key, std::string_view data);

// Whether `tag` is the first tag.size() bytes (at least 16) of hmacSha256(key,
// data), compared in a time that does not depend on where they differ. Errors
// as hmacSha256's.
Result<bool> verifyHmacSha256(std::string_view key, std::string_view data, std::string_view tag);

// `n` bytes from OpenSSL's generator, seeded by the kernel. Errors: the load's,
// as hmacSha256's; "no random bytes: the generator failed".
Result<std::string> randomBytes(size_t n);

}  // namespace platform
