#include "client/usage_report.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/text.h"
#include "base/utf8.h"

namespace client {

namespace {

std::string_view groupName(UsageGroup g) {
    switch (g) {
        case UsageGroup::Tool: return "tool";
        case UsageGroup::Day: return "day";
        case UsageGroup::Host: return "host";
        case UsageGroup::Client: return "client";
        case UsageGroup::None: break;
    }
    return "";
}

std::string groupKey(UsageGroup g, const JournaledCall& c) {
    switch (g) {
        case UsageGroup::Tool: return c.tool;
        case UsageGroup::Day: return c.time.substr(0, 10);
        case UsageGroup::Host: return c.host;
        case UsageGroup::Client: return c.client;
        case UsageGroup::None: break;
    }
    return "";
}

void writeTotals(json::Writer& w, const UsageTotals& t, const std::vector<UsageGroup>& by) {
    w.beginObject();
    for (size_t i = 0; i < t.keys.size() && i < by.size(); ++i) {
        w.key(groupName(by[i]));
        if (t.keys[i]) w.string(*t.keys[i]);
        else w.null();
    }
    const std::pair<std::string_view, int64_t> fields[] = {
        {"calls", t.calls},         {"succeeded", t.succeeded}, {"given_back", t.givenBack},
        {"uncertain", t.uncertain}, {"refused", t.refused},     {"spent_sats", t.spentSats},
    };
    for (const auto& [name, value] : fields) {
        w.key(name);
        w.integer(value);
    }
    w.endObject();
}

void csvField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// A text cell from the journal as a spreadsheet should show it: one that begins
// with "=", "+", "-", "@", a tab or a carriage return would be read as a formula
// (=HYPERLINK(...), say), so it gets a leading single quote, which spreadsheet
// programs take as "text" and do not show. Numbers the report writes itself are
// never text cells.
std::string textCell(std::string_view text) {
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return "'" + std::string(text);
    return std::string(text);
}

void csvLine(std::string& out, const std::vector<std::string>& fields) {
    bool first = true;
    for (const std::string& f : fields) {
        if (!first) out += ',';
        first = false;
        csvField(out, f);
    }
    out += '\n';
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

std::vector<std::string_view> splitCommas(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        parts.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) return parts;
        at = comma + 1;
    }
}

// Every UTC day from `since` to `until` (YYYY-MM-DD, both real dates), in order.
std::vector<std::string> daysBetween(std::string_view since, std::string_view until) {
    auto parse = [](std::string_view s) {
        auto num = [&](size_t at, size_t n) {
            int v = 0;
            for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
            return v;
        };
        return std::chrono::sys_days{std::chrono::year{num(0, 4)} / num(5, 2) / num(8, 2)};
    };
    std::vector<std::string> days;
    if (since.size() != 10 || until.size() != 10) return days;
    for (std::chrono::sys_days d = parse(since), last = parse(until); d <= last; d += std::chrono::days{1}) {
        const std::chrono::year_month_day ymd{d};
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        days.emplace_back(buf);
    }
    return days;
}

constexpr std::string_view kTotalsColumns[] = {"calls",     "succeeded", "given_back",
                                               "uncertain", "refused",   "spent_sats"};

using CellFn = std::string (*)(std::string_view);

std::string numberOrEmpty(int64_t v, bool known) { return known ? std::to_string(v) : std::string(); }

// The cells of one call, in the order of the per-call columns.
std::vector<std::string> callCells(const JournaledCall& c, CellFn text) {
    return {text(c.time),
            text(c.tool),
            std::to_string(c.priceSats),
            text(c.payment),
            text(c.outcome),
            numberOrEmpty(c.httpStatus, c.httpStatus != 0),
            numberOrEmpty(c.durationMs, c.durationMs >= 0),
            text(c.host),
            std::to_string(c.pid),
            text(c.mcpClient),
            text(c.callID),
            text(c.client)};
}

// The cells of one group: its `keys` keys, then the totals.
std::vector<std::string> totalsCells(const UsageTotals& t, size_t keys, CellFn text) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < keys; ++i) cells.push_back(i < t.keys.size() && t.keys[i] ? text(*t.keys[i]) : "");
    for (int64_t v : {t.calls, t.succeeded, t.givenBack, t.uncertain, t.refused, t.spentSats})
        cells.push_back(std::to_string(v));
    return cells;
}

// A cell as a terminal may show it: every control character (C0, DEL, C1) and
// every byte that is not UTF-8 becomes "?".
std::string shownCell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const platform::DecodedRune r = platform::decodeRune(text, i);
        const bool bad = (r.rune == platform::kRuneError && r.width == 1) || r.rune < 0x20 ||
                         (r.rune >= 0x7F && r.rune <= 0x9F);
        if (bad) out += '?';
        else out.append(text.substr(i, r.width));
        i += r.width;
    }
    return out;
}

// Characters a cell takes on the screen (one per code point: the journal's text
// is names and dates).
size_t cellWidth(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i += platform::decodeRune(text, i).width) ++n;
    return n;
}

constexpr int64_t kBarWidth = 24;

// A bar of `value` against `largest`, at most kBarWidth characters; any value
// above 0 shows at least its smallest step.
std::string bar(int64_t value, int64_t largest, bool terminal) {
    if (value <= 0 || largest <= 0) return "";
    const int steps = terminal ? 8 : 1;
    const __int128 total = static_cast<__int128>(value) * kBarWidth * steps;
    int64_t units = static_cast<int64_t>((total + largest / 2) / largest);
    units = std::clamp<int64_t>(units, 1, kBarWidth * steps);
    if (!terminal) return std::string(static_cast<size_t>(units), '#');
    static constexpr std::string_view kEighths[] = {"", "\u258F", "\u258E", "\u258D", "\u258C",
                                                    "\u258B", "\u258A", "\u2589"};
    std::string out;
    for (int64_t i = 0; i < units / 8; ++i) out += "\u2588";
    out += kEighths[units % 8];
    return out;
}

// Aligned columns: `right` says which are numbers (aligned to the right); the
// last cell of a line (the bar) is never padded.
std::string alignedLines(const std::vector<std::vector<std::string>>& lines, const std::vector<bool>& right) {
    std::vector<size_t> widths(right.size(), 0);
    for (const auto& line : lines)
        for (size_t i = 0; i < line.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], cellWidth(line[i]));
    std::string out;
    for (const auto& line : lines) {
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            if (i > 0) text += "  ";
            const size_t pad = i < widths.size() ? widths[i] - cellWidth(line[i]) : 0;
            const bool last = i + 1 == line.size();
            if (i < right.size() && right[i]) text.append(pad, ' ');
            text += line[i];
            if (!last && !(i < right.size() && right[i])) text.append(pad, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text;
        out += '\n';
    }
    return out;
}

}  // namespace

std::optional<UsageGroup> parseUsageGroup(std::string_view text) {
    for (UsageGroup g : {UsageGroup::Tool, UsageGroup::Day, UsageGroup::Host, UsageGroup::Client})
        if (text == groupName(g)) return g;
    return std::nullopt;
}

platform::Result<void> addUsageGroups(std::string_view text, std::vector<UsageGroup>& into) {
    for (std::string_view part : splitCommas(text)) {
        const auto group = parseUsageGroup(part);
        if (!group)
            return platform::fail("--by must be tool, day, host or client, or two of them separated by a comma: " +
                                  platform::quote(text));
        if (std::find(into.begin(), into.end(), *group) != into.end())
            return platform::fail("--by names " + std::string(part) + " twice");
        if (into.size() == 2) return platform::fail("--by takes at most two keys");
        into.push_back(*group);
    }
    return {};
}

std::string usageGroupsName(const std::vector<UsageGroup>& by) {
    std::string out;
    for (UsageGroup g : by) {
        if (!out.empty()) out += ',';
        out += groupName(g);
    }
    return out;
}

bool isCalendarDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    const std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)},
                                          std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                          std::chrono::day{static_cast<unsigned>(num(8, 2))}};
    return ymd.ok();
}

void JournaledCall::writeJSON(json::Writer& w) const {
    w.beginObject();
    w.key("time");
    w.string(time);
    w.key("tool");
    w.string(tool);
    w.key("price_sats");
    w.integer(priceSats);
    w.key("payment");
    w.string(payment);
    w.key("outcome");
    w.string(outcome);
    w.key("http_status");
    if (httpStatus != 0) w.integer(httpStatus);
    else w.null();
    w.key("duration_ms");
    if (durationMs >= 0) w.integer(durationMs);
    else w.null();
    w.key("host");
    w.string(host);
    w.key("pid");
    w.integer(pid);
    w.key("mcp_client");
    if (!mcpClient.empty()) w.string(mcpClient);
    else w.null();
    w.key("call_id");
    w.string(callID);
    w.key("client");
    if (!client.empty()) w.string(client);
    else w.null();
    w.endObject();
}

int64_t JournaledCall::spentSats() const { return outcome == "succeeded" || outcome == "uncertain" ? priceSats : 0; }

void UsageTotals::add(const JournaledCall& c) {
    ++calls;
    if (c.outcome == "succeeded") {
        ++succeeded;
        spentSats = saturatingAdd(spentSats, c.priceSats);
    } else if (c.outcome == "given_back") {
        ++givenBack;
    } else if (c.outcome == "uncertain") {
        ++uncertain;
        spentSats = saturatingAdd(spentSats, c.priceSats);
    } else {
        ++refused;
    }
}

void UsageReport::writeJSON(json::Writer& w) const {
    w.beginObject();
    w.key("since");
    w.string(since);
    w.key("until");
    w.string(until);
    if (!by.empty()) {
        w.key("by");
        w.string(usageGroupsName(by));
        w.key("rows");
        w.beginArray();
        for (const UsageTotals& row : rows) writeTotals(w, row, by);
        w.endArray();
    } else {
        w.key("calls");
        w.beginArray();
        for (const JournaledCall& c : calls) c.writeJSON(w);
        w.endArray();
    }
    w.key("total");
    writeTotals(w, total, {});
    w.endObject();
}

std::string UsageReport::csv() const {
    std::string out;
    if (by.empty()) {
        csvLine(out, {"time", "tool", "price_sats", "payment", "outcome", "http_status", "duration_ms", "host", "pid",
                      "mcp_client", "call_id", "client"});
        for (const JournaledCall& c : calls) csvLine(out, callCells(c, textCell));
        return out;
    }
    std::vector<std::string> header;
    for (UsageGroup g : by) header.emplace_back(groupName(g));
    for (std::string_view name : kTotalsColumns) header.emplace_back(name);
    csvLine(out, header);
    for (const UsageTotals& r : rows) csvLine(out, totalsCells(r, by.size(), textCell));
    return out;
}

std::string UsageReport::table(bool terminal) const {
    std::vector<std::vector<std::string>> lines;
    std::vector<bool> right;
    std::vector<int64_t> spent;
    if (by.empty()) {
        lines.push_back({"time", "tool", "price_sats", "outcome", "payment", "client", "mcp_client", "host", "call_id"});
        right = {false, false, true, false, false, false, false, false, false};
        for (const JournaledCall& c : calls) {
            lines.push_back({shownCell(c.time), shownCell(c.tool), std::to_string(c.priceSats), shownCell(c.outcome),
                             shownCell(c.payment), shownCell(c.client), shownCell(c.mcpClient), shownCell(c.host),
                             shownCell(c.callID)});
            spent.push_back(c.spentSats());
        }
    } else {
        std::vector<std::string> header;
        for (UsageGroup g : by) {
            header.emplace_back(groupName(g));
            right.push_back(false);
        }
        for (std::string_view name : kTotalsColumns) {
            header.emplace_back(name);
            right.push_back(true);
        }
        lines.push_back(std::move(header));
        for (const UsageTotals& r : rows) {
            lines.push_back(totalsCells(r, by.size(), shownCell));
            spent.push_back(r.spentSats);
        }
    }
    const int64_t largest = spent.empty() ? 0 : *std::max_element(spent.begin(), spent.end());
    for (size_t i = 0; i < spent.size(); ++i)
        if (std::string b = bar(spent[i], largest, terminal); !b.empty()) lines[i + 1].push_back(std::move(b));
    if (!by.empty()) {
        std::vector<std::string> totals = totalsCells(total, by.size(), shownCell);
        totals[0] = "total";
        lines.push_back(std::move(totals));
    }
    std::string out = alignedLines(lines, right);
    if (by.empty())
        out += "total: " + std::to_string(total.calls) + (total.calls == 1 ? " call, " : " calls, ") +
               std::to_string(total.spentSats) + " sats spent\n";
    return out;
}

UsageReport summarize(std::string since, std::string until, std::vector<UsageGroup> by,
                      std::vector<JournaledCall> calls) {
    UsageReport r;
    r.since = std::move(since);
    r.until = std::move(until);
    r.by = std::move(by);
    for (const JournaledCall& c : calls) r.total.add(c);
    if (r.by.empty()) {
        r.calls = std::move(calls);
        return r;
    }
    using Keys = std::vector<std::optional<std::string>>;
    std::map<Keys, UsageTotals> groups;
    auto group = [&](Keys keys) -> UsageTotals& {
        UsageTotals& g = groups[keys];
        g.keys = std::move(keys);
        return g;
    };
    for (const JournaledCall& c : calls) {
        Keys keys;
        for (UsageGroup g : r.by) keys.emplace_back(groupKey(g, c));
        group(std::move(keys)).add(c);
    }
    // Days without calls: zero rows, so that a day report shows every day.
    const auto dayAt = std::find(r.by.begin(), r.by.end(), UsageGroup::Day);
    if (dayAt != r.by.end()) {
        const std::vector<std::string> days = daysBetween(r.since, r.until);
        if (r.by.size() == 1) {
            for (const std::string& day : days) group({day});
        } else if (dayAt == r.by.begin()) {
            std::set<std::string> seen;
            for (const auto& [keys, totals] : groups) seen.insert(*keys[0]);
            for (const std::string& day : days)
                if (!seen.contains(day)) group({day, std::nullopt});
        } else {
            std::set<std::string> firsts;
            for (const auto& [keys, totals] : groups) firsts.insert(*keys[0]);
            for (const std::string& first : firsts)
                for (const std::string& day : days) group({first, day});
        }
    }
    for (auto& [keys, totals] : groups) r.rows.push_back(std::move(totals));
    return r;
}

}  // namespace client
