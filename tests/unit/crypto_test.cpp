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
