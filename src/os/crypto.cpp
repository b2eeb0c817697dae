#include "os/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "os/shared_library.h"

namespace platform {

namespace {

// The functions used, with the types the headers give them; nothing is linked.
struct CryptoLibrary {
    decltype(&::EVP_Q_mac) qMac = nullptr;
    decltype(&::RAND_bytes) randBytes = nullptr;
    decltype(&::CRYPTO_memcmp) memcmp = nullptr;
};

void bindCrypto(SymbolBinder& b, CryptoLibrary& api) {
    b.bind("EVP_Q_mac", api.qMac);
    b.bind("RAND_bytes", api.randBytes);
    b.bind("CRYPTO_memcmp", api.memcmp);
}

Result<const CryptoLibrary*> crypto() {
    return loadLibrary<CryptoLibrary>(
        {"libcrypto.so.3", "keyed hashes and random bytes", " (OpenSSL 3.0 or later is needed)", bindCrypto});
}

constexpr size_t kMacBytes = 32;

}  // namespace

Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
    auto lib = crypto();
    if (!lib) return fail(lib.error());
    std::string out(kMacBytes, '\0');
    size_t len = 0;
    const unsigned char* made = (*lib)->qMac(
        nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
        reinterpret_cast<const unsigned char*>(data.data()), data.size(),
        reinterpret_cast<unsigned char*>(out.data()), out.size(), &len);
    if (made == nullptr || len != kMacBytes) return fail("HMAC-SHA256 failed");
    return out;
}

Result<bool> verifyHmacSha256(std::string_view key, std::string_view data, std::string_view tag) {
    auto want = hmacSha256(key, data);
    if (!want) return fail(want.error());
    if (tag.size() < 16 || tag.size() > want->size()) return false;
    auto lib = crypto();  // loaded: hmacSha256 succeeded
    return (*lib)->memcmp(want->data(), tag.data(), tag.size()) == 0;
}

Result<std::string> randomBytes(size_t n) {
    auto lib = crypto();
    if (!lib) return fail(lib.error());
    if (n > (1u << 20)) return fail("no random bytes: at most 1 MiB at a time");
    std::string out(n, '\0');
    if (n > 0 && (*lib)->randBytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return fail("no random bytes: the generator failed");
    return out;
}

}  // namespace platform
