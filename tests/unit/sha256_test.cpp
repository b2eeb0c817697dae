/*
 * Checks SHA-256 hashing together with the conversion to and from hex and the constant-time
 * comparison. Each known input is hashed, printed as hex and compared with the wanted text; that
 * text is then parsed back and must equal the digest. A second test covers what the hex parser
 * accepts and a digest that differs by one bit.
 */
#include "base/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct DigestCase {
    std::string input;
    std::string want;  // from an independent implementation (Python's hashlib)
};

// The block boundaries are where padding goes wrong: 55 bytes leave room for the
// length in one block, 56 do not; 64 fill a block exactly.
TEST(Sha256, MatchesKnownDigestsAcrossBlockBoundaries) {
    // 119 is 64 + 55, the longest input whose padding still fits in a second block. The last text
    // is 56 bytes of changing letters, so bytes read in the wrong order show up.
    const DigestCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        auto d = platform::sha256(c.input);
        EXPECT_EQ(platform::hexDigest(d), c.want);
        auto parsed = platform::parseHexDigest(c.want);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(platform::equalConstantTime(*parsed, d));
    }
}

TEST(Sha256, HexDigestsParseInEitherCaseAndNothingElse) {
    const std::string hex = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_EQ(platform::parseHexDigest(hex), platform::sha256("abc"));
    // One digit short, one too many, a wrong digit in the last place, and nothing.
    for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(0, 63) + "g", std::string()}) {
        EXPECT_FALSE(platform::parseHexDigest(bad)) << bad;
    }
    auto a = platform::sha256("abc"), b = a;
    // Flips one bit in the last byte, which a comparison that stops early would miss.
    b[31] ^= 1;
    EXPECT_FALSE(platform::equalConstantTime(a, b));
}

}  // namespace
