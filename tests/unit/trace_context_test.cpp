#include "base/trace_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::checkBaggage;
using platform::checkTraceContext;
using platform::checkTraceparent;
using platform::checkTracestate;

const std::string kTraceID = "0af7651916cd43dd8448eb211c80319c";
const std::string kParentID = "b7ad6b7169203331";
const std::string kValid = "00-" + kTraceID + "-" + kParentID + "-01";

struct CheckCase {
    std::string name;
    std::string in;
    std::optional<std::string> want;  // nothing: dropped
};

template <size_t N>
void expectChecks(const CheckCase (&cases)[N], std::optional<std::string> (*check)(std::string_view)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.in), c.want);
    }
}

TEST(Traceparent, PassesWellFormedValuesAndDropsTheRest) {
    const CheckCase cases[] = {
        {"version 00", kValid, kValid},
        {"not sampled", "00-" + kTraceID + "-" + kParentID + "-00", "00-" + kTraceID + "-" + kParentID + "-00"},
        {"every flag", "00-" + kTraceID + "-" + kParentID + "-ff", "00-" + kTraceID + "-" + kParentID + "-ff"},
        {"optional white space around", " \t" + kValid + "\t ", kValid},
        {"empty", "", std::nullopt},
        {"one short", kValid.substr(0, 54), std::nullopt},
        {"version 00 one long", kValid + "0", std::nullopt},
        {"version 00 with a further field", kValid + "-00", std::nullopt},
        {"version ff", "ff-" + kTraceID + "-" + kParentID + "-01", std::nullopt},
        {"uppercase version", "0A-" + kTraceID + "-" + kParentID + "-01", std::nullopt},
        {"one-digit version", "0-" + kTraceID + "-" + kParentID + "-01", std::nullopt},
        {"uppercase trace-id", "00-0AF7651916CD43DD8448EB211C80319C-" + kParentID + "-01", std::nullopt},
        {"uppercase parent-id", "00-" + kTraceID + "-B7AD6B7169203331-01", std::nullopt},
        {"uppercase flags", "00-" + kTraceID + "-" + kParentID + "-0A", std::nullopt},
        {"all-zero trace-id", "00-" + std::string(32, '0') + "-" + kParentID + "-01", std::nullopt},
        {"all-zero parent-id", "00-" + kTraceID + "-" + std::string(16, '0') + "-01", std::nullopt},
        {"short trace-id", "00-" + kTraceID.substr(1) + "-" + kParentID + "-01a", std::nullopt},
        {"not hex", "00-" + kTraceID + "-" + kParentID.substr(0, 15) + "g-01", std::nullopt},
        {"other separator", "00_" + kTraceID + "-" + kParentID + "-01", std::nullopt},
        {"line feed inside", "00-" + kTraceID + "-" + kParentID + "\n01", std::nullopt},
        {"carriage return and line feed after", kValid + "\r\nX-Injected: 1", std::nullopt},
        {"future version", "01-" + kTraceID + "-" + kParentID + "-01", "01-" + kTraceID + "-" + kParentID + "-01"},
        {"future version with extra fields", "cc-" + kTraceID + "-" + kParentID + "-01-what-the-future-holds",
         "cc-" + kTraceID + "-" + kParentID + "-01-what-the-future-holds"},
        {"future version, flags not followed by a dash", "01-" + kTraceID + "-" + kParentID + "-01x", std::nullopt},
        {"future version, a space in its fields", "01-" + kTraceID + "-" + kParentID + "-01-a b", std::nullopt},
        {"future version, a line feed in its fields", "01-" + kTraceID + "-" + kParentID + "-01-a\nb",
         std::nullopt},
        {"future version at the length limit", "01-" + kTraceID + "-" + kParentID + "-01-" + std::string(456, 'x'),
         "01-" + kTraceID + "-" + kParentID + "-01-" + std::string(456, 'x')},
        {"future version past the length limit", "01-" + kTraceID + "-" + kParentID + "-01-" + std::string(457, 'x'),
         std::nullopt},
    };
    expectChecks(cases, checkTraceparent);
}

TEST(Tracestate, PassesWellFormedListsAndDropsTheRest) {
    std::string members32, members33;
    for (int i = 0; i < 33; ++i) {
        std::string m = "k" + std::to_string(i) + "=v";
        if (i < 32) members32 += (i ? "," : "") + m;
        members33 += (i ? "," : "") + m;
    }
    const CheckCase cases[] = {
        {"one entry", "congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
        {"as given, white space and empty members kept",
         " rojo=00f067aa0ba902b7 ,\t, congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7 ,\t, congo=t61rcWkgMzE"},
        {"tenant keys and every key character", "fw529a3039@dt=x,0a_-*/@b=y", "fw529a3039@dt=x,0a_-*/@b=y"},
        {"leading spaces belong to the value", "k=  v", "k=  v"},
        {"32 entries", members32, members32},
        {"33 entries", members33, std::nullopt},
        {"empty", "", std::nullopt},
        {"only empty members", " , ,", std::nullopt},
        {"no value", "congo=", std::nullopt},
        {"no equals sign", "congo", std::nullopt},
        {"uppercase key", "Congo=x", std::nullopt},
        {"key starting with a dash", "-congo=x", std::nullopt},
        {"space before the equals sign", "congo =x", std::nullopt},
        {"equals sign in the value", "congo=a=b", std::nullopt},
        {"tab in the value", "congo=a\tb", std::nullopt},
        {"non-ASCII value", "congo=caf\xc3\xa9", std::nullopt},
        {"a key twice", "a=1,b=2,a=3", std::nullopt},
        {"key of 256 characters", std::string(256, 'k') + "=v", std::string(256, 'k') + "=v"},
        {"key of 257 characters", std::string(257, 'k') + "=v", std::nullopt},
        {"value of 256 characters", "k=" + std::string(256, 'v'), "k=" + std::string(256, 'v')},
        {"value of 257 characters", "k=" + std::string(257, 'v'), std::nullopt},
        {"line feed", "a=1\n,b=2", std::nullopt},
        {"carriage return and line feed", "a=1\r\nX-Injected: 1", std::nullopt},
    };
    expectChecks(cases, checkTracestate);
}

TEST(Tracestate, LongListsLoseWholeEntriesLongOnesFirst) {
    // 512 bytes pass as they are.
    const std::string fits = "a=" + std::string(254, 'x') + ",b=" + std::string(253, 'y');
    ASSERT_EQ(fits.size(), 512u);
    EXPECT_EQ(checkTracestate(fits), fits);
    // Past 512: the right-most entry longer than 128 characters goes first, then
    // entries from the right, until the rest fits.
    const std::string longA = "a=" + std::string(200, 'x');
    const std::string longC = "c=" + std::string(200, 'z');
    const std::string shortB = "b=1", shortD = "d=" + std::string(101, 'w');
    EXPECT_EQ(checkTracestate(longA + "," + shortB + "," + longC + "," + shortD), longA + "," + shortB + "," + shortD);
    std::string shorts, kept;
    for (int i = 0; i < 20; ++i) {
        std::string e = "k" + std::to_string(i) + "=" + std::string(30, 'v');
        shorts += (i ? "," : "") + e;
        if (i < 14) kept += (i ? "," : "") + e;  // 479 bytes; a 15th would make 514
    }
    ASSERT_GT(shorts.size(), 512u);
    EXPECT_EQ(checkTracestate(shorts), kept);
    // A single entry of 513 bytes cannot be kept whole.
    EXPECT_EQ(checkTracestate(std::string(256, 'k') + "=" + std::string(256, 'v')), std::nullopt);
}

TEST(Baggage, PassesWellFormedListsAndDropsTheRest) {
    const CheckCase cases[] = {
        {"members with properties", "key1=value1;property1;property2, key2 = value2, key3=value3; propertyKey=propertyValue",
         "key1=value1;property1;property2, key2 = value2, key3=value3; propertyKey=propertyValue"},
        {"percent-encoded values", "userId=Am%C3%A9lie,serverNode=DF%2028", "userId=Am%C3%A9lie,serverNode=DF%2028"},
        {"empty value and equals signs in values", "a=,b==x=", "a=,b==x="},
        {"token characters in keys", "!#$%&'*+-.^_`|~Zz9=1", "!#$%&'*+-.^_`|~Zz9=1"},
        {"optional white space around", "\t a=1 \t", "a=1"},
        {"empty", "", std::nullopt},
        {"empty member", "a=1,,b=2", std::nullopt},
        {"trailing comma", "a=1,", std::nullopt},
        {"no equals sign", "a", std::nullopt},
        {"empty key", "=1", std::nullopt},
        {"space in a key", "a b=1", std::nullopt},
        {"separator in a key", "a/b=1", std::nullopt},
        {"space in a value", "a=1 2", std::nullopt},
        {"quote in a value", "a=\"1\"", std::nullopt},
        {"backslash in a value", "a=1\\2", std::nullopt},
        {"non-ASCII value", "a=caf\xc3\xa9", std::nullopt},
        {"empty property", "a=1;", std::nullopt},
        {"bad property value", "a=1;p=x y", std::nullopt},
        {"line feed", "a=1\nb=2", std::nullopt},
        {"carriage return and line feed", "a=1\r\nX-Injected: 1", std::nullopt},
    };
    expectChecks(cases, checkBaggage);
}

TEST(Baggage, PastItsLimitsLosesWholeMembersFromTheRight) {
    auto members = [](int n, size_t valueBytes) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("k" + std::to_string(i)) + "=" + std::string(valueBytes, 'v');
        return out;
    };
    EXPECT_EQ(checkBaggage(members(64, 1)), members(64, 1));
    EXPECT_EQ(checkBaggage(members(65, 1)), members(64, 1));
    EXPECT_EQ(checkBaggage(members(180, 1)), members(64, 1));
    EXPECT_EQ(checkBaggage(members(181, 1)), std::nullopt) << "more members than the grammar allows";
    // 8192 bytes pass; past them members go from the right.
    const std::string big = "a=" + std::string(8190, 'v');
    EXPECT_EQ(checkBaggage(big), big);
    EXPECT_EQ(checkBaggage("b=1," + big), "b=1");
    EXPECT_EQ(checkBaggage("a=" + std::string(8191, 'v')), std::nullopt) << "one member past the size";
    const std::string tens = members(40, 250);  // 40 members of about 254 bytes
    auto kept = checkBaggage(tens);
    ASSERT_TRUE(kept.has_value());
    EXPECT_LE(kept->size(), 8192u);
    EXPECT_TRUE(tens.starts_with(*kept + ",")) << "whole members, the left-most kept";
}

TEST(TraceContext, TracestateOnlyBesideAValidTraceparent) {
    auto both = checkTraceContext(kValid, "congo=t61rcWkgMzE", "a=1");
    EXPECT_EQ(both.traceparent, kValid);
    EXPECT_EQ(both.tracestate, "congo=t61rcWkgMzE");
    EXPECT_EQ(both.baggage, "a=1");
    auto badParent = checkTraceContext("00-" + std::string(32, '0') + "-" + kParentID + "-01", "congo=x", "a=1");
    EXPECT_EQ(badParent.traceparent, "");
    EXPECT_EQ(badParent.tracestate, "") << "never sent without its traceparent";
    EXPECT_EQ(badParent.baggage, "a=1") << "baggage stands on its own";
    EXPECT_FALSE(badParent.empty());
    auto stateOnly = checkTraceContext(std::nullopt, "congo=x", std::nullopt);
    EXPECT_TRUE(stateOnly.empty());
    EXPECT_EQ(stateOnly.tracestate, "");
    auto badState = checkTraceContext(kValid, "Congo=x", "a b");
    EXPECT_EQ(badState.traceparent, kValid) << "a bad tracestate leaves the traceparent alone";
    EXPECT_EQ(badState.tracestate, "");
    EXPECT_EQ(badState.baggage, "");
}

}  // namespace
