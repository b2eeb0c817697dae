#include "os/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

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

namespace platform {

namespace {

// The functions that make keys from their parameters and check signatures: a
// table of their own, so that keyed hashes load no more than they need.
struct SignatureLibrary {
    decltype(&::EVP_PKEY_CTX_new_from_name) ctxNewFromName = nullptr;
    decltype(&::EVP_PKEY_CTX_free) ctxFree = nullptr;
    decltype(&::EVP_PKEY_fromdata_init) fromdataInit = nullptr;
    decltype(&::EVP_PKEY_fromdata) fromdata = nullptr;
    decltype(&::EVP_PKEY_free) pkeyFree = nullptr;
    decltype(&::EVP_PKEY_get_bits) getBits = nullptr;
    decltype(&::EVP_MD_CTX_new) mdNew = nullptr;
    decltype(&::EVP_MD_CTX_free) mdFree = nullptr;
    decltype(&::EVP_DigestVerifyInit_ex) verifyInit = nullptr;
    decltype(&::EVP_DigestVerify) verify = nullptr;
    decltype(&::ECDSA_SIG_new) sigNew = nullptr;
    decltype(&::ECDSA_SIG_free) sigFree = nullptr;
    decltype(&::ECDSA_SIG_set0) sigSet0 = nullptr;
    decltype(&::i2d_ECDSA_SIG) sigToDER = nullptr;
    decltype(&::BN_bin2bn) bnFromBytes = nullptr;
    decltype(&::BN_free) bnFree = nullptr;
    decltype(&::CRYPTO_free) free = nullptr;
    decltype(&::ERR_clear_error) clearErrors = nullptr;
};

void bindSignatures(SymbolBinder& b, SignatureLibrary& api) {
    b.bind("EVP_PKEY_CTX_new_from_name", api.ctxNewFromName);
    b.bind("EVP_PKEY_CTX_free", api.ctxFree);
    b.bind("EVP_PKEY_fromdata_init", api.fromdataInit);
    b.bind("EVP_PKEY_fromdata", api.fromdata);
    b.bind("EVP_PKEY_free", api.pkeyFree);
    b.bind("EVP_PKEY_get_bits", api.getBits);
    b.bind("EVP_MD_CTX_new", api.mdNew);
    b.bind("EVP_MD_CTX_free", api.mdFree);
    b.bind("EVP_DigestVerifyInit_ex", api.verifyInit);
    b.bind("EVP_DigestVerify", api.verify);
    b.bind("ECDSA_SIG_new", api.sigNew);
    b.bind("ECDSA_SIG_free", api.sigFree);
    b.bind("ECDSA_SIG_set0", api.sigSet0);
    b.bind("i2d_ECDSA_SIG", api.sigToDER);
    b.bind("BN_bin2bn", api.bnFromBytes);
    b.bind("BN_free", api.bnFree);
    b.bind("CRYPTO_free", api.free);
    b.bind("ERR_clear_error", api.clearErrors);
}

Result<const SignatureLibrary*> signatures() {
    return loadLibrary<SignatureLibrary>(
        {"libcrypto.so.3", "signature checks", " (OpenSSL 3.0 or later is needed)", bindSignatures});
}

constexpr int kMinRSABits = 2048;

OSSL_PARAM octets(const char* key, std::string& bytes) {
    return OSSL_PARAM{key, OSSL_PARAM_OCTET_STRING, bytes.data(), bytes.size(), 0};
}

OSSL_PARAM text(const char* key, const char* value) {
    return OSSL_PARAM{key, OSSL_PARAM_UTF8_STRING, const_cast<char*>(value), std::strlen(value), 0};
}

// An unsigned integer parameter holds its bytes in the machine's order.
OSSL_PARAM unsignedInteger(const char* key, std::string& bigEndian) {
    if constexpr (std::endian::native == std::endian::little) std::reverse(bigEndian.begin(), bigEndian.end());
    return OSSL_PARAM{key, OSSL_PARAM_UNSIGNED_INTEGER, bigEndian.data(), bigEndian.size(), 0};
}

Result<std::shared_ptr<void>> keyFromData(const SignatureLibrary& lib, const char* type, OSSL_PARAM* params) {
    EVP_PKEY_CTX* ctx = lib.ctxNewFromName(nullptr, type, nullptr);
    if (ctx == nullptr) {
        lib.clearErrors();
        return fail("the key's parameters are invalid");
    }
    EVP_PKEY* key = nullptr;
    bool ok = lib.fromdataInit(ctx) == 1 && lib.fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    lib.ctxFree(ctx);
    if (!ok || key == nullptr) {
        lib.clearErrors();
        return fail("the key's parameters are invalid");
    }
    return std::shared_ptr<void>(key, [free = lib.pkeyFree](void* k) { free(static_cast<EVP_PKEY*>(k)); });
}

std::string withoutLeadingZeros(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == '\0') ++i;
    return std::string(bytes.substr(i));
}

// ECDSA's signature as libcrypto checks it: the DER of r and s.
std::optional<std::string> ecdsaDER(const SignatureLibrary& lib, std::string_view raw) {
    if (raw.size() != 64) return std::nullopt;
    auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    BIGNUM* r = lib.bnFromBytes(bytes(raw.substr(0, 32)), 32, nullptr);
    BIGNUM* s = lib.bnFromBytes(bytes(raw.substr(32)), 32, nullptr);
    ECDSA_SIG* sig = lib.sigNew();
    if (r == nullptr || s == nullptr || sig == nullptr || lib.sigSet0(sig, r, s) != 1) {
        if (r != nullptr) lib.bnFree(r);
        if (s != nullptr) lib.bnFree(s);
        if (sig != nullptr) lib.sigFree(sig);
        lib.clearErrors();
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    int n = lib.sigToDER(sig, &der);
    lib.sigFree(sig);  // frees r and s, which it owns now
    if (n <= 0 || der == nullptr) {
        lib.clearErrors();
        return std::nullopt;
    }
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    lib.free(der, __FILE__, __LINE__);
    return out;
}

}  // namespace

Result<PublicKey> PublicKey::rsa(std::string_view modulus, std::string_view exponent) {
    auto lib = signatures();
    if (!lib) return fail(lib.error());
    std::string n = withoutLeadingZeros(modulus), e = withoutLeadingZeros(exponent);
    if (n.empty() || e.empty()) return fail("the key's parameters are invalid");
    OSSL_PARAM params[] = {unsignedInteger(OSSL_PKEY_PARAM_RSA_N, n), unsignedInteger(OSSL_PKEY_PARAM_RSA_E, e),
                           OSSL_PARAM{nullptr, 0, nullptr, 0, 0}};
    auto key = keyFromData(**lib, "RSA", params);
    if (!key) return fail(key.error());
    int bits = (*lib)->getBits(static_cast<EVP_PKEY*>(key->get()));
    if (bits < kMinRSABits)
        return fail("an RSA key of " + std::to_string(bits) + " bits is too short (at least 2048)");
    return PublicKey(std::move(*key), Kind::RSA);
}

Result<PublicKey> PublicKey::p256(std::string_view x, std::string_view y) {
    auto lib = signatures();
    if (!lib) return fail(lib.error());
    if (x.size() != 32 || y.size() != 32) return fail("the key's parameters are invalid");
    std::string point = "\x04" + std::string(x) + std::string(y);  // uncompressed
    OSSL_PARAM params[] = {text(OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1"), octets(OSSL_PKEY_PARAM_PUB_KEY, point),
                           OSSL_PARAM{nullptr, 0, nullptr, 0, 0}};
    auto key = keyFromData(**lib, "EC", params);
    if (!key) return fail(key.error());
    return PublicKey(std::move(*key), Kind::P256);
}

Result<PublicKey> PublicKey::ed25519(std::string_view x) {
    auto lib = signatures();
    if (!lib) return fail(lib.error());
    if (x.size() != 32) return fail("the key's parameters are invalid");
    std::string pub(x);
    OSSL_PARAM params[] = {octets(OSSL_PKEY_PARAM_PUB_KEY, pub), OSSL_PARAM{nullptr, 0, nullptr, 0, 0}};
    auto key = keyFromData(**lib, "ED25519", params);
    if (!key) return fail(key.error());
    return PublicKey(std::move(*key), Kind::Ed25519);
}

bool PublicKey::fits(SignatureAlgorithm alg) const {
    switch (alg) {
        case SignatureAlgorithm::RS256:
        case SignatureAlgorithm::PS256: return kind_ == Kind::RSA;
        case SignatureAlgorithm::ES256: return kind_ == Kind::P256;
        case SignatureAlgorithm::EdDSA: return kind_ == Kind::Ed25519;
    }
    return false;
}

Result<bool> PublicKey::verify(SignatureAlgorithm alg, std::string_view data, std::string_view signature) const {
    auto lib = signatures();
    if (!lib) return fail(lib.error());
    if (!fits(alg)) return false;
    std::string der;
    if (alg == SignatureAlgorithm::ES256) {
        auto made = ecdsaDER(**lib, signature);
        if (!made) return false;
        der = std::move(*made);
        signature = der;
    }
    OSSL_PARAM pss[] = {text(OSSL_SIGNATURE_PARAM_PAD_MODE, OSSL_PKEY_RSA_PAD_MODE_PSS),
                        text(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST),
                        text(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, "SHA256"), OSSL_PARAM{nullptr, 0, nullptr, 0, 0}};
    const char* digest = alg == SignatureAlgorithm::EdDSA ? nullptr : "SHA256";
    EVP_MD_CTX* ctx = (*lib)->mdNew();
    if (ctx == nullptr) return fail("the signature check failed: out of memory");
    bool ok = (*lib)->verifyInit(ctx, nullptr, digest, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get()),
                                 alg == SignatureAlgorithm::PS256 ? pss : nullptr) == 1 &&
              (*lib)->verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    (*lib)->mdFree(ctx);
    if (!ok) (*lib)->clearErrors();
    return ok;
}

}  // namespace platform
