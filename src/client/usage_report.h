// usage_report.h
// What `kavrel usage` shows from the call journal: the paid call attempts of a
// range of UTC days, one row per call or totals by tool, day or host, as JSON
// or CSV. Uncertain sats count as spent, as the ledger counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace client {

enum class UsageGroup { None, Tool, Day, Host };

// "tool", "day", "host" (exactly); nothing for any other text.
std::optional<UsageGroup> parseUsageGroup(std::string_view text);

// The range and grouping of a report.
struct UsageQuery {
    std::string since;  // YYYY-MM-DD; empty: today (the ledger's UTC day)
    std::string until;  // YYYY-MM-DD, included; empty: today
    UsageGroup by = UsageGroup::None;
};

// Whether `text` is a real calendar date written YYYY-MM-DD.
bool isCalendarDate(std::string_view text);

// One journaled call as the report shows it.
struct JournaledCall {
    std::string time;  // RFC 3339 UTC: 2026-12-16T17:12:26Z
    std::string tool;
    int64_t priceSats = 0;
    std::string payment;  // bearer or qel402
    std::string outcome;  // succeeded, given_back, uncertain, refused_pause, refused_cap, refused_budget
    int httpStatus = 0;        // 0: none known (JSON null, CSV empty)
    int64_t durationMs = -1;   // -1: not settled (JSON null, CSV empty)
    std::string host;
    int64_t pid = 0;
    std::string mcpClient;     // empty: the command line (JSON null, CSV empty)
    std::string callID;
    // time, tool, price_sats, payment, outcome, http_status, duration_ms, host,
    // pid, mcp_client, call_id.
    void writeJSON(json::Writer& w) const;
};

// Totals of a set of calls.
struct UsageTotals {
    std::string key;  // the tool, day or host of a group; empty for the grand total
    int64_t calls = 0;        // attempts, refusals included
    int64_t succeeded = 0;
    int64_t givenBack = 0;
    int64_t uncertain = 0;
    int64_t refused = 0;      // by pause, a tool's cap or a daily budget
    int64_t spentSats = 0;    // prices of the succeeded and the uncertain calls
    void add(const JournaledCall& c);
};

struct UsageReport {
    std::string since, until;
    UsageGroup by = UsageGroup::None;
    std::vector<JournaledCall> calls;  // without grouping, by time
    std::vector<UsageTotals> rows;   // with grouping, by key
    UsageTotals total;

    // {"since","until"[,"by"],"calls"|"rows","total"}; a group row is its key
    // ("tool", "day" or "host") then calls, succeeded, given_back, uncertain,
    // refused, spent_sats; the total is the same without a key.
    void writeJSON(json::Writer& w) const;
    // A header line, then one line per call or group (no total); fields quoted
    // as RFC 4180 says when they hold a comma, a double quote or a line break;
    // lines end in "\n". A text cell (every column but the numbers) that begins
    // with "=", "+", "-", "@", a tab or a carriage return starts with a single
    // quote, so that a spreadsheet shows it as text and never runs it.
    std::string csv() const;
};

// The report of `calls` (ordered by time) for the range since..until.
UsageReport summarize(std::string since, std::string until, UsageGroup by, std::vector<JournaledCall> calls);

}  // namespace client
