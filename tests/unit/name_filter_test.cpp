/*
 * Checks name selection in two layers with tables of cases: a glob matcher that has to cover the
 * whole name, and a comma-separated list of such globs that is parsed once and then asked about
 * one name at a time. Parsing returns a result, so a malformed list is seen as an error with an
 * exact message and not as a filter that lets too much or too little through. The rows run under
 * SCOPED_TRACE with their input, so a failure tells which row broke.
 */
#include "client/name_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using client::globMatch;
using client::NameFilter;

TEST(GlobMatch, StarAndQuestionMark) {
    struct Case {
        std::string pattern, name;
        bool want;
    };
    // `*` may take nothing, `?` takes exactly one character. "*a*b*c" matches "xaxbxbxc" because
    // the last star can stretch over "xbx" to reach the final c; with one more x after that c,
    // nothing in the pattern is left to take it.
    const Case cases[] = {
        {"kavrel_dns_lookup", "kavrel_dns_lookup", true},
        {"kavrel_dns_lookup", "kavrel_dns_lookupx", false},
        {"kavrel_dns_*", "kavrel_dns_", true},
        {"kavrel_dns_*", "kavrel_dns_lookup", true},
        {"*_lookup", "kavrel_dns_lookup", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"kavrel_?um", "kavrel_sum", true},
        {"kavrel_?um", "kavrel_um", false},
        {"Kavrel_*", "kavrel_sum", false},  // case matters
        {"*a*b*c", "xaxbxbxc", true},
        {"*a*b*c", "xaxbxbxcx", false},
        {"a*b?c", "aXXbYc", true},
        // `?` takes one whole UTF-8 character.
        {"caf?", "caf\xc3\xa9", true},
        {"caf?x", "caf\xc3\xa9x", true},
        {"caf??", "caf\xc3\xa9", false},
        // `/` and `.` are ordinary characters.
        {"kavrel_/tools/*", "kavrel_/tools/echo", true},
        {"kavrel_.", "kavrel_x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " ~ " + c.name);
        EXPECT_EQ(globMatch(c.pattern, c.name), c.want);
    }
}

TEST(GlobMatch, ManyStarsStayCheap) {
    // Backtracking over every star would take exponential time here.
    std::string pattern;
    // The mismatch shows only at the closing `b`, after all 40 stars have found an `a`. No time is
    // asserted: a matcher that retried each star would show as a test that does not end.
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "b";
    EXPECT_FALSE(globMatch(pattern, std::string(5000, 'a')));
}

TEST(NameFilter, IncludesThenExcludes) {
    const std::vector<std::string> names = {"kavrel_balance", "kavrel_usage", "kavrel_dns_lookup",
                                            "kavrel_sum", "kavrel_word_count"};
    struct Case {
        std::string value;
        std::vector<std::string> want;
    };
    // A blank list, or one with exclusions only, starts from all names; one inclusion is enough to
    // require a match. An exclusion beats an inclusion of the same name. Results follow the order
    // of `names`, not of the list, so usage comes before sum below.
    const Case cases[] = {
        {"", names},
        {"  ", names},
        {"kavrel_sum", {"kavrel_sum"}},
        {" kavrel_sum , kavrel_usage ", {"kavrel_usage", "kavrel_sum"}},
        {"!kavrel_balance", {"kavrel_usage", "kavrel_dns_lookup", "kavrel_sum", "kavrel_word_count"}},
        {"kavrel_*,!kavrel_w*,! kavrel_balance", {"kavrel_usage", "kavrel_dns_lookup", "kavrel_sum"}},
        {"kavrel_s?m,kavrel_dns_*", {"kavrel_dns_lookup", "kavrel_sum"}},
        {"nothing_matches", {}},
        {"kavrel_sum,!kavrel_sum", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto filter = NameFilter::parse(c.value);
        ASSERT_TRUE(filter) << filter.error().message();
        std::vector<std::string> got;
        for (const auto& n : names)
            if (filter->allows(n)) got.push_back(n);
        EXPECT_EQ(got, c.want);
    }
}

TEST(NameFilter, RefusesMalformedLists) {
    struct Case {
        std::string value, message;
    };
    // Blanks around a pattern are dropped before the check for emptiness, so "a, ,b" fails like
    // "a,,b". Control characters are escaped in the message; the bytes c2 85 are reported as the
    // one character U+0085.
    const Case cases[] = {
        {"a,,b", "empty pattern between commas"},
        {"a,", "empty pattern between commas"},
        {", a", "empty pattern between commas"},
        {"a, ,b", "empty pattern between commas"},
        {"!", "lone \"!\" without a pattern"},
        {"a, ! ", "lone \"!\" without a pattern"},
        {"a\x01" "b", "control character in pattern \"a\\x01b\""},
        {"a\x7f", "control character in pattern \"a\\x7f\""},
        {"a\xc2\x85" "b", "control character in pattern \"a\\u0085b\""},
        {"a\tb", "control character in pattern \"a\\tb\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto filter = NameFilter::parse(c.value);
        ASSERT_FALSE(filter);
        EXPECT_EQ(filter.error().message(), c.message);
    }
}

}  // namespace
