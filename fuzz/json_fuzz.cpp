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
// - copies compare equal, and nothing crashes however deep the nesting.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
