// crypto.h
// Keyed hashes, random bytes and signature checks from OpenSSL's libcrypto (3.0
// or later), opened at run time on first use, as libcurl is, so that a command
// which needs none of them never loads it. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <memory>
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

namespace platform {

// The asymmetric signature algorithms of JSON Web Signatures this program
// verifies (RFC 7518, RFC 8037): RSASSA-PKCS1-v1_5 and RSASSA-PSS with SHA-256,
// ECDSA on P-256 with SHA-256, Ed25519.
enum class SignatureAlgorithm { RS256, PS256, ES256, EdDSA };

// A public key made from its parameters (big-endian unsigned integers and
// curve points, as JSON Web Keys carry them), over libcrypto's EVP_PKEY.
// Copies share the key; verify() may be called from any thread at once.
class PublicKey {
public:
    enum class Kind { RSA, P256, Ed25519 };

    // Errors: the load's, as hmacSha256's; "an RSA key of N bits is too short
    // (at least 2048)"; "the key's parameters are invalid" (libcrypto refused
    // them: a point not on the curve, a wrong length).
    static Result<PublicKey> rsa(std::string_view modulus, std::string_view exponent);
    static Result<PublicKey> p256(std::string_view x, std::string_view y);
    static Result<PublicKey> ed25519(std::string_view x);

    Kind kind() const { return kind_; }
    // Whether the algorithm is one this key signs with.
    bool fits(SignatureAlgorithm alg) const;

    // Whether `signature` (as JWS writes it: RSA's bytes, ECDSA's r || s of 32
    // bytes each, Ed25519's 64 bytes) is this key's over `data` by `alg`.
    // False too for an algorithm the key does not fit. PS256 takes a salt as
    // long as the digest. Errors: the load's.
    Result<bool> verify(SignatureAlgorithm alg, std::string_view data, std::string_view signature) const;

private:
    PublicKey(std::shared_ptr<void> key, Kind kind) : key_(std::move(key)), kind_(kind) {}
    std::shared_ptr<void> key_;  // EVP_PKEY
    Kind kind_ = Kind::RSA;
};

}  // namespace platform
