#include "os/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

struct MacCase {
    std::string name, key, data, want;  // want: from an independent implementation (Python's hmac)
};

const MacCase kMacCases[] = {
    {"a short key", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"a key shorter than the digest", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"a key longer than a block, hashed first", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

TEST(Crypto, HmacSha256MatchesKnownTags) {
    for (const auto& c : kMacCases) {
        SCOPED_TRACE(c.name);
        auto tag = platform::hmacSha256(c.key, c.data);
        ASSERT_TRUE(tag) << tag.error().message();
        EXPECT_EQ(hex(*tag), c.want);
    }
}

TEST(Crypto, VerifyTakesAPrefixOfAtLeastSixteenBytesAndNothingElse) {
    const MacCase& c = kMacCases[1];
    const std::string tag = platform::hmacSha256(c.key, c.data).value();
    std::string altered = tag.substr(0, 16);
    altered[15] = static_cast<char>(altered[15] ^ 1);
    struct Case {
        std::string name, key, data, tag;
        bool want;
    };
    const Case cases[] = {
        {"the whole tag", c.key, c.data, tag, true},
        {"its first 16 bytes", c.key, c.data, tag.substr(0, 16), true},
        {"15 bytes are too few", c.key, c.data, tag.substr(0, 15), false},
        {"nothing", c.key, c.data, "", false},
        {"one bit changed", c.key, c.data, altered, false},
        {"longer than a tag", c.key, c.data, tag + "x", false},
        {"another key", "Jeff", c.data, tag, false},
        {"other data", c.key, c.data + ".", tag, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(platform::verifyHmacSha256(k.key, k.data, k.tag).value(), k.want);
    }
}

TEST(Crypto, RandomBytesAreAsManyAsAskedAndDifferEachTime) {
    auto a = platform::randomBytes(32), b = platform::randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(platform::randomBytes(0).value(), "");
}

}  // namespace

namespace {

std::string fromBase64URL(std::string_view s) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-' ? 62 : 63;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

using platform::PublicKey;
using platform::SignatureAlgorithm;

// The examples of the JOSE specifications (ES256 of RFC 7515 A.3, Ed25519 of
// RFC 8037 A.4), checked against Python's cryptography package too.
struct SignatureCase {
    std::string name;
    SignatureAlgorithm alg;
    std::string input;
    std::string signature;  // base64url
};

TEST(PublicKey, ChecksTheSignaturesOfTheJOSEExamplesAndNothingElse) {
    auto ec = PublicKey::p256(fromBase64URL("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"),
                              fromBase64URL("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"));
    auto ed = PublicKey::ed25519(fromBase64URL("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"));
    ASSERT_TRUE(ec) << ec.error().message();
    ASSERT_TRUE(ed) << ed.error().message();
    const std::string esInput =
        "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const std::string esSig = "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
    const std::string edInput = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
    const std::string edSig = "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
    struct Case {
        std::string name;
        const PublicKey& key;
        SignatureAlgorithm alg;
        std::string input, signature;
        bool want;
    };
    std::string esTampered = fromBase64URL(esSig);
    esTampered[40] ^= 1;
    const Case cases[] = {
        {"ES256", *ec, SignatureAlgorithm::ES256, esInput, fromBase64URL(esSig), true},
        {"EdDSA", *ed, SignatureAlgorithm::EdDSA, edInput, fromBase64URL(edSig), true},
        {"ES256, one bit of s changed", *ec, SignatureAlgorithm::ES256, esInput, esTampered, false},
        {"ES256, another input", *ec, SignatureAlgorithm::ES256, esInput + "x", fromBase64URL(esSig), false},
        {"ES256 as DER, not r || s", *ec, SignatureAlgorithm::ES256, esInput, "\x30\x06\x02\x01\x01\x02\x01\x01", false},
        {"EdDSA, another input", *ed, SignatureAlgorithm::EdDSA, edInput + "x", fromBase64URL(edSig), false},
        {"an Ed25519 key under ES256", *ed, SignatureAlgorithm::ES256, edInput, fromBase64URL(edSig), false},
        {"a P-256 key under RS256", *ec, SignatureAlgorithm::RS256, esInput, fromBase64URL(esSig), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.key.verify(c.alg, c.input, c.signature);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(PublicKey, RefusesParametersThatMakeNoUsableKey) {
    EXPECT_EQ(PublicKey::p256(std::string(32, '\x01'), std::string(32, '\x01')).error().message(),
              "the key's parameters are invalid");  // not a point of the curve
    EXPECT_EQ(PublicKey::p256(std::string(31, '\x01'), std::string(32, '\x01')).error().message(),
              "the key's parameters are invalid");
    EXPECT_EQ(PublicKey::ed25519(std::string(31, '\x01')).error().message(), "the key's parameters are invalid");
    std::string modulus(128, '\xc5');  // 1024 bits
    modulus.back() = '\x01';
    EXPECT_EQ(PublicKey::rsa(modulus, "\x01\x00\x01").error().message(),
              "an RSA key of 1024 bits is too short (at least 2048)");
    EXPECT_EQ(PublicKey::rsa(std::string(1, '\0'), "\x01\x00\x01").error().message(), "the key's parameters are invalid");
}

}  // namespace
