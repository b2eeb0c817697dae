// jose.h
// Keys and access tokens for tests of the OAuth resource server: RSA, P-256
// and Ed25519 keys made through libcrypto (the test links it), their public
// JWKs, and JWS compact tokens signed by RS256, PS256, ES256 or EdDSA.
// Header-only; no test framework needed.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testing_support {

using Json = nlohmann::json;

inline std::string base64URL(std::string_view bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

inline std::string bnBytes(EVP_PKEY* key, const char* name, int pad = 0) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return "";
    std::string out(pad ? pad : BN_num_bytes(bn), '\0');
    if (pad) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
    else BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

// A signing key and its public JWK.
class SigningKey {
public:
    enum Kind { RSA, EC, Ed25519 };
    SigningKey(Kind kind, std::string kid) : kind_(kind), kid_(std::move(kid)) {
        if (kind == RSA) key_ = EVP_RSA_gen(2048);
        if (kind == EC) key_ = EVP_EC_gen("P-256");
        if (kind == Ed25519) key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    const std::string& kid() const { return kid_; }
    Json jwk() const {
        Json j{{"kid", kid_}, {"use", "sig"}};
        if (kind_ == RSA) {
            j["kty"] = "RSA";
            j["n"] = base64URL(bnBytes(key_, OSSL_PKEY_PARAM_RSA_N));
            j["e"] = base64URL(bnBytes(key_, OSSL_PKEY_PARAM_RSA_E));
        } else if (kind_ == EC) {
            j["kty"] = "EC";
            j["crv"] = "P-256";
            j["x"] = base64URL(bnBytes(key_, OSSL_PKEY_PARAM_EC_PUB_X, 32));
            j["y"] = base64URL(bnBytes(key_, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
        } else {
            unsigned char raw[32];
            size_t n = sizeof raw;
            EVP_PKEY_get_raw_public_key(key_, raw, &n);
            j["kty"] = "OKP";
            j["crv"] = "Ed25519";
            j["x"] = base64URL(std::string_view(reinterpret_cast<char*>(raw), n));
        }
        return j;
    }
    // The signature of `data` by `alg` (RS256, PS256, ES256 or EdDSA), as JWS writes it.
    std::string sign(const std::string& alg, std::string_view data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        EVP_DigestSignInit(ctx, &pctx, alg == "EdDSA" ? nullptr : EVP_sha256(), nullptr, key_);
        if (alg == "PS256") {
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        }
        size_t len = 0;
        auto in = reinterpret_cast<const unsigned char*>(data.data());
        EVP_DigestSign(ctx, nullptr, &len, in, data.size());
        std::string sig(len, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size());
        sig.resize(len);
        EVP_MD_CTX_free(ctx);
        if (alg != "ES256") return sig;
        // DER to r || s.
        auto p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        std::string raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(es);
        return raw;
    }

private:
    Kind kind_;
    std::string kid_;
    EVP_PKEY* key_ = nullptr;
};

inline std::string compact(const Json& header, const Json& payload) {
    return base64URL(header.dump()) + "." + base64URL(payload.dump());
}

inline std::string signedToken(const SigningKey& key, const std::string& alg, Json header, const Json& payload) {
    if (!header.contains("alg")) header["alg"] = alg;
    if (!header.contains("kid")) header["kid"] = key.kid();
    std::string input = compact(header, payload);
    return input + "." + base64URL(key.sign(alg, input));
}

inline int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace testing_support
