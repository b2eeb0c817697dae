#include "client/name_filter.h"

#include "base/text.h"

namespace client {

using platform::fail;
using platform::quote;
using platform::trimSpace;

namespace {

// The index after the character that starts at `i`: one byte, plus the UTF-8
// continuation bytes that follow it.
size_t nextChar(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

bool hasControl(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F, the C1 controls, are \xC2\x80..\xC2\x9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
    // One backtracking point: the last `*` seen and where its run began. A later
    // `*` supersedes an earlier one, which keeps the work at O(|pattern| * |name|).
    size_t p = 0, n = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n = nextChar(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            starN = nextChar(name, starN);
            n = starN;
            p = starP;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Result<NameFilter> NameFilter::parse(std::string_view text) {
    NameFilter filter;
    if (trimSpace(text).empty()) return filter;
    for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        std::string_view item = trimSpace(text.substr(start, comma - start));
        if (item.empty()) return fail("empty pattern between commas");
        bool exclude = item.front() == '!';
        if (exclude) {
            item = trimSpace(item.substr(1));
            if (item.empty()) return fail("lone \"!\" without a pattern");
        }
        if (hasControl(item)) return fail("control character in pattern " + quote(item));
        (exclude ? filter.exclude_ : filter.include_).emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return filter;
}

bool NameFilter::allows(std::string_view name) const {
    return allowsIf([&](const ToolPattern& p) { return p.glob() ? globMatch(p.text(), name) : p.text() == name; });
}

}  // namespace client
