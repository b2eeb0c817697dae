// Feeds arbitrary bytes to the JSON reader, the raw-text formatter and the
// writer, and checks the properties callers rely on:
// - valid(), reindent() and compact() agree on what is JSON, and parse() accepts
//   exactly that, less numbers outside the double range;
// - a refused text gets the same message from the reader and the formatter;
// - reindented and compacted text is valid, each form converts to the other,
//   and both parse to the same value as the input;
// - a parsed value written by the Writer (compact, indented, HTML-escaped) reads
//   back equal, in the same layout the raw formatter gives;
// - rawValue() inside open containers indents like the whole text would;
// - the source spans of a value's children hold text that parses to them;
// - the parsed document agrees with parse(): same acceptance and message, same
//   tree with the same spans, the same text when written;
// - each number holds the double std::from_chars reads from its text, and each
//   string what a plain byte-by-byte decoder makes of its text;
// - copies compare equal, and nothing crashes however deep the nesting.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.h"

namespace {

constexpr size_t kIndentedLimit = 4 << 20;

// The deepest bracket nesting outside strings, whether or not `text` is JSON.
size_t maxDepth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool outOfRange(const std::string& message) {
    return message.starts_with("number ") && message.ends_with(" is out of range");
}

// Writes `v` and checks that it reads back equal and matches the raw forms.
void checkWritten(const json::Value& v, bool withIndented) {
    const std::string plain = json::encode(v, {});
    const std::string html = json::encode(v, {.escapeHTML = true});
    for (const std::string* text : {&plain, &html}) {
        auto back = json::parse(*text);
        check(back.has_value() && *back == v);
    }
    auto escaped = json::compact(plain, true);
    check(escaped.has_value() && *escaped == html);
    if (!withIndented) return;
    const std::string indented = json::encode(v, {.indent = true});
    auto back = json::parse(indented);
    check(back.has_value() && *back == v);
    auto reindented = json::reindent(plain);
    check(reindented.has_value() && *reindented == indented);
    auto compacted = json::compact(indented, false);
    check(compacted.has_value() && *compacted == plain);
}

// The children of a container: their spans hold their own text.
void checkSpans(std::string_view text, const json::Value& v) {
    auto one = [&](const json::Value& child) {
        check(child.begin() <= child.end() && child.end() <= v.end() && child.begin() >= v.begin());
        auto back = json::parse(json::raw(text, child));
        check(back.has_value() && *back == child);
    };
    if (v.isArray()) {
        for (const json::Value& c : v.asArray()) one(c);
    } else if (v.isObject()) {
        for (const json::Member& m : v.asObject()) one(m.value);
    }
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = byte(0);
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n == 0 || byte(1) < lo || byte(1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    return n;
}

void appendRune(std::string& out, uint32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// The text of a valid string token (quotes included), decoded one byte at a
// time: invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD.
std::string decodeString(std::string_view token) {
    std::string out;
    const std::string_view s = token.substr(1, token.size() - 2);
    auto hex4 = [&](size_t at) {
        uint32_t r = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = s[at + k];
            r = r * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return r;
    };
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = sequenceLength(s, i);
            out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n);
            i += n == 0 ? 1 : n;
            continue;
        }
        if (c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const char e = s[i + 1];
        i += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t r = hex4(i);
                i += 4;
                if (r >= 0xD800 && r <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' &&
                    hex4(i + 2) >= 0xDC00 && hex4(i + 2) <= 0xDFFF) {
                    r = 0x10000 + ((r - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
                    i += 6;
                } else if (r >= 0xD800 && r <= 0xDFFF) {
                    r = 0xFFFD;
                }
                appendRune(out, r);
                break;
            }
            default: out += e;  // '"', '\\', '/'
        }
    }
    return out;
}

// Every number and string of the document against its own text.
void checkScalars(const json::Document& doc) {
    std::vector<const json::Node*> work{&doc.root()};
    while (!work.empty()) {
        const json::Node* n = work.back();
        work.pop_back();
        const std::string_view text = doc.raw(*n);
        if (n->isArray()) {
            for (const json::Node& e : n->asArray()) work.push_back(&e);
        } else if (n->isObject()) {
            for (const json::Field& f : n->asObject()) work.push_back(&f.value);
        } else if (n->isString()) {
            check(n->asString() == decodeString(text));
        } else if (n->isNumber()) {
            double want = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
            check(r.ptr == text.data() + text.size());
            if (r.ec == std::errc::result_out_of_range) want = text[0] == '-' ? -0.0 : 0.0;  // too small
            const json::Number got = n->asNumber();
            check(std::bit_cast<uint64_t>(got.value) == std::bit_cast<uint64_t>(want));
            int64_t integer = 0;
            const auto ri = std::from_chars(text.data(), text.data() + text.size(), integer);
            const bool plain = text.find_first_of(".eE") == std::string_view::npos;
            check(got.isInteger == (plain && ri.ec == std::errc() && ri.ptr == text.data() + text.size()));
            if (got.isInteger) check(got.integer == integer);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Indentation grows with the square of the depth: deep inputs get every
    // check but those of the indented forms.
    const bool small = size * maxDepth(text) <= kIndentedLimit;

    const bool ok = json::valid(text);
    auto compacted = json::compact(text, false);
    auto escaped = json::compact(text, true);
    check(compacted.has_value() == ok && escaped.has_value() == ok);
    json::Result<std::string> reindented = compacted;
    if (small) {
        reindented = json::reindent(text);
        check(reindented.has_value() == ok);
    }

    auto parsed = json::parse(text);
    if (parsed) check(ok);
    if (!ok) {
        check(!parsed.has_value());
        const std::string& message = compacted.error().message();
        check(escaped.error().message() == message && reindented.error().message() == message);
        if (!outOfRange(parsed.error().message())) check(parsed.error().message() == message);
    } else if (!parsed) {
        check(outOfRange(parsed.error().message()));
    }

    if (ok) {
        check(json::valid(*compacted) && json::valid(*escaped));
        auto twice = json::compact(*compacted, false);
        check(twice.has_value() && *twice == *compacted);
    }
    if (ok && small) {
        check(json::valid(*reindented));
        auto again = json::compact(*reindented, false);
        check(again.has_value() && *again == *compacted);
        auto back = json::reindent(*compacted);
        check(back.has_value() && *back == *reindented);

        // Inside two open containers the text is indented two levels deeper.
        json::Writer w({.indent = true});
        w.beginArray();
        w.beginObject();
        w.key("k");
        w.rawValue(text);
        w.endObject();
        w.endArray();
        check(w.ok());
        // The wrapped text may be two levels too deep for reindent() itself.
        if (auto whole = json::reindent("[{\"k\":" + std::string(text) + "}]")) check(w.str() == *whole);
    }

    auto doc = json::Document::parse(text);
    check(doc.has_value() == parsed.has_value());
    if (!doc) check(doc.error().message() == parsed.error().message());
    if (doc) {
        checkScalars(*doc);
        check(doc->root().toValue() == *parsed);
        check(doc->raw(doc->root()) == json::raw(text, *parsed));
        json::Writer w({.escapeHTML = true});
        w.value(doc->root());
        check(w.str() == json::encode(*parsed, {.escapeHTML = true}));
        const json::Node& root = doc->root();
        if (root.isObject()) {
            for (const json::Field& f : root.asObject()) {
                check(root.asObject().find(f.key()) == &f.value);
                check(doc->raw(f.value) == json::raw(text, *parsed->asObject().find(f.key())));
            }
        }
    }

    if (parsed) {
        for (const std::string* form : {&*compacted, &*escaped, &*reindented}) {
            auto same = json::parse(*form);
            check(same.has_value() && *same == *parsed);
        }
        checkWritten(*parsed, small);
        checkSpans(text, *parsed);
        const json::Value copy = *parsed;
        check(copy == *parsed);
    }
    return 0;
}
