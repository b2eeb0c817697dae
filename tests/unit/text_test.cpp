#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using platform::escapeControls;
using platform::formatGeneral;
using platform::quote;
using platform::toLower;
using platform::toUpper;
using platform::trimSpace;

struct TextCase {
    std::string in;
    std::string want;
};

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
    const TextCase cases[] = {
        {"  abc \t\n", "abc"},
        {"\v\f\r abc", "abc"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000abc\u0085", "abc"},
        {"a b", "a b"},
        {"", ""},
        {" \u3000 ", ""},
        // Zero-width space and BOM are not white space.
        {"\u200babc\ufeff", "\u200babc\ufeff"},
        // An invalid byte stops trimming and stays as it is.
        {" \xff ", "\xff"},
        // A stray continuation byte at the end is not part of a space.
        {"a\x80 ", "a\x80"},
        {"\xe3\x80", "\xe3\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote(c.in));
        EXPECT_EQ(trimSpace(c.in), c.want);
    }
}

TEST(CaseMapping, MapsUnicodeAndReplacesInvalidBytes) {
    struct CaseMap {
        std::string in, lower, upper;
    };
    const CaseMap cases[] = {
        {"QEL402", "qel402", "QEL402"},
        {"Bearer", "bearer", "BEARER"},
        {"", "", ""},
        // Simple case mapping: ß has no single-rune upper case and stays.
        {"ÉCOLE straße", "école straße", "ÉCOLE STRAßE"},
        {"ΣΑΣ", "σασ", "ΣΑΣ"},
        {"İ", "i", "İ"},
        // Invalid UTF-8 becomes U+FFFD once any non-ASCII byte is present.
        {"A\xff" "B", "a\ufffd" "b", "A\ufffd" "B"},
        {"\xc3(", "\ufffd(", "\ufffd("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote(c.in));
        EXPECT_EQ(toLower(c.in), c.lower);
        EXPECT_EQ(toUpper(c.in), c.upper);
    }
}

TEST(EqualFold, ComparesWithoutCase) {
    EXPECT_TRUE(platform::equalFold("Cost_Sats", "cost_sats"));
    EXPECT_TRUE(platform::equalFold("ÉTÉ", "été"));
    EXPECT_TRUE(platform::equalFold("K", "\u212a"));  // Kelvin sign
    EXPECT_FALSE(platform::equalFold("cost", "costs"));
    EXPECT_FALSE(platform::equalFold("a", "b"));
    EXPECT_TRUE(platform::equalFold("", ""));
}

TEST(Quote, EscapesLikeGoQuote) {
    const TextCase cases[] = {
        {"", R"("")"},
        {"abc=1", R"("abc=1")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"é日本🙂", "\"é日本🙂\""},
        {"\xff\xc3", R"("\xff\xc3")"},
        {"\u0085\u00a0\u00ad\u200b\u2028\ufeff", R"("\u0085\u00a0\u00ad\u200b\u2028\ufeff")"},
        {"\U000E0001\U0010FFFD", R"("\U000e0001\U0010fffd")"},
        {"\ufffd", "\"\ufffd\""},
        // A surrogate half encoded in UTF-8 is invalid: three separate bytes.
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        // An overlong encoding of "/" is invalid too.
        {"\xc0\xaf", R"("\xc0\xaf")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quote(c.in), c.want);
    }
}

TEST(FormatGeneral, ShortestRoundTripInGeneralForm) {
    struct NumberCase {
        double in;
        std::string want;
    };
    const NumberCase cases[] = {
        {42, "42"},
        {2.5, "2.5"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {1.5e-05, "1.5e-05"},
        {999999, "999999"},
        {999999.5, "999999.5"},
        {1e6, "1e+06"},
        {1.5e6, "1.5e+06"},
        {123456789, "1.23456789e+08"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-3.25, "-3.25"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {9007199254740993.0, "9.007199254740992e+15"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(formatGeneral(c.in), c.want);
    }
}

TEST(EscapeControls, MakesControlsVisibleAndKeepsTheRest) {
    const TextCase cases[] = {
        {"plain text: ok", "plain text: ok"},
        {"line1\nline2\r", R"(line1\nline2\r)"},
        {"a\tb", "a\tb"},
        {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        {std::string("nul\x00", 4), R"(nul\x00)"},
        {"del\x7f", R"(del\x7f)"},
        {"next\u0085line\u009b", R"(next\u0085line\u009b)"},
        {"back\\slash \"q\" é\u00a0日", "back\\slash \"q\" é\u00a0日"},
        // A lone C2 lead byte or invalid bytes are left alone.
        {"\xc2", "\xc2"},
        {"\xff", "\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote(c.in));
        EXPECT_EQ(escapeControls(c.in), c.want);
    }
}

}  // namespace

TEST(HexBytes, RoundTripsAndRefusesAnythingElse) {
    EXPECT_EQ(platform::hexBytes(std::string("\x00\x7f\xff\x10", 4)), "007fff10");
    EXPECT_EQ(platform::parseHexBytes("007fff10"), std::string("\x00\x7f\xff\x10", 4));
    EXPECT_EQ(platform::parseHexBytes(""), std::string());
    for (std::string_view bad : {"0", "0g", "FF", "0 ", "-1"}) EXPECT_EQ(platform::parseHexBytes(bad), std::nullopt) << bad;
}
