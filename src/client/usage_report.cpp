#include "client/usage_report.h"

#include <chrono>
#include <map>

namespace client {

namespace {

std::string_view groupName(UsageGroup g) {
    switch (g) {
        case UsageGroup::Tool: return "tool";
        case UsageGroup::Day: return "day";
        case UsageGroup::Host: return "host";
        case UsageGroup::None: break;
    }
    return "";
}

std::string groupKey(UsageGroup g, const JournaledCall& c) {
    switch (g) {
        case UsageGroup::Tool: return c.tool;
        case UsageGroup::Day: return c.time.substr(0, 10);
        case UsageGroup::Host: return c.host;
        case UsageGroup::None: break;
    }
    return "";
}

void writeTotals(json::Writer& w, const UsageTotals& t, std::string_view keyName) {
    w.beginObject();
    if (!keyName.empty()) {
        w.key(keyName);
        w.string(t.key);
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

void csvLine(std::string& out, std::initializer_list<std::string> fields) {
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

}  // namespace

std::optional<UsageGroup> parseUsageGroup(std::string_view text) {
    for (UsageGroup g : {UsageGroup::Tool, UsageGroup::Day, UsageGroup::Host})
        if (text == groupName(g)) return g;
    return std::nullopt;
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
    w.endObject();
}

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
    if (by != UsageGroup::None) {
        w.key("by");
        w.string(groupName(by));
        w.key("rows");
        w.beginArray();
        for (const UsageTotals& row : rows) writeTotals(w, row, groupName(by));
        w.endArray();
    } else {
        w.key("calls");
        w.beginArray();
        for (const JournaledCall& c : calls) c.writeJSON(w);
        w.endArray();
    }
    w.key("total");
    writeTotals(w, total, "");
    w.endObject();
}

std::string UsageReport::csv() const {
    std::string out;
    if (by == UsageGroup::None) {
        csvLine(out, {"time", "tool", "price_sats", "payment", "outcome", "http_status", "duration_ms", "host", "pid",
                      "mcp_client", "call_id"});
        for (const JournaledCall& c : calls) {
            csvLine(out, {textCell(c.time), textCell(c.tool), std::to_string(c.priceSats), textCell(c.payment),
                          textCell(c.outcome), c.httpStatus != 0 ? std::to_string(c.httpStatus) : "",
                          c.durationMs >= 0 ? std::to_string(c.durationMs) : "", textCell(c.host),
                          std::to_string(c.pid), textCell(c.mcpClient), textCell(c.callID)});
        }
        return out;
    }
    csvLine(out, {std::string(groupName(by)), "calls", "succeeded", "given_back", "uncertain", "refused", "spent_sats"});
    for (const UsageTotals& r : rows) {
        csvLine(out, {textCell(r.key), std::to_string(r.calls), std::to_string(r.succeeded), std::to_string(r.givenBack),
                      std::to_string(r.uncertain), std::to_string(r.refused), std::to_string(r.spentSats)});
    }
    return out;
}

UsageReport summarize(std::string since, std::string until, UsageGroup by, std::vector<JournaledCall> calls) {
    UsageReport r;
    r.since = std::move(since);
    r.until = std::move(until);
    r.by = by;
    for (const JournaledCall& c : calls) r.total.add(c);
    if (by == UsageGroup::None) {
        r.calls = std::move(calls);
        return r;
    }
    std::map<std::string, UsageTotals> groups;
    for (const JournaledCall& c : calls) {
        const std::string key = groupKey(by, c);
        UsageTotals& g = groups[key];
        g.key = key;
        g.add(c);
    }
    for (auto& [key, totals] : groups) r.rows.push_back(std::move(totals));
    return r;
}

}  // namespace client
