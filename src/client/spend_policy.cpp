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

// Two plain patterns that come down to this are one: the spellings names have
// always had, also with "/api/" left out.
std::string duplicateKey(const ToolPattern& p) {
    if (p.glob()) return "glob:" + p.text();
    std::string_view key = p.key();
    if (key.starts_with("/api/")) key.remove_prefix(5);
    return "name:" + std::string(key);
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

// Splits "pattern=amount, ..." and hands each entry to `add` (which may refuse
// it, a duplicate say), with the errors ToolBudgets::parse lists.
template <class Add>
Result<void> parseEntries(std::string_view text, const Add& add) {
    if (trimSpace(text).empty()) return {};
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
        if (auto ok = add(pattern, *sats); !ok) return ok;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

Result<ToolBudgets> ToolBudgets::parse(std::string_view text) {
    ToolBudgets out;
    auto parsed = parseEntries(text, [&](std::string_view pattern, int64_t sats) -> Result<void> {
        Entry e{ToolPattern(pattern), sats};
        for (const Entry& seen : out.entries_)
            if (duplicateKey(seen.pattern) == duplicateKey(e.pattern)) return fail("duplicate pattern " + quote(pattern));
        out.entries_.push_back(std::move(e));
        return {};
    });
    if (!parsed) return fail(parsed.error());
    return out;
}

std::optional<int64_t> ToolBudgets::capFor(const ToolSpellings& tool) const {
    for (const Entry& e : entries_)
        if (tool.matches(e.pattern)) return e.sats;
    return std::nullopt;
}

Result<ClientBudgets> ClientBudgets::parse(std::string_view text) {
    ClientBudgets out;
    std::vector<Entry> entries;
    auto parsed = parseEntries(text, [&](std::string_view pattern, int64_t sats) -> Result<void> {
        for (const Entry& seen : entries)
            if (seen.pattern == pattern) return fail("duplicate pattern " + quote(pattern));
        entries.push_back(Entry{std::string(pattern), pattern.find_first_of("*?") != std::string_view::npos, sats});
        return {};
    });
    if (!parsed) return fail(parsed.error());
    if (!entries.empty()) out.lists_.push_back(std::move(entries));
    return out;
}

ClientBudgets ClientBudgets::stricter(const ClientBudgets& a, const ClientBudgets& b) {
    ClientBudgets out = a;
    out.lists_.insert(out.lists_.end(), b.lists_.begin(), b.lists_.end());
    return out;
}

std::optional<int64_t> ClientBudgets::budgetFor(std::string_view identity) const {
    if (identity.empty()) return std::nullopt;
    std::optional<int64_t> least;
    for (const std::vector<Entry>& list : lists_) {
        for (const Entry& e : list) {
            if (e.glob ? globMatch(e.pattern, identity) : e.pattern == identity) {
                if (!least || e.sats < *least) least = e.sats;
                break;
            }
        }
    }
    return least;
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
