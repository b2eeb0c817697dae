// Reader, writer and raw-text functions of the JSON module.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using json::Value;

// Default options mean no indentation and no HTML escaping. encode() writes keys sorted, so
// expected texts in the tables below list keys in byte order.
std::string compactOf(const Value& v) { return json::encode(v, {}); }

// Parses and re-encodes compactly, or returns the error text prefixed by "error: ".
std::string roundTrip(std::string_view text) {
    // Returning the error as text lets one table column hold both outcomes. They cannot be
    // confused, as no JSON text starts with the letter e.
    auto v = json::parse(text);
    if (!v) return "error: " + v.error().message();
    return compactOf(*v);
}

TEST(JsonParse, AcceptsValuesAndReportsFaults) {
    struct Case {
        std::string_view in;
        std::string_view want;  // compact re-encoding, or "error: ..."
    };
    // Input that stops early gives "unexpected end", while a wrong character is named together
    // with what was expected there. In "01" the 0 is already a complete number, so the 1 counts as
    // text after the value. 1e400 is an error, but 1e-400 becomes zero and keeps its sign. A byte
    // order mark is not skipped: its first byte is reported as invalid.
    const Case cases[] = {
        {" \t\r\n{\"a\" : [1, 2.5, -0, true, false, null, \"x\"]} \n", R"({"a":[1,2.5,-0,true,false,null,"x"]})"},
        {"0", "0"},
        {"-0.0", "-0"},
        {"1E2", "100"},
        {"1e-7", "1e-7"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"1e-400", "0"},
        {"-1e-400", "-0"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[[],{}]", "[[],{}]"},
        {"", "error: unexpected end of JSON input"},
        {"   ", "error: unexpected end of JSON input"},
        {"[1,2", "error: unexpected end of JSON input"},
        {"{\"a\":1", "error: unexpected end of JSON input"},
        {"{\"a\"", "error: unexpected end of JSON input"},
        {"\"abc", "error: unexpected end of JSON input"},
        {"tru", "error: unexpected end of JSON input"},
        {"-", "error: unexpected end of JSON input"},
        {"1.", "error: unexpected end of JSON input"},
        {"1e+", "error: unexpected end of JSON input"},
        {"x", "error: invalid character 'x' looking for beginning of value"},
        {"1 2", "error: invalid character '2' after top-level value"},
        {"{} {}", "error: invalid character '{' after top-level value"},
        {"01", "error: invalid character '1' after top-level value"},
        {"[1 2]", "error: invalid character '2' after array element"},
        {"[1,]", "error: invalid character ']' looking for beginning of value"},
        {"{\"a\":1,}", "error: invalid character '}' looking for beginning of object key string"},
        {"{\"a\" 1}", "error: invalid character '1' after object key"},
        {"{\"a\":1 \"b\":2}", "error: invalid character '\"' after object key:value pair"},
        {"{1:2}", "error: invalid character '1' looking for beginning of object key string"},
        {"trUe", "error: invalid character 'U' in literal true (expecting 'u')"},
        {"-a", "error: invalid character 'a' in numeric literal"},
        {"1.e5", "error: invalid character 'e' after decimal point in numeric literal"},
        {"1ex", "error: invalid character 'x' in exponent of numeric literal"},
        {"+1", "error: invalid character '+' looking for beginning of value"},
        {".5", "error: invalid character '.' looking for beginning of value"},
        {"\"a\nb\"", "error: invalid character '\\n' in string literal"},
        {"\"\\x\"", "error: invalid character 'x' in string escape code"},
        {"\"\\u12g4\"", "error: invalid character 'g' in \\u hexadecimal character escape"},
        {"1e400", "error: number 1e400 is out of range"},
        {"-1.5e308999", "error: number -1.5e308999 is out of range"},
        {"NaN", "error: invalid character 'N' looking for beginning of value"},
        {"\xEF\xBB\xBF{}", "error: invalid character '\\xef' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(roundTrip(c.in), c.want);
    }
}

TEST(JsonParse, DecodesStrings) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                     // surrogate pair
        {R"("\ud83d")", "\xEF\xBF\xBD"},                               // lone high
        {R"("\ude00x")", "\xEF\xBF\xBDx"},                             // lone low
        {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high, then a pair
        {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},                        // invalid byte
        {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence: one per byte
        {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
        {"\"\x7F\"", "\x7F"},
        {"\"\\u0000\"", std::string_view("\0", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto v = json::parse(c.in);
        ASSERT_TRUE(v) << v.error().message();
        // The kind is checked before asString(), so a wrong kind ends the test here.
        ASSERT_TRUE(v->isString());
        EXPECT_EQ(v->asString(), c.want);
    }
}

TEST(JsonParse, DecodesStringsFarLargerThanTheirText) {
    // Each invalid byte takes three bytes decoded, so these strings outgrow the
    // room the document starts with, one string alone or many together.
    struct Case {
        // Number of strings in the array.
        size_t count;
        // Number of 0xFF bytes in each string, not counting the escape in front and the numbered
        // tail.
        size_t bytes;
    };
    // The sizes 15, 16 and 17 sit around a sixteen-byte border. The largest single string decodes
    // from 300,000 invalid bytes to 900,000 bytes, and the last case decodes 2,000,000 of them to
    // 6,000,000 in total.
    const Case cases[] = {{1, 1}, {1, 15}, {1, 16}, {1, 17}, {1, 5000}, {1, 300'000},
                          {400, 1}, {400, 17}, {400, 100}, {400, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " strings of " + std::to_string(c.bytes));
        std::string text = "[";
        for (size_t i = 0; i < c.count; ++i) {
            if (i > 0) text += ',';
            // The escape in front makes decoding necessary from the first character on, and the
            // index at the end makes each string different, so one string written over another
            // would show.
            text += "\"\\n" + std::string(c.bytes, '\xFF') + "x" + std::to_string(i) + '"';
        }
        text += ']';
        auto doc = json::Document::parse(text);
        ASSERT_TRUE(doc) << doc.error().message();
        const auto elements = doc->root().asArray();
        ASSERT_EQ(elements.size(), c.count);
        std::string replaced;
        // One replacement character per invalid byte, three bytes each: 17 bytes become 51.
        for (size_t b = 0; b < c.bytes; ++b) replaced += "\xEF\xBF\xBD";
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(elements[i].asString(), "\n" + replaced + "x" + std::to_string(i));
    }
}

// Documents large enough to reuse the memory of one released before them.
TEST(JsonParse, DocumentsOneAfterAnotherHoldOnlyTheirOwnValues) {
    // Compact text with keys in order: written back, it is the same text, but
    // for the escape \u00e9 written as the character itself.
    struct Text {
        // json is the text to parse and written the text expected from the writer.
        std::string json, written;
    };
    // Builds n items of the form {"id":0,"name":"..."} and fills both texts in step. They differ
    // only in how the accented letter is spelled. The letter marks which document a value came
    // from.
    auto build = [](char letter, size_t n) {
        Text t{"{\"items\":[", "{\"items\":["};
        for (size_t i = 0; i < n; ++i) {
            const std::string sep = i > 0 ? "," : "";
            const std::string head = sep + R"({"id":)" + std::to_string(i) + R"(,"name":")";
            const std::string tail = std::string(20, letter) + R"("})";
            t.json += head + "\\u00e9" + tail;
            t.written += head + "\xC3\xA9" + tail;
        }
        t.json += "]}";
        t.written += "]}";
        return t;
    };
    // With about 49 bytes per item, the first text has nearly 1.5 million bytes. The counts differ
    // so that a document follows both larger and smaller ones, and the letters differ so that a
    // value left over from an earlier one cannot go unnoticed.
    const Text first = build('a', 30'000), second = build('b', 25'000), third = build('c', 40'000);
    // Takes over the second document, which thus outlives its turn in the loop while two more are
    // parsed; the others are destroyed at the end of theirs.
    std::optional<json::Document> kept;
    for (const Text* text : {&first, &second, &third, &first}) {
        auto doc = json::Document::parse(text->json);
        ASSERT_TRUE(doc) << doc.error().message();
        json::Writer w({});
        w.value(doc->root());
        // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of text.
        EXPECT_TRUE(w.str() == text->written);
        // The move comes after the last use of doc in this turn, since doc no longer holds the
        // document afterwards.
        if (text == &second) kept = std::move(*doc);
    }
    json::Writer w({});
    // Later parses must not have written into memory that the kept document still uses, so it has
    // to give its full text once more.
    w.value(kept->root());
    EXPECT_TRUE(w.str() == second.written);
}

TEST(JsonParse, KeepsExactIntegersThatFitSigned64Bits) {
    struct Case {
        std::string_view in;
        // Empty when the number must not be reported as an integer.
        std::optional<int64_t> integer;
        double value;
    };
    // The exact integer and the double are kept side by side: 9007199254740993 stays exact as an
    // integer, while its double rounds to 9007199254740992. The spelling decides as well: 1.0 and
    // 1e2 are whole numbers but are not integers here, because they have a point or an exponent.
    // One past INT64_MAX leaves the double alone.
    const Case cases[] = {
        {"0", 0, 0},
        {"-0", 0, -0.0},
        {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
        {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0},
        {"9007199254740993", 9007199254740993, 9007199254740992.0},
        {"123456789012345678", 123456789012345678, 123456789012345678.0},
        {"1.0", std::nullopt, 1},
        {"1e2", std::nullopt, 100},
        {"10E0", std::nullopt, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto v = json::parse(c.in);
        ASSERT_TRUE(v);
        const auto& n = v->asNumber();
        EXPECT_EQ(n.isInteger, c.integer.has_value());
        // Without an expected integer the integer member is not looked at; isInteger being false
        // is the whole check.
        if (c.integer) {
            EXPECT_EQ(n.integer, *c.integer);
        }
        EXPECT_EQ(n.value, c.value);
        // 0.0 == -0.0 holds, so the sign of zero needs its own check.
        EXPECT_EQ(std::signbit(n.value), std::signbit(c.value));
    }
}

TEST(JsonParse, DeepNestingIsBoundedNotACrash) {
    for (char open : {'[', '{'}) {
        // nest(2) gives [[1]] or {"k":{"k":1}}. The text is compact and its objects have one key
        // each, so encoding the parsed value must return it unchanged.
        auto nest = [open](int depth) {
            std::string s;
            for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
            s += "1";
            for (int i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
            return s;
        };
        // The limit itself is still accepted; one level more, further down, is refused. Together
        // the two pin the border exactly, for arrays and objects alike.
        std::string ok = nest(json::kMaxDepth);
        auto v = json::parse(ok);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_TRUE(json::valid(ok));
        // Deep values can be compared, copied, encoded and destroyed.
        Value copy = *v;
        EXPECT_TRUE(copy == *v);
        EXPECT_EQ(compactOf(*v), ok);
        auto packed = json::compact(ok, true);
        ASSERT_TRUE(packed);
        EXPECT_EQ(*packed, ok);

        std::string deep = nest(json::kMaxDepth + 1);
        auto bad = json::parse(deep);
        ASSERT_FALSE(bad);
        // The exact message shows that the depth limit stopped the parse and not some other fault,
        // as the text is otherwise valid.
        EXPECT_EQ(bad.error().message(), "exceeded max depth");
        EXPECT_FALSE(json::valid(deep));
        EXPECT_FALSE(json::compact(deep, true).has_value());
    }
    // Far deeper than the limit, unclosed: still a plain error.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')).has_value());
}

TEST(JsonParse, RecordsSourceSpans) {
    const std::string_view src = R"( {"id": [1, "two"], "x": {"y" : -1.5e3}, "s":"\u0041"} )";
    auto v = json::parse(src);
    ASSERT_TRUE(v);
    // The span of the root leaves out the space around it but keeps the space inside, because
    // raw() returns source bytes and does not write the value anew.
    EXPECT_EQ(json::raw(src, *v), R"({"id": [1, "two"], "x": {"y" : -1.5e3}, "s":"\u0041"})");
    const Value* id = v->asObject().find("id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(json::raw(src, *id), R"([1, "two"])");
    EXPECT_EQ(json::raw(src, id->asArray()[1]), R"("two")");
    const Value* y = v->asObject().find("x")->asObject().find("y");
    EXPECT_EQ(json::raw(src, *y), "-1.5e3");
    // The span covers the quotes and the escape as written, not the decoded letter A.
    EXPECT_EQ(json::raw(src, *v->asObject().find("s")), R"("\u0041")");
}

TEST(JsonObject, RepeatedKeysKeepTheLastAndKeysAreSorted) {
    auto v = json::parse(R"({"b":1,"a":2,"b":3,"c":{"z":1,"z":[2]},"a":4})");
    ASSERT_TRUE(v);
    EXPECT_EQ(compactOf(*v), R"({"a":4,"b":3,"c":{"z":[2]}})");
    // Five members are read, and b and a each occur twice, which leaves three.
    EXPECT_EQ(v->asObject().size(), 3u);
}

TEST(JsonObject, KeysSortByEveryByte) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        // Equal in their first eight bytes.
        {R"({"abcdefghB":1,"abcdefghA":2,"abcdefgh":3})", R"({"abcdefgh":3,"abcdefghA":2,"abcdefghB":1})"},
        {R"({"abcdefghij":1,"abcdefghik":2,"abcdefghij":3})", R"({"abcdefghij":3,"abcdefghik":2})"},
        // Shorter keys first; a NUL byte is still a byte.
        {R"({"abc":1,"a":2,"ab":3,"":4})", R"({"":4,"a":2,"ab":3,"abc":1})"},
        {R"({"ab\u0000":1,"ab":2,"ab\u0000\u0000":3})", R"({"ab":2,"ab\u0000":1,"ab\u0000\u0000":3})"},
        // Bytes compare unsigned; escaped keys are the keys they decode to.
        {"{\"\xC3\xA9\":1,\"z\":2,\"\\u00e9\":3}", "{\"z\":2,\"\xC3\xA9\":3}"},
        {R"({"b":1,"\u0061":2,"a":3})", R"({"a":3,"b":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(roundTrip(c.in), c.want);
        // The same objects inside a longer text, where keys are read in place.
        EXPECT_EQ(roundTrip("[" + std::string(c.in) + ",null,null,null]"),
                  "[" + std::string(c.want) + ",null,null,null]");
    }
}

TEST(JsonObject, LargeObjectsSortAndKeepTheLastOfRepeatedKeys) {
    // Over sixteen members the members are sorted another way than small objects.
    std::string doc = "{";
    // Keys are written from k39 down to k0, so the source order is far from the sorted one and the
    // members really have to be moved.
    for (int i = 39; i >= 0; --i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    doc += R"("k7":"again","K5":"upper","k39":[],"k5":"last"})";
    auto v = json::parse(doc);
    ASSERT_TRUE(v) << v.error().message();
    const json::Object& o = v->asObject();
    // Forty keys from the loop plus K5, which differs from k5 by case. The other three added
    // members repeat keys that are already there.
    EXPECT_EQ(o.size(), 41u);
    std::string previous;
    for (const json::Member& m : o) {
        // Strictly less also rules out repeats. The order is by bytes and not by number, so k10
        // comes before k2. The empty start value is below each key, as none of them is empty.
        EXPECT_LT(previous, m.key);
        previous = m.key;
    }
    EXPECT_EQ(compactOf(*o.find("k7")), R"("again")");
    EXPECT_EQ(compactOf(*o.find("k39")), "[]");
    EXPECT_EQ(compactOf(*o.find("k5")), R"("last")");
    EXPECT_EQ(compactOf(*o.find("K5")), R"("upper")");
    EXPECT_EQ(compactOf(*o.findField("k5")), R"("last")");   // exact key first
    EXPECT_EQ(compactOf(*o.findField("K7")), R"("again")");  // the last that folds equal
    // The value that stays must bring its own span: the text is that of the later member, not the
    // 5 written for the first k5.
    EXPECT_EQ(json::raw(doc, *o.find("k5")), R"("last")");
}

TEST(JsonParse, AFailedParseLeavesNothingForTheNext) {
    // The views in the array below point into this string, so it has to outlive them.
    const std::string deep = std::string(json::kMaxDepth + 1, '[');
    // Each text fails with containers still open, after some values or members were already read:
    // in an array inside an object, before a member's value, in the second of two objects, and
    // beyond the depth limit.
    const std::string_view failing[] = {R"([1,{"a":[2,3)", R"({"x":1,"y":)", R"([{"k":"v"},{"k":)", deep};
    for (std::string_view bad : failing) {
        SCOPED_TRACE(bad.substr(0, 20));
        EXPECT_FALSE(json::parse(bad));
        // Members of the failed text that were still waiting somewhere would turn up in this array
        // or its object. The two parses after it repeat the check with a lone object and a bare
        // number.
        EXPECT_EQ(roundTrip(R"([4,{"b":[5],"a":6}])"), R"([4,{"a":6,"b":[5]}])");
        EXPECT_EQ(roundTrip(R"({"z":2})"), R"({"z":2})");
        EXPECT_EQ(roundTrip("7"), "7");
    }
}

TEST(JsonObject, FindFieldPrefersExactKeyThenLastCaseInsensitiveMatch) {
    struct Case {
        std::string_view doc;
        std::string_view field;
        // Empty when no member may match.
        std::optional<std::string_view> want;  // compact text of the match
    };
    // An exact key wins wherever it stands; without one, the last key that folds equal is taken,
    // even when the first differs from it only in case. Folding reaches beyond ASCII, as the
    // accented entry shows. @ (0x40) and ` (0x60) differ in the same single bit as A and a, so
    // folding by that bit alone would wrongly match the last entry.
    const Case cases[] = {
        {R"({"method":"a","METHOD":"b"})", "method", R"("a")"},
        {R"({"METHOD":"b","method":"a"})", "method", R"("a")"},
        {R"({"Method":1,"METHOD":2})", "method", "2"},
        {R"({"METHOD":2,"Method":1})", "method", "1"},
        {R"({"Method":1,"METHOD":2,"Method":3})", "method", "3"},
        {R"({"id":1})", "ID", "1"},
        {R"({"other":1})", "method", std::nullopt},
        {R"({"methods":1})", "method", std::nullopt},
        {"{\"\xE2\x84\xAA\":1}", "k", "1"},      // KELVIN SIGN folds to k
        {"{\"\xC3\x89t\xC3\xA9\":1}", "\xC3\xA9t\xC3\x89", "1"},
        {R"({"a_b":1})", "A_B", "1"},
        {R"({"a@":1})", "A`", std::nullopt},       // only letters fold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.doc) + " " + std::string(c.field));
        auto v = json::parse(c.doc);
        ASSERT_TRUE(v);
        const Value* got = v->asObject().findField(c.field);
        // A case without a match ends here, before got is dereferenced below.
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(compactOf(*got), *c.want);
    }
}

TEST(JsonObject, BuildingEditingAndEquality) {
    // A repeated key follows the same rule as in parsed text: the last value stays, and the
    // members come out sorted.
    json::Object o = json::makeObject({{"b", 1}, {"a", "x"}, {"b", 2}});
    EXPECT_EQ(compactOf(Value(o)), R"({"a":"x","b":2})");
    // set() adds a missing key and replaces the value of an existing one: c is new here, while a
    // changes from "x" to 1.5.
    o.set("c", json::Array{Value(true), Value()});
    o.set("a", 1.5);
    // The result tells whether the key was there, so the second call for the same key gives false.
    EXPECT_TRUE(o.erase("b"));
    EXPECT_FALSE(o.erase("b"));
    EXPECT_EQ(compactOf(Value(o)), R"({"a":1.5,"c":[true,null]})");
    ASSERT_NE(o.find("c"), nullptr);
    // find() goes by exact bytes, unlike findField(), which also folds case.
    EXPECT_EQ(o.find("C"), nullptr);

    // Equality ignores spans and member order records; numbers compare as doubles.
    auto parsed = json::parse(R"( { "c" : [true, null], "a" : 15e-1 } )");
    ASSERT_TRUE(parsed);
    // The texts differ in key order, spacing and number spelling (15e-1 against 1.5), and one
    // object was never parsed, yet they must compare equal.
    EXPECT_TRUE(*parsed == Value(o));
    EXPECT_FALSE(*json::parse("[1]") == *json::parse("[1,1]"));
    EXPECT_FALSE(*json::parse("1") == *json::parse("\"1\""));
    // 100 is recorded as an integer and 1e2 is not; equality looks at the double and ignores that
    // difference.
    EXPECT_TRUE(*json::parse("100") == *json::parse("1e2"));
}

TEST(JsonRead, FieldHelpersCheckKindsAndLeaveNullAlone) {
    auto doc = json::parse(R"({"s":"x","i":-42,"big":9223372036854775807,"f":1.5,"e":1e2,"d":1.0,
        "over":9223372036854775808,"b":true,"n":null,"q":"10"})");
    ASSERT_TRUE(doc);
    const auto& o = doc->asObject();
    // Returns a copy of the value. The result of find() is dereferenced unchecked, so k must be a
    // key of the document above.
    auto field = [&](std::string_view k) { return *o.find(k); };

    struct IntCase {
        std::string_view key;
        // Empty when the read must fail with the message in err.
        std::optional<int64_t> want;
        std::string_view err;
    };
    // 1.0 and 1e2 are refused although their values are whole, because the reader goes by how the
    // number is written. Messages show the number in its shortest double form and not as in the
    // source: 9223372036854775808 appears as 9223372036854776000.
    const IntCase ints[] = {
        {"i", -42, ""},
        {"big", INT64_MAX, ""},
        {"n", 7, ""},  // unchanged
        {"f", std::nullopt, "cannot decode number 1.5 into integer field f"},
        {"e", std::nullopt, "cannot decode number 100 into integer field e"},
        {"d", std::nullopt, "cannot decode number 1 into integer field d"},
        {"over", std::nullopt, "cannot decode number 9223372036854776000 into integer field over"},
        {"q", std::nullopt, "cannot decode string into integer field q"},
        {"b", std::nullopt, "cannot decode boolean into integer field b"},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.key);
        // No field holds 7, so finding it afterwards proves that null and failed reads leave the
        // target untouched.
        int64_t out = 7;
        auto r = json::readInt64(field(c.key), c.key, out);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(out, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.err);
            EXPECT_EQ(out, 7);
        }
    }

    std::string s = "keep";
    // Null counts as success and keeps the old content; the caller's default survives that way.
    EXPECT_TRUE(json::readString(field("n"), "n", s));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(json::readString(field("s"), "s", s));
    EXPECT_EQ(s, "x");
    // The second argument only names the field in the message: the value comes from i, but the
    // error speaks of protocol.
    auto rs = json::readString(field("i"), "protocol", s);
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().message(), "cannot decode number into string field protocol");

    bool b = false;
    EXPECT_TRUE(json::readBool(field("n"), "n", b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(json::readBool(field("b"), "b", b));
    EXPECT_TRUE(b);
    auto rb = json::readBool(field("s"), "flag", b);
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().message(), "cannot decode string into boolean field flag");
}

TEST(JsonWrite, EscapesStrings) {
    struct Case {
        std::string_view in;
        bool html;
        std::string_view want;
    };
    const Case cases[] = {
        {"a\"b\\c", false, R"("a\"b\\c")"},
        {"\b\f\n\r\t", false, R"("\b\f\n\r\t")"},
        {std::string_view("\x00\x01\x1f\x7f", 4), false, "\"\\u0000\\u0001\\u001f\x7f\""},
        {"<a href='x'>&amp;</a>", true, R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"<a>&", false, R"("<a>&")"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", false, R"("\u2028|\u2029")"},
        {"\xE2\x80\xA8", true, R"("\u2028")"},
        {"\xE2\x80\xAA", false, "\"\xE2\x80\xAA\""},  // U+202A is written as it is
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", false, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"a\xFF" "b\xC3", false, R"("a\ufffdb\ufffd")"},
        {"\xED\xA0\x80", false, R"("\ufffd\ufffd\ufffd")"},
        {"/", false, R"("/")"},
        {"a long run of plain text that crosses several words <", true, R"("a long run of plain text that crosses several words \u003c")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        json::appendQuoted(out, c.in, c.html);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonWrite, DoublesInShortestForm) {
    struct Case {
        double in;
        std::string_view want;
    };
    // The notation changes at 1e21 and below 1e-6. 9007199254740993.0 is already rounded to
    // 9007199254740992 by the compiler. For 2523350695623854080 the sixteen digits
    // 2523350695623854 are enough to identify the double, and zeros fill the remaining places.
    // JSON has no form for NaN or infinity, so both become null.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {123456789e15, "1.23456789e+23"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {9.99e-7, "9.99e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9007199254740993.0, "9007199254740992"},
        {2523350695623854080.0, "2523350695623854000"},
        {-1.25e20, "-125000000000000000000"},
        {123.456, "123.456"},
        {-0.00123, "-0.00123"},
        {1e15 + 0.5, "1000000000000000.5"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string out;
        json::appendDouble(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonWrite, WriterLayoutCompactAndIndented) {
    // Runs the same calls under each option set, so the results differ in layout and escaping
    // alone. In an object each value follows its key(), and the writer puts in commas, colons and
    // line breaks itself. Keys keep the order of the calls, unlike those of encode().
    auto build = [](json::WriteOptions opts) {
        json::Writer w(opts);
        w.beginObject();
        w.key("date_utc");
        w.string("2024-01-02");
        w.key("n");
        // Written as a difference because 9223372036854775808 does not fit a signed 64-bit
        // literal, even with a minus sign in front.
        w.integer(-9223372036854775807 - 1);
        w.key("list");
        w.beginArray();
        w.number(1.5);
        w.boolean(false);
        w.null();
        // Empty containers must stay on one line as {} and [], also in the indented form.
        w.beginObject();
        w.endObject();
        w.beginArray();
        w.endArray();
        w.endArray();
        w.key("<k>");
        w.string("a&b");
        w.endObject();
        return w.take();
    };
    EXPECT_EQ(build({}), R"({"date_utc":"2024-01-02","n":-9223372036854775808,"list":[1.5,false,null,{},[]],"<k>":"a&b"})");
    // HTML escaping applies to keys as well as to values: <k> and a&b both change.
    EXPECT_EQ(build({.indent = false, .escapeHTML = true}),
              R"({"date_utc":"2024-01-02","n":-9223372036854775808,"list":[1.5,false,null,{},[]],"\u003ck\u003e":"a\u0026b"})");
    EXPECT_EQ(build({.indent = true}),
              "{\n"
              "  \"date_utc\": \"2024-01-02\",\n"
              "  \"n\": -9223372036854775808,\n"
              "  \"list\": [\n"
              "    1.5,\n"
              "    false,\n"
              "    null,\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"<k>\": \"a&b\"\n"
              "}");
}

TEST(JsonWrite, GenericValuesSortKeysAndWriteNumbersAsDoubles) {
    auto v = json::parse(R"({"b":[1e21,0.0000001,9007199254740993],"a":{"y":"<","x":{}},"":null})");
    ASSERT_TRUE(v);
    // The generic writer goes by the double: 9007199254740993 comes out as 9007199254740992,
    // although the parsed number still has the exact integer. The empty key sorts first.
    EXPECT_EQ(json::encode(*v, {.indent = false, .escapeHTML = true}),
              R"({"":null,"a":{"x":{},"y":"\u003c"},"b":[1e+21,1e-7,9007199254740992]})");
    EXPECT_EQ(json::encode(*v, {.indent = true}),
              "{\n  \"\": null,\n  \"a\": {\n    \"x\": {},\n    \"y\": \"<\"\n  },\n"
              "  \"b\": [\n    1e+21,\n    1e-7,\n    9007199254740992\n  ]\n}");
}

TEST(JsonWrite, RawValueIsReformattedToTheWritersForm) {
    const std::string_view raw = " { \"b\" : [ 1.0 , \"<\\u0041>\" ], \"a\" : { } } ";
    {
        json::Writer w({.indent = false, .escapeHTML = true});
        w.beginObject();
        w.key("id");
        w.rawValue(raw);
        w.key("e");
        // An empty raw text stands for null and is no error, so ok() stays true below.
        w.rawValue("");
        w.endObject();
        EXPECT_TRUE(w.ok());
        EXPECT_EQ(w.str(), R"({"id":{"b":[1.0,"\u003c\u0041\u003e"],"a":{}},"e":null})");
    }
    {
        json::Writer w({.indent = true});
        w.beginArray();
        // The raw value starts at the writer's current depth: inside the array its own first level
        // is indented by four spaces and not by two.
        w.rawValue(raw);
        w.rawValue("7");
        w.endArray();
        EXPECT_EQ(w.str(),
                  "[\n  {\n    \"b\": [\n      1.0,\n      \"<\\u0041>\"\n    ],\n    \"a\": {}\n  },\n  7\n]");
    }
    {
        // Both options together: the layout changes around the string and the & changes inside it.
        json::Writer w({.indent = true, .escapeHTML = true});
        w.beginObject();
        w.key("x");
        w.rawValue("[\"&\"]");
        w.endObject();
        EXPECT_EQ(w.str(), "{\n  \"x\": [\n    \"\\u0026\"\n  ]\n}");
    }
    {
        json::Writer w({});
        w.beginArray();
        // For a broken raw text the writer puts null in its place and notes the failure in ok().
        // The output remains complete JSON, so a caller has to ask ok() to learn of the fault.
        w.rawValue("[1,");
        w.endArray();
        EXPECT_FALSE(w.ok());
        EXPECT_EQ(w.str(), "[null]");
    }
}

TEST(JsonRaw, ReindentKeepsTokensAndOrder) {
    struct Case {
        std::string_view in;
        // Empty when the text must be refused.
        std::optional<std::string_view> want;
    };
    // Tokens are copied byte by byte: 1.50E+3 keeps its spelling, an invalid 0xFF byte stays, and
    // repeated keys both remain. 1e400 passes, although parse() refuses it as out of range,
    // because only the grammar is checked here.
    const Case cases[] = {
        {"[1,[],{}]", "[\n  1,\n  [],\n  {}\n]"},
        {"{\"b\":1,\"a\":2}", "{\n  \"b\": 1,\n  \"a\": 2\n}"},
        {" \n 1.50E+3 \n", "1.50E+3"},
        {"\"\\u00e9\xC3\xA9\xFF\"", "\"\\u00e9\xC3\xA9\xFF\""},
        {"[ ]", "[]"},
        {"{ \t}", "{}"},
        {"{\"a\":{\"b\":[true,null,{\"c\":\"<&>\"}]}}",
         "{\n  \"a\": {\n    \"b\": [\n      true,\n      null,\n      {\n        \"c\": \"<&>\"\n      }\n    ]\n  }\n}"},
        {"{\"a\":1,\"a\":2}", "{\n  \"a\": 1,\n  \"a\": 2\n}"},
        {"1e400", "1e400"},
        {"", std::nullopt},
        {"[1,]", std::nullopt},
        {"{\"a\"}", std::nullopt},
        {"[1] x", std::nullopt},
        {"\"a\tb\"", std::nullopt},
        {"[01]", std::nullopt},
        {"nul", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = json::reindent(c.in);
        // valid() and reindent() must accept the same texts, 1e400 included.
        EXPECT_EQ(json::valid(c.in), c.want.has_value());
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(JsonRaw, ReindentGrowsFarBeyondTheInput) {
    // Compact, deeply nested small tokens: the indented form is many times the
    // input, so the output buffer has to grow while writing.
    std::string doc;
    // Each round opens two containers, so the list of 500 digits lies inside 121 levels and each
    // of its lines starts with 242 spaces. That turns about 1,600 bytes into well over 120,000.
    for (int i = 0; i < 60; ++i) doc += "[1,{\"k\":";
    doc += "[";
    for (int i = 0; i < 500; ++i) doc += (i ? "," : "") + std::to_string(i % 10);
    doc += "]";
    for (int i = 0; i < 60; ++i) doc += "}]";
    auto parsed = json::parse(doc);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // encode() can serve as the expected text because each object has a single key and the numbers
    // are small integers, so sorting and rewriting change nothing.
    const std::string want = json::encode(*parsed, {.indent = true});
    // Makes sure the input really forces growth; a smaller document would pass without testing it.
    ASSERT_GT(want.size(), 20 * doc.size());
    auto got = json::reindent(doc);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    auto back = json::compact(*got, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);

    // The same inside a writer that already holds text and open containers.
    json::Writer w({.indent = true});
    w.beginObject();
    w.key("doc");
    w.rawValue(doc);
    w.endObject();
    // The writer's two own levels of calls must give the same bytes as indenting the whole text at
    // once, including the deeper start of each line.
    EXPECT_EQ(w.str(), json::reindent("{\"doc\":" + doc + "}").value());
}

TEST(JsonRaw, ReindentToHandsOverPiecesOfTheSameText) {
    // A string longer than a piece travels whole; the tail ends the last piece.
    const std::string longString = "\"" + std::string(json::kReindentChunkBytes + 100, 'x') + "\"";
    // The inputs are a small text, one with a single token longer than a piece, and 2000 nested
    // arrays, whose 4,000 bytes grow to about 8 million through indentation alone.
    for (const std::string& text : {std::string(R"({"a":[1,{"b":null}],"c":"d"})"), "[" + longString + ",[[1]]]",
                                    std::string(2000, '[') + std::string(2000, ']')}) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string all;
        size_t pieces = 0;
        // Each piece is copied during the call, so the test does not depend on how long the view
        // stays good. Returning {} reports success.
        auto r = json::reindentTo(text, "\n", [&](std::string_view piece) -> json::Result<void> {
            all += piece;
            ++pieces;
            return {};
        });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(all, *json::reindent(text) + "\n");
        // If a piece holds at most one chunk plus the longest token, at least this many are
        // needed. For the small text the division gives 0, so a single piece is enough there.
        EXPECT_GE(pieces, all.size() / (json::kReindentChunkBytes + longString.size()));
    }
    // The callback accepts whatever it is given, so the error can come only from the text, and it
    // has to reach the caller.
    auto bad = json::reindentTo("[1,", "", [](std::string_view) -> json::Result<void> { return {}; });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "unexpected end of JSON input");
}

TEST(JsonRaw, CompactDropsWhiteSpaceAndOptionallyEscapes) {
    struct Case {
        std::string_view in;
        bool html;
        std::optional<std::string_view> want;
    };
    // Space goes between tokens but stays inside strings. With html set, U+2028 and U+2029 are
    // escaped along with <, > and &; without it they stay as they are, unlike in appendQuoted().
    // Existing escapes and invalid bytes are copied in both settings, and U+202A, close to the two
    // separators, is left alone.
    const Case cases[] = {
        {" { \"a\" : [ 1 , 2.0 ] ,\n\"b\" : \" x y \" } ", false, R"({"a":[1,2.0],"b":" x y "})"},
        {"[\"<&>\"]", false, R"(["<&>"])"},
        {"[\"<&>\"]", true, R"(["\u003c\u0026\u003e"])"},
        {"\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA\"", true, "\"\\u2028\\u2029\xE2\x80\xAA\""},
        {"\"\xE2\x80\xA8\"", false, "\"\xE2\x80\xA8\""},
        {"\"\\u003c\xFF\"", true, "\"\\u003c\xFF\""},
        {"[1", false, std::nullopt},
        {"{} []", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = json::compact(c.in, c.html);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(JsonRaw, ErrorsMatchTheReader) {
    // These are faults of grammar. A number such as 1e400 has no place here, because parse()
    // refuses it and the raw functions accept it.
    const std::string_view bad[] = {"", "[1,", "{\"a\":1,}", "[1 2]", "tRue", "\"\\q\"", "-", "1 1", "{\"a\" 1}", "[\"\x01\"]"};
    for (auto text : bad) {
        SCOPED_TRACE(text);
        auto p = json::parse(text);
        auto r = json::reindent(text);
        auto c = json::compact(text, false);
        ASSERT_FALSE(p);
        ASSERT_FALSE(r);
        ASSERT_FALSE(c);
        // The reader's message is the measure for both raw functions, so a change of wording in
        // one of them shows up here.
        EXPECT_EQ(r.error().message(), p.error().message());
        EXPECT_EQ(c.error().message(), p.error().message());
    }
}

}  // namespace
