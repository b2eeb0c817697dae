// The JSON module checked against an independent implementation (nlohmann-json)
// on many generated documents, damaged documents and a large real document.
#include "json/json.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace {

using json::Value;

// A reference value converted into ours; numbers become doubles as ours are.
template <class J>
Value fromReference(const J& j) {
    // The type tag picks the conversion, and arrays and objects recurse once per nesting level.
    // Repeated keys are already settled at this point, because the reference keeps the last value
    // of a repeated key while it parses.
    switch (j.type()) {
        case nlohmann::json::value_t::null: return Value();
        case nlohmann::json::value_t::boolean: return Value(j.template get<bool>());
        case nlohmann::json::value_t::number_integer:
            // Integers beyond 2^53 are rounded by this cast: 9007199254740993 becomes
            // 9007199254740992, the same double our parser gives for that text.
            return Value(static_cast<double>(j.template get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return Value(static_cast<double>(j.template get<uint64_t>()));
        case nlohmann::json::value_t::number_float: return Value(j.template get<double>());
        case nlohmann::json::value_t::string: return Value(j.template get<std::string>());
        case nlohmann::json::value_t::array: {
            json::Array a;
            for (const auto& e : j) a.push_back(fromReference(e));
            return Value(std::move(a));
        }
        case nlohmann::json::value_t::object: {
            json::Object o;
            uint32_t order = 0;
            // The reference's object is a sorted map, so members arrive in key order without
            // repeats and are numbered 0, 1, 2 as they come. finish() is called once the last
            // member is in.
            for (auto it = j.begin(); it != j.end(); ++it)
                o.membersForBuild().push_back(json::Member{it.key(), fromReference(it.value()), order++});
            o.finish();
            return Value(std::move(o));
        }
        // Binary and discarded values would land here; the reference's text parser, called with
        // its default settings, returns neither.
        default: return Value();
    }
}

// Random JSON text. `canonical` documents are compact, hold only integers,
// plain strings and unique keys, so that every correct formatter must produce
// exactly the same bytes for them.
class DocGen {
public:
    // The seed starts the random sequence once, and later doc() calls run on from there, so a test
    // sees the same documents in the same order each time one build is run.
    DocGen(uint64_t seed, bool canonical, bool asciiOnly = false)
        : rng_(seed), canonical_(canonical), ascii_(asciiOnly) {}

    // Clears the buffer and draws a new document from wherever the random sequence stands. The
    // writing helpers below append to out_, so the order of their calls is the order of the text.
    std::string doc() {
        out_.clear();
        ws();
        value(0);
        ws();
        return out_;
    }

private:
    // Gives 0 to n - 1, both included. n must be at least 1, since 0 - 1 wraps round to the
    // largest size_t. How the distribution uses the random bits is left to the standard library,
    // so another library may build other documents from the same seed.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    // pick(100) gives 0 to 99, so chance(30) holds for the 30 results 0 to 29.
    bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }

    void ws() {
        // Canonical documents leave here without drawing a number and so have no space between
        // tokens; the others get some at about three calls in ten.
        if (canonical_ || !chance(30)) return;
        static const char kWs[] = " \t\r\n";
        // Adds one to three characters. pick(4) stays clear of the NUL that ends kWs.
        for (size_t n = 1 + pick(3); n > 0; --n) out_ += kWs[pick(4)];
    }

    void value(int depth) {
        // Kinds 4 to 6 are containers. From depth 6 on, the draw covers 0 to 3, which are scalars,
        // so at most six containers nest and the recursion ends. Above that depth numbers and
        // arrays hold two of the seven kinds each.
        size_t kind = pick(depth >= 6 ? 4 : 7);
        switch (kind) {
            // The second draw happens when the first fails, which gives true half of the time and
            // false and null a quarter each.
            case 0: out_ += chance(50) ? "true" : chance(50) ? "false" : "null"; break;
            case 1:
            case 2: number(); break;
            case 3: string(); break;
            case 4:
            case 5: {
                out_ += '[';
                size_t n = pick(5);
                for (size_t i = 0; i < n; ++i) {
                    if (i > 0) out_ += ',';
                    ws();
                    value(depth + 1);
                    ws();
                }
                // An empty array has no element to put space around, so this call is what produces
                // forms such as "[ ]".
                if (n == 0) ws();
                out_ += ']';
                break;
            }
            default: {
                out_ += '{';
                size_t n = pick(6);
                std::set<std::string> keys;
                for (size_t i = 0; i < n; ++i) {
                    if (i > 0) out_ += ',';
                    ws();
                    // Marks where the key's text starts, so that the key just written can be
                    // compared, quotes included, or cut off and replaced.
                    size_t mark = out_.size();
                    string();
                    // Canonical documents have unique keys; others repeat some on purpose.
                    if (canonical_ && !keys.insert(out_.substr(mark)).second) {
                        // The repeated key is cut off and rebuilt from the number of keys seen and
                        // the member index: a repeat at index 2 after two different keys becomes
                        // "k2_2".
                        out_.resize(mark);
                        out_ += "\"k" + std::to_string(keys.size()) + "_" + std::to_string(i) + "\"";
                        keys.insert(out_.substr(mark));
                    } else if (!canonical_ && i > 0 && chance(10)) {
                        // Two members that both draw this fixed key make a repeat. Random keys may
                        // be empty or one character long, so they can repeat by themselves too.
                        out_.resize(mark);
                        out_ += "\"dup\"";
                    }
                    ws();
                    out_ += ':';
                    ws();
                    value(depth + 1);
                    ws();
                }
                if (n == 0) ws();
                out_ += '}';
            }
        }
    }

    void number() {
        if (canonical_) {
            // Within 2^53, where a double holds every integer exactly.
            int64_t v = static_cast<int64_t>(rng_() % 18'000'000'000'000'000ULL) - 9'000'000'000'000'000LL;
            // The remainder keeps the sign, so -1234567 becomes -567 and the result lies between
            // -999 and 999. It can be 0, which is why the zero check comes after it.
            if (chance(50)) v %= 1000;
            if (v == 0) v = 7;  // "-0" is not canonical
            out_ += std::to_string(v);
            return;
        }
        if (chance(10)) {
            // Texts at the borders of the number forms: negative zero, the int64 limits and one
            // past the upper one, the largest finite double, the smallest subnormal and a value
            // that underflows to zero. None of them overflows, since the test on generated
            // documents expects each one to parse.
            static const char* kEdge[] = {"0", "-0", "-0.0", "1e21", "1e-7", "0.000001", "5e-324", "1.7976931348623157e308",
                                          "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                          "18446744073709551616", "123456789012345678901234567890", "1e-400",
                                          "2.2250738585072014e-308", "4.9406564584124654e-324", "0.1", "1E+2"};
            out_ += kEdge[pick(std::size(kEdge))];
            return;
        }
        if (chance(20)) out_ += '-';
        size_t intDigits = 1 + pick(chance(20) ? 25 : 6);
        // JSON allows no leading zero before further digits, so the first digit is 1 to 9. Forms
        // such as 0.1 therefore come from the table above.
        out_ += static_cast<char>('1' + pick(9));
        for (size_t i = 1; i < intDigits; ++i) out_ += static_cast<char>('0' + pick(10));
        if (chance(40)) {
            out_ += '.';
            for (size_t i = 1 + pick(8); i > 0; --i) out_ += static_cast<char>('0' + pick(10));
        }
        if (chance(25)) {
            out_ += chance(50) ? 'e' : 'E';
            if (chance(60)) out_ += chance(50) ? '+' : '-';
            // The exponent is at most 249. With at most 25 integer digits the value stays below
            // 1e274, inside the double range of about 1.8e308, so these numbers cannot overflow.
            out_ += std::to_string(pick(250));
        }
    }

    // Appends code point r as one to four UTF-8 bytes, six bits in each trailing byte and the rest
    // in the lead byte: 0x20AC becomes E2 82 AC, and 0x1F600 becomes F0 9F 98 80. Surrogates are
    // not filtered out, so the caller must not pass one; randomRune() has none.
    void utf8(uint32_t r) {
        if (r < 0x80) {
            out_ += static_cast<char>(r);
        } else if (r < 0x800) {
            out_ += static_cast<char>(0xC0 | (r >> 6));
            out_ += static_cast<char>(0x80 | (r & 0x3F));
        } else if (r < 0x10000) {
            out_ += static_cast<char>(0xE0 | (r >> 12));
            out_ += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
            out_ += static_cast<char>(0x80 | (r & 0x3F));
        } else {
            out_ += static_cast<char>(0xF0 | (r >> 18));
            out_ += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
            out_ += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
            out_ += static_cast<char>(0x80 | (r & 0x3F));
        }
    }

    uint32_t randomRune() {
        // Among these are the borders between UTF-8 lengths (0x7FF, 0x800, 0xFFFF), the highest
        // code point and the two line separators, which our writer escapes.
        static const uint32_t kRunes[] = {0xE9, 0x3B1, 0x20AC, 0x2028, 0x2029, 0xFFFD, 0x4E2D, 0x1F600, 0x10FFFF, 0x7FF, 0x800, 0xFFFF};
        return kRunes[pick(std::size(kRunes))];
    }

    // Writes a quoted string of 0 to 9 pieces, or of 0 to 39 in one draw out of ten. A piece is
    // one character or one whole escape. value() uses it for keys and for string values alike.
    void string() {
        out_ += '"';
        size_t n = pick(chance(10) ? 40 : 10);
        for (size_t i = 0; i < n; ++i) {
            size_t k = pick(10);
            if (canonical_) {
                if (k < 7 || ascii_) {
                    char c = static_cast<char>(0x20 + pick(95));
                    // A quote or backslash would need an escape; replacing both keeps the text of
                    // a canonical string equal to its encoded form.
                    if (c == '"' || c == '\\') c = '_';
                    out_ += c;
                } else {
                    uint32_t r = randomRune();
                    // Our writer escapes U+2028 and U+2029 even without HTML escaping, while the
                    // reference's dump writes them as they are. Swapping them keeps the byte
                    // comparison meaningful.
                    utf8(r == 0x2028 || r == 0x2029 ? 0xE9 : r);
                }
                continue;
            }
            if (k < 5) {
                char c = static_cast<char>(0x20 + pick(95));
                if (c == '"' || c == '\\') c = '<';
                out_ += c;
            } else if (k < 7) {
                // Surrogate escapes come as complete pairs, because the reference refuses a lone
                // one. The last two entries are plain characters that HTML escaping changes.
                static const char* kEsc[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000",
                                             "\\u001f", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "&", ">"};
                out_ += kEsc[pick(std::size(kEsc))];
            } else if (!ascii_) {
                utf8(randomRune());
            } else {
                // ASCII-only documents still reach the line separator, through its escape.
                out_ += "\\u2028";
            }
        }
        out_ += '"';
    }

    std::mt19937_64 rng_;
    bool canonical_;
    bool ascii_;
    std::string out_;
};

// A parsed document against the Value parse() gives for the same text: the
// same kinds, spans, keys and values everywhere, exact and case-blind lookups
// included, and the same text when written.
void expectSameTree(const json::Node& root, const Value& want) {
    // A work list takes the place of recursion, so nesting costs heap and not call stack. A failed
    // ASSERT leaves this function alone; the calling test goes on.
    std::vector<std::pair<const json::Node*, const Value*>> work{{&root, &want}};
    while (!work.empty()) {
        // The pair is copied out before pop_back() destroys the original.
        auto [n, v] = work.back();
        work.pop_back();
        // This check has to come first: the branches below go by the kind of n and then use v as
        // that kind.
        ASSERT_EQ(n->kind(), v->kind());
        ASSERT_EQ(n->begin(), v->begin());
        ASSERT_EQ(n->end(), v->end());
        if (n->isArray()) {
            ASSERT_EQ(n->asArray().size(), v->asArray().size());
            for (size_t i = 0; i < v->asArray().size(); ++i) work.emplace_back(&n->asArray()[i], &v->asArray()[i]);
        } else if (n->isObject()) {
            const json::Fields fields = n->asObject();
            // Both objects are walked side by side and the iterator is not tested against its end,
            // so the sizes must agree first. The walk also requires the same key order on both
            // sides.
            ASSERT_EQ(fields.size(), v->asObject().size());
            auto it = v->asObject().begin();
            for (const json::Field& f : fields) {
                ASSERT_EQ(f.key(), it->key);
                // The address is compared, not the value: the lookup must return this very field,
                // which a leftover repeated key would break.
                EXPECT_EQ(fields.find(f.key()), &f.value);
                // Several keys may fold to the same upper-case text, so the match need not be f
                // itself. The two lookups are compared with each other, and equal start offsets
                // mean that they chose the same member.
                const std::string upper = platform::toUpper(f.key());
                const Value* byCase = v->asObject().findField(upper);
                const json::Node* found = fields.findField(upper);
                ASSERT_EQ(found != nullptr, byCase != nullptr);
                if (found != nullptr) {
                    EXPECT_EQ(found->begin(), byCase->begin());
                }
                work.emplace_back(&f.value, &it->value);
                ++it;
            }
        } else {
            EXPECT_TRUE(n->toValue() == *v);
        }
    }
    // The two flags are indent and escapeHTML, so this covers the plainest form and the one with
    // both features on.
    for (json::WriteOptions opts : {json::WriteOptions{false, false}, json::WriteOptions{true, true}}) {
        json::Writer w(opts);
        w.value(root);
        EXPECT_EQ(w.take(), json::encode(want, opts));
    }
}

// Equality of large texts, reported as the first difference (a full diff of
// megabytes would be useless and slow).
::testing::AssertionResult sameText(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    // The excerpt starts 60 bytes before the difference, or at 0 near the start: a difference at
    // 1000 shows bytes 940 to 1059 of both texts. from is at most i, which is within both sizes,
    // so substr() does not throw.
    size_t from = i < 60 ? 0 : i - 60;
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at "
                                         << i << ":\n<<" << a.substr(from, 120) << ">>\n<<" << b.substr(from, 120) << ">>";
}

std::string testdataPath(const char* name) {
    namespace fs = std::filesystem;
    // The first directory that has the file wins. If neither has it, the empty result is for the
    // caller to check.
    for (fs::path dir : {fs::path(KAVREL_TESTDATA_DIR), fs::path(KAVREL_SOURCE_DIR) / "tests" / "testdata"}) {
        if (fs::exists(dir / name)) return (dir / name).string();
    }
    return {};
}

std::string readFile(const std::string& path) {
    // Binary mode keeps line ends as stored, so offsets match the file's bytes. A file that cannot
    // be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(JsonOracle, ParseAgreesWithReferenceOnGeneratedDocuments) {
    DocGen gen(20240601, false);
    for (int i = 0; i < 3000; ++i) {
        std::string text = gen.doc();
        SCOPED_TRACE(text);
        auto ours = json::parse(text);
        ASSERT_TRUE(ours) << ours.error().message();
        auto ref = nlohmann::json::parse(text);
        EXPECT_TRUE(*ours == fromReference(ref));
        EXPECT_TRUE(json::valid(text));
        auto doc = json::Document::parse(text);
        ASSERT_TRUE(doc);
        expectSameTree(doc->root(), *ours);

        // Our own output reads back to the same value, in every form.
        for (json::WriteOptions opts : {json::WriteOptions{false, false}, json::WriteOptions{false, true},
                                        json::WriteOptions{true, false}, json::WriteOptions{true, true}}) {
            std::string enc = json::encode(*ours, opts);
            auto back = json::parse(enc);
            ASSERT_TRUE(back) << enc;
            EXPECT_TRUE(*back == *ours) << enc;
            // The reference reads our output as well, so a mistake shared by our writer and our
            // reader would still show.
            EXPECT_TRUE(fromReference(nlohmann::json::parse(enc)) == *ours) << enc;
        }
        // Raw formatting keeps the value.
        auto ind = json::reindent(text);
        auto cmp = json::compact(text, true);
        ASSERT_TRUE(ind);
        ASSERT_TRUE(cmp);
        EXPECT_TRUE(*json::parse(*ind) == *ours);
        EXPECT_TRUE(*json::parse(*cmp) == *ours);
        // Indenting may change only the space between tokens. Compacting the indented text must
        // therefore give the same bytes as compacting the source, and indenting the compacted text
        // the same as indenting the source.
        EXPECT_EQ(*json::compact(*ind, true), *cmp);
        EXPECT_EQ(*json::compact(*ind, false), *json::compact(text, false));
        EXPECT_EQ(*json::reindent(*json::compact(text, false)), *ind);
    }
}

TEST(JsonOracle, ValidityAgreesWithReferenceOnDamagedDocuments) {
    // Damage inside a multi-byte character would make invalid UTF-8, which the reference rejects
    // and our parser replaces with U+FFFD. ASCII text keeps that difference out of the comparison.
    DocGen gen(77, false, /*asciiOnly=*/true);
    // Damage has its own generator, so changing how it is drawn leaves the generated documents as
    // they are.
    std::mt19937_64 rng(99);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Structural characters, digits and the letters of the literals, which often give text that is
    // nearly valid. The x after \x01 is not a hex digit and so ends the escape; the draws below
    // leave out the final NUL.
    static const char kBytes[] = "{}[],:\"\\ \t\n0123456789.eE+-truefalsnu\x01x";
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string text = gen.doc();
        // Does one to three edits. It stops once the text is empty, because pick(0) has no valid
        // range.
        for (size_t m = 1 + pick(3); m > 0 && !text.empty(); --m) {
            size_t at = pick(text.size());
            switch (pick(4)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, kBytes[pick(sizeof kBytes - 1)]); break;
                case 2: text[at] = kBytes[pick(sizeof kBytes - 1)]; break;
                default: text.resize(at); break;
            }
        }
        SCOPED_TRACE(text);
        bool refOk = true;
        std::string refErr;
        try {
            auto ref = nlohmann::json::parse(text);
            refOk = !ref.is_discarded();
        } catch (const nlohmann::json::exception& e) {
            refOk = false;
            refErr = e.what();
        }
        // The reference refuses lone surrogate escapes and numbers beyond the
        // double range for its own reasons; those are checked by our tables.
        if (refErr.find("surrogate") != std::string::npos || refErr.find("overflow") != std::string::npos) continue;
        auto ours = json::parse(text);
        EXPECT_EQ(ours.has_value(), refOk) << (ours ? "" : ours.error().message());
        auto doc = json::Document::parse(text);
        EXPECT_EQ(doc.has_value(), ours.has_value());
        if (!doc && !ours) {
            EXPECT_EQ(doc.error().message(), ours.error().message());
        }
        EXPECT_EQ(json::valid(text), refOk);
        EXPECT_EQ(json::reindent(text).has_value(), refOk);
        EXPECT_EQ(json::compact(text, false).has_value(), refOk);
        (refOk ? accepted : rejected)++;
    }
    // The damage must leave a fair share of both outcomes to mean anything.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(rejected, 1500);
}

TEST(JsonOracle, FormattingMatchesReferenceByteForByte) {
    DocGen gen(4242, true);
    for (int i = 0; i < 2000; ++i) {
        std::string text = gen.doc();
        SCOPED_TRACE(text);
        // Raw re-indentation keeps the source order: like an order-keeping dump.
        auto ind = json::reindent(text);
        ASSERT_TRUE(ind) << ind.error().message();
        EXPECT_EQ(*ind, nlohmann::ordered_json::parse(text).dump(2));
        // Canonical text is already compact, so undoing the indentation must give back the source
        // itself.
        EXPECT_EQ(*json::compact(*ind, false), text);
        // Generic values are written with sorted keys: like a sorted-map dump.
        auto v = json::parse(text);
        ASSERT_TRUE(v);
        auto ref = nlohmann::json::parse(text);
        // Both sides sort keys by unsigned bytes. Ours writes numbers from doubles and the
        // reference from integers, which look alike because canonical integers are exact and far
        // below 1e21, where our exponent form begins.
        EXPECT_EQ(json::encode(*v, {.indent = true}), ref.dump(2));
        EXPECT_EQ(json::encode(*v, {}), ref.dump());
    }
}

TEST(JsonOracle, LargeRealDocument) {
    std::string path = testdataPath("openai-openapi.json");
    ASSERT_FALSE(path.empty()) << "openai-openapi.json not found";
    std::string text = readFile(path);
    ASSERT_GT(text.size(), 1'000'000u);

    auto ours = json::parse(text);
    ASSERT_TRUE(ours) << ours.error().message();
    auto ref = nlohmann::json::parse(text);
    EXPECT_TRUE(*ours == fromReference(ref));
    EXPECT_TRUE(json::valid(text));
    // The root's span must leave out trailing space: for "{}\n" the last other character is at 1,
    // so the expected text is the first 2 bytes. The check also relies on the file starting
    // directly with its value.
    EXPECT_EQ(json::raw(text, *ours), std::string_view(text).substr(0, text.find_last_not_of(" \n") + 1));

    // Raw formatting keeps every token's bytes; in the reference's own number
    // forms both raw functions must then equal its order-keeping dumps.
    auto ind = json::reindent(text);
    auto cmp = json::compact(text, false);
    ASSERT_TRUE(ind);
    ASSERT_TRUE(cmp);
    EXPECT_TRUE(sameText(*json::reindent(*cmp), *ind));
    EXPECT_TRUE(sameText(*json::compact(*ind, false), *cmp));
    EXPECT_TRUE(*json::parse(*ind) == *ours);
    // The reference rewrites numbers, so 1.50E+3 would not come back as written. Its own dumps
    // serve as input here, so both sides start from the same number texts.
    std::string refCompact = nlohmann::ordered_json::parse(text).dump();
    std::string refIndented = nlohmann::ordered_json::parse(text).dump(2);
    EXPECT_TRUE(sameText(*json::reindent(refCompact), refIndented));
    EXPECT_TRUE(sameText(*json::compact(refIndented, false), refCompact));
    EXPECT_TRUE(*json::parse(json::encode(*ours, {.indent = false, .escapeHTML = true})) == *ours);

    auto doc = json::Document::parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    expectSameTree(doc->root(), *ours);

    // Every member's span holds exactly its value's text.
    const Value& paths = *ours->asObject().find("paths");
    // raw() cuts the value's bytes out of text by its recorded span. Parsing that piece alone
    // gives other offsets, but equality ignores spans.
    for (const auto& m : paths.asObject()) {
        auto again = json::parse(json::raw(text, m.value));
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again == m.value);
    }
}

// Numbers are read as std::from_chars reads them, to the bit: generated around
// the limits of exact reading (mantissas near 2^53 and of 19 digits or more,
// exponents near +-22 and far beyond, fractions that shift the exponent).
TEST(JsonOracle, NumbersReadAsTheCorrectlyRoundedDouble) {
    std::mt19937_64 rng(53);
    // A plain remainder of mt19937_64 output is fixed by the standard, unlike
    // uniform_int_distribution, so these draws are the same with each standard library.
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto digits = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + pick(10));
        return s;
    };
    static const char* kMantissas[] = {"9007199254740992", "9007199254740993", "9007199254740991",
                                       "18446744073709551615", "18446744073709551616", "9999999999999999999",
                                       "1000000000000000000", "4503599627370497", "0"};
    for (int i = 0; i < 200'000; ++i) {
        std::string text = pick(3) == 0 ? "-" : "";
        std::string mantissa = pick(4) == 0 ? kMantissas[pick(std::size(kMantissas))] : digits(1 + pick(21));
        while (mantissa.size() > 1 && mantissa[0] == '0') mantissa.erase(0, 1);
        // For "125" the draw is 0 to 4. Results 0 and 4 leave 125, 1 gives 1.25, 2 gives 12.5, and
        // 3 puts the digits behind "0." and up to three zeros, as in 0.00125. Leading zeros are
        // already gone, so each form is valid JSON.
        const size_t point = pick(mantissa.size() + 2);
        if (point == 0 || point > mantissa.size()) {
            text += mantissa;
        } else if (point < mantissa.size()) {
            text += mantissa.substr(0, point) + "." + mantissa.substr(point);
        } else {
            text += "0." + std::string(pick(4), '0') + mantissa;
        }
        if (pick(2) == 0) {
            text += pick(2) == 0 ? "e" : "E";
            if (pick(2) == 0) text += pick(2) == 0 ? "+" : "-";
            // A quarter of the exponents range up to 399, far enough to overflow or underflow; the
            // others lie between 15 and 29, around 22.
            const size_t exp = pick(4) == 0 ? pick(400) : 15 + pick(15);
            // Unlike the integer part, an exponent may have leading zeros, so "e0022" is valid.
            text += (pick(8) == 0 ? "00" : "") + std::to_string(exp);
        }
        SCOPED_TRACE(text);
        double want = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
        ASSERT_EQ(r.ptr, text.data() + text.size());
        auto doc = json::Document::parse(text);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars reports too large and too small with the same code and leaves want alone.
            // strtod tells them apart, since it returns infinity on overflow.
            if (std::isinf(std::strtod(text.c_str(), nullptr))) {
                ASSERT_FALSE(doc);  // beyond the double range
                continue;
            }
            want = text[0] == '-' ? -0.0 : 0.0;  // too small: zero
        }
        ASSERT_TRUE(doc) << doc.error().message();
        const json::Number n = doc->root().asNumber();
        // Bits are compared because == would take -0.0 and 0.0 for equal.
        ASSERT_EQ(std::bit_cast<uint64_t>(n.value), std::bit_cast<uint64_t>(want));
        int64_t integer = 0;
        // Reading "12.5" into an integer succeeds with 12 and stops at the point, so success alone
        // does not prove an integer text. Past the int64 range the read fails, and isInteger must
        // then be false.
        const bool plain = text.find_first_of(".eE") == std::string::npos;
        const auto ri = std::from_chars(text.data(), text.data() + text.size(), integer);
        ASSERT_EQ(n.isInteger, plain && ri.ec == std::errc());
        if (n.isInteger) {
            ASSERT_EQ(n.integer, integer);
        }
    }
}

TEST(JsonOracle, DoublesAreShortestAndRoundTrip) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 50000; ++i) {
        uint64_t bits = rng();
        double d;
        // Random bit patterns spread over the whole exponent range, subnormals included.
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        // Every fourth value is a whole number from 0 to 99999 scaled by 2^-60 to 2^19, as random
        // bits seldom give such moderate sizes with few significant bits.
        if (i % 4 == 0) d = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 80) - 60);
        std::string ours;
        json::appendDouble(ours, d);
        double back = 0;
        auto r = std::from_chars(ours.data(), ours.data() + ours.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << ours;
        ASSERT_EQ(back, d) << ours;
        ASSERT_EQ(std::signbit(back), std::signbit(d)) << ours;
        // Shortest: no fewer significant digits read back as the same double.
        int digits = 1;
        // Precision digits - 1 in %e prints that many significant digits. The first count that
        // reads back is the shortest: 0.1 stops at 1. Seventeen digits identify any double, so the
        // loop ends there without trying.
        for (; digits < 17; ++digits) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
            if (std::strtod(buf, nullptr) == d) break;
        }
        std::string mantissa = ours.substr(0, ours.find('e'));
        size_t sig = 0;
        bool leading = true;
        // Counts significant digits: sign, point and leading zeros are passed over, zeros after
        // the first other digit count. 0.00123 gives 3 and 100.5 gives 4.
        for (char c : mantissa) {
            if (c < '0' || c > '9') continue;
            if (leading && c == '0') continue;
            leading = false;
            ++sig;
        }
        // Trailing zeros of a plain integer are not significant digits.
        if (ours.find_first_of(".e") == std::string::npos) {
            std::string t = mantissa;
            while (!t.empty() && t.back() == '0') {
                t.pop_back();
                --sig;
            }
        }
        ASSERT_EQ(static_cast<int>(sig), d == 0 ? 0 : digits) << ours;
        double a = std::fabs(d);
        bool exponent = ours.find('e') != std::string::npos;
        // Plain notation covers 1e-6 up to but not including 1e21: 0.000001 is written out, while
        // 1e-7 and 1e+21 take an exponent.
        ASSERT_EQ(exponent, a != 0 && (a < 1e-6 || a >= 1e21)) << ours;
    }
}

}  // namespace
