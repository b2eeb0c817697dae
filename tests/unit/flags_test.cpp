/*
 * Pins down how a command line is split into flags and positional arguments, and how integer and
 * boolean literals are read. Flags are declared against variables, which receive their defaults at
 * once; a later parse writes the given values to the same variables and returns the arguments it
 * left over, or an error with a fixed message. The Command fixture bundles such declarations so
 * that the table tests can build a new one for each row. The two literal parsers are also called
 * directly, and their error texts reappear at the end of the flag errors.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The declarations of a typical command: one of each kind, with defaults that
// differ from the zero values so that a missed default shows.
struct Command {
    // Starts at a value that no declaration uses, so a test that reads "unset" knows the
    // constructor never wrote through the pointer.
    std::string data = "unset";
    std::string auth = "unset";
    bool pretty = false;
    bool dryRun = true;
    int64_t amount = 0;
    std::vector<std::string> queries;
    cli::FlagSet flags;

    // The flag set keeps the addresses of these members, and the callback below captures this. A
    // Command must therefore stay where it was built: a copy's flags would still write into the
    // original.
    Command() {
        flags.stringVar(&data, "data", "", "JSON body");
        flags.stringVar(&auth, "auth", "bearer", "bearer or qel402");
        flags.boolVar(&pretty, "pretty", true, "pretty-print JSON output");
        flags.boolVar(&dryRun, "dry-run", false, "show the request without sending it");
        flags.int64Var(&amount, "amount", 500, "session funding amount in sats");
        // Runs once per occurrence of the flag, so values add up instead of replacing each other.
        // The view is copied into a string here, which leaves the list independent of the
        // argument's storage.
        flags.funcVar("query", "key=value (repeatable)", [this](std::string_view v) -> platform::Result<void> {
            queries.emplace_back(v);
            return {};
        });
    }
};

// The fields are checked before parse runs, which proves that declaring a flag is what stores its
// default. Parsing an empty list then succeeds with nothing left over.
TEST(FlagSet, DeclarationsSetDefaults) {
    Command cmd;
    EXPECT_EQ(cmd.data, "");
    EXPECT_EQ(cmd.auth, "bearer");
    EXPECT_TRUE(cmd.pretty);
    EXPECT_FALSE(cmd.dryRun);
    EXPECT_EQ(cmd.amount, 500);
    auto rest = cmd.flags.parse({});
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());
}

TEST(FlagSet, AcceptsEveryFormAndStopsAtFirstPositional) {
    struct FormCase {
        Args args;
        Args rest;
        std::string data;
        bool pretty;
        bool dryRun;
        int64_t amount;
    };
    // A row that leaves a flag out expects its declared default: "", true, false, 500. In the row
    // with "TOOL", "-pretty=F" is taken, "TOOL" ends the scan, and the "--dry-run" after it comes
    // back as text, so dryRun stays false. "--" also ends the scan but is itself dropped, while
    // "-" and "" are kept as positionals.
    const FormCase cases[] = {
        {{"-data", "{}", "--amount=7", "--dry-run"}, {}, "{}", true, true, 7},
        {{"--data={\"a\":1}", "-amount", "-3"}, {}, "{\"a\":1}", true, false, -3},
        {{"--data=", "x"}, {"x"}, "", true, false, 500},
        {{"--data=a=b"}, {}, "a=b", true, false, 500},
        // The value of a non-boolean flag may itself begin with a dash.
        {{"--data", "--pretty=false"}, {}, "--pretty=false", true, false, 500},
        // A boolean takes a value only after "=": "false" here is positional.
        {{"--pretty", "false"}, {"false"}, "", true, false, 500},
        {{"--pretty=false", "-dry-run=1"}, {}, "", false, true, 500},
        {{"-pretty=F", "TOOL", "--dry-run"}, {"TOOL", "--dry-run"}, "", false, false, 500},
        {{"--", "--dry-run"}, {"--dry-run"}, "", true, false, 500},
        {{"-", "--dry-run"}, {"-", "--dry-run"}, "", true, false, 500},
        {{"", "--dry-run"}, {"", "--dry-run"}, "", true, false, 500},
        {{"--amount", "1", "--amount", "2"}, {}, "", true, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Built anew for each row, because parse leaves its values in the fields: the 7 from the
        // first row would otherwise hide the default 500 in later ones.
        Command cmd;
        auto rest = cmd.flags.parse(c.args);
        ASSERT_TRUE(rest.has_value()) << rest.error().message();
        EXPECT_EQ(*rest, c.rest);
        EXPECT_EQ(cmd.data, c.data);
        EXPECT_EQ(cmd.pretty, c.pretty);
        EXPECT_EQ(cmd.dryRun, c.dryRun);
        EXPECT_EQ(cmd.amount, c.amount);
    }
}

TEST(FlagSet, RepeatableFlagCollectsInOrder) {
    Command cmd;
    // The third "--query" is followed by an empty string, which counts as its value and not as the
    // first positional. Parsing therefore goes on to "tail".
    auto rest = cmd.flags.parse({"--query", "a=1", "-query=b=2", "--query", "", "tail"});
    ASSERT_TRUE(rest.has_value());
    // The parentheses around the vector keep the preprocessor from splitting the macro argument at
    // the commas inside the braces.
    EXPECT_EQ(cmd.queries, (std::vector<std::string>{"a=1", "b=2", ""}));
    EXPECT_EQ(*rest, Args{"tail"});
}

TEST(FlagSet, ReportsErrorsInTheParserWording) {
    struct ErrorCase {
        Args args;
        std::string want;
    };
    // Messages show the flag name with one dash however many were typed, and quote the offending
    // value with escapes, so a real tab appears as \t. The value 9223372036854775808 is 2^63, one
    // more than int64_t holds, and gets its own wording instead of "parse error".
    const ErrorCase cases[] = {
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-h"}, "flag: help requested"},
        {{"-help"}, "flag: help requested"},
        {{"--help"}, "flag: help requested"},
        {{"--h=1"}, "flag: help requested"},
        {{"--data"}, "flag needs an argument: -data"},
        {{"--amount"}, "flag needs an argument: -amount"},
        {{"--query"}, "flag needs an argument: -query"},
        {{"--pretty=yes"}, "invalid boolean value \"yes\" for -pretty: parse error"},
        {{"--dry-run="}, "invalid boolean value \"\" for -dry-run: parse error"},
        {{"--amount", "abc"}, "invalid value \"abc\" for flag -amount: parse error"},
        {{"--amount="}, "invalid value \"\" for flag -amount: parse error"},
        {{"--amount=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -amount: value out of range"},
        {{"--amount", "a\tb\""}, "invalid value \"a\\tb\\\"\" for flag -amount: parse error"},
        // Flags before the fault have taken effect; the fault still ends parsing.
        {{"--dry-run", "--bogus", "--amount=1"}, "flag provided but not defined: -bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Command cmd;
        auto rest = cmd.flags.parse(c.args);
        ASSERT_FALSE(rest.has_value());
        EXPECT_EQ(rest.error().message(), c.want);
    }
}

// Declaring "h" takes over that name alone. The undeclared "help" still ends in the help error,
// even on the same flag set after a successful parse.
TEST(FlagSet, HelpIsAnOrdinaryFlagWhenDeclared) {
    cli::FlagSet flags;
    bool help = false;
    flags.boolVar(&help, "h", false, "help");
    auto rest = flags.parse({"-h"});
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(help);
    auto other = flags.parse({"-help"});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message(), "flag: help requested");
}

TEST(FlagSet, FuncFlagErrorBecomesInvalidValue) {
    cli::FlagSet flags;
    // The text of the returned error becomes the tail of the message, after the prefix that names
    // the value and the flag.
    flags.funcVar("level", "a level", [](std::string_view v) -> platform::Result<void> {
        if (v == "ok") return {};
        return platform::fail("unknown level");
    });
    EXPECT_TRUE(flags.parse({"--level=ok"}).has_value());
    auto bad = flags.parse({"--level", "loud"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid value \"loud\" for flag -level: unknown level");
}

TEST(ParseIntLiteral, FollowsBasePrefixAndUnderscoreRules) {
    struct IntCase {
        std::string in;
        std::optional<int64_t> want;
        std::string error;  // when want is empty
    };
    // The prefix picks the base, and a bare leading zero means octal: "010" is 8 and "08" fails.
    // One underscore may stand between digits or right after a prefix, so "0x_1F" is 1*16+15 = 31.
    // Both 18446744073709551616 and 0x10000000000000000 are 2^64, which would wrap to 0 in an
    // unchecked 64-bit sum. The last row is a digit outside ASCII.
    const IntCase cases[] = {
        {"0", 0, ""},
        {"500", 500, ""},
        {"+7", 7, ""},
        {"-5", -5, ""},
        {"-0", 0, ""},
        {"0x10", 16, ""},
        {"0X1f", 31, ""},
        {"-0xFF", -255, ""},
        {"010", 8, ""},
        {"0o17", 15, ""},
        {"0O17", 15, ""},
        {"0b101", 5, ""},
        {"0B1", 1, ""},
        {"1_000", 1000, ""},
        {"0x_1F", 31, ""},
        {"0_7", 7, ""},
        {"-1_2_3", -123, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"0x7fffffffffffffff", INT64_MAX, ""},
        {"9223372036854775808", std::nullopt, "value out of range"},
        {"-9223372036854775809", std::nullopt, "value out of range"},
        {"18446744073709551616", std::nullopt, "value out of range"},
        {"0x10000000000000000", std::nullopt, "value out of range"},
        // Overflow is found before the stray letter at the end.
        {"99999999999999999999x", std::nullopt, "value out of range"},
        {"", std::nullopt, "parse error"},
        {"-", std::nullopt, "parse error"},
        {"+-1", std::nullopt, "parse error"},
        {" 1", std::nullopt, "parse error"},
        {"1 ", std::nullopt, "parse error"},
        {"abc", std::nullopt, "parse error"},
        {"0x", std::nullopt, "parse error"},
        {"0b", std::nullopt, "parse error"},
        {"08", std::nullopt, "parse error"},
        {"0b102", std::nullopt, "parse error"},
        {"1.5", std::nullopt, "parse error"},
        {"1e3", std::nullopt, "parse error"},
        {"_1", std::nullopt, "parse error"},
        {"1_", std::nullopt, "parse error"},
        {"1__0", std::nullopt, "parse error"},
        {"0x_", std::nullopt, "parse error"},
        {"٣", std::nullopt, "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = cli::parseIntLiteral(c.in);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            // Streaming *got is sound here, since the message is built only when the assertion
            // fails, that is, when a value exists.
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(ParseBoolLiteral, AcceptsExactlyTheTwelveSpellings) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        SCOPED_TRACE(t);
        // The fallback is the opposite of the expected value, so a parse error cannot pass for a
        // correct result.
        EXPECT_EQ(cli::parseBoolLiteral(t).value_or(false), true);
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(cli::parseBoolLiteral(f).value_or(true), false);
    }
    // Mixed case such as "tRUE", surrounding blanks and numbers other than 0 and 1 are refused,
    // not trimmed or folded.
    for (const char* bad : {"", "yes", "on", "tRUE", "2", " true", "true "}) {
        SCOPED_TRACE(bad);
        auto got = cli::parseBoolLiteral(bad);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "parse error");
    }
}

}  // namespace
