#include "client/spend_policy.h"

#include <charconv>

#include "base/text.h"
#include "client/name_filter.h"

namespace client {

using platform::fail;
using platform::quote;
using platform::Result;
using platform::trimSpace;

namespace {

bool hasControl(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F, the C1 controls, are \xC2\x80..\xC2\x9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// A tool name in the one spelling every accepted spelling comes down to, as
// resolveEndpoint reads names: lower case, without "kavrel_", "_" as "-",
// without a leading "/api/".
std::string canonicalName(std::string_view name) {
    std::string s = platform::toLower(trimSpace(name));
    if (s.starts_with("kavrel_")) s.erase(0, 7);
    for (char& c : s)
        if (c == '_') c = '-';
    if (s.starts_with("/api/")) s.erase(0, 5);
    return s;
}

std::optional<int64_t> amount(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string shortToolName(const CatalogEndpoint& ep) {
    std::string_view s = ep.Path;
    if (s.starts_with("/api/")) s.remove_prefix(5);
    return std::string(s);
}

Result<ToolBudgets> ToolBudgets::parse(std::string_view text) {
    ToolBudgets out;
    if (trimSpace(text).empty()) return out;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::string_view entry = trimSpace(text.substr(start, comma - start));
        if (entry.empty()) return fail("empty entry between commas");
        const size_t eq = entry.rfind('=');
        if (eq == std::string_view::npos || trimSpace(entry.substr(eq + 1)).empty())
            return fail("entry " + quote(entry) + " has no amount");
        const std::string_view pattern = trimSpace(entry.substr(0, eq));
        if (pattern.empty()) return fail("entry " + quote(entry) + " has no pattern");
        if (hasControl(pattern)) return fail("control character in pattern " + quote(pattern));
        const auto sats = amount(trimSpace(entry.substr(eq + 1)));
        if (!sats) return fail("amount of " + quote(pattern) + " must be a non-negative integer");
        Entry e;
        e.glob = pattern.find_first_of("*?") != std::string_view::npos;
        e.pattern = e.glob ? std::string(pattern) : canonicalName(pattern);
        e.sats = *sats;
        for (const Entry& seen : out.entries_)
            if (seen.glob == e.glob && seen.pattern == e.pattern) return fail("duplicate pattern " + quote(pattern));
        out.entries_.push_back(std::move(e));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<int64_t> ToolBudgets::capFor(const CatalogEndpoint& ep) const {
    const std::string shortName = shortToolName(ep);
    const std::string mcpName = toolName(ep);
    const std::string canonical = canonicalName(shortName);
    for (const Entry& e : entries_) {
        const bool match = e.glob ? globMatch(e.pattern, shortName) || globMatch(e.pattern, mcpName)
                                  : e.pattern == canonical;
        if (match) return e.sats;
    }
    return std::nullopt;
}

std::string approvalMessage(const ApprovalQuestion& q) {
    std::string m = "Pay " + std::to_string(q.priceSats) + " sats for " + q.tool;
    if (!q.toolName.empty() && q.toolName != q.tool) m += " (" + q.toolName + ")";
    m += "? Spent today: " + std::to_string(q.spentTodaySats) +
         " sats; daily budget left before this call: " + std::to_string(q.budgetLeftSats) + " sats";
    if (q.toolBudgetLeftSats)
        m += "; left of this tool's daily cap: " + std::to_string(*q.toolBudgetLeftSats) + " sats";
    return m + ".";
}

}  // namespace client
