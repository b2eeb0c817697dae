// usage_report.h
// What `kavrel usage` shows from the call journal: the paid call attempts of a
// range of UTC days, one row per call or totals by one or two of tool, day, host
// and client, as JSON, CSV or an aligned table for a person. Uncertain sats
// count as spent, as the ledger counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace client {

enum class UsageGroup { None, Tool, Day, Host, Client };

// "tool", "day", "host", "client" (exactly); nothing for any other text.
std::optional<UsageGroup> parseUsageGroup(std::string_view text);

// The keys of a report, in order: at most two, none twice. `text` is one key or
// two separated by a comma ("day,tool"), added to `into`. Errors: "--by must be
// tool, day, host or client, or two of them separated by a comma: %q", "--by
// names %s twice", "--by takes at most two keys".
platform::Result<void> addUsageGroups(std::string_view text, std::vector<UsageGroup>& into);

// "day", "day,tool": the keys as --by writes them.
std::string usageGroupsName(const std::vector<UsageGroup>& by);

// The range, grouping and filter of a report.
struct UsageQuery {
    std::string since;  // YYYY-MM-DD; empty: today (the ledger's UTC day)
    std::string until;  // YYYY-MM-DD, included; empty: today
    std::vector<UsageGroup> by = {};  // none: one row per call
    // Only the calls of the tools this pattern holds, as KAVREL_MCP_TOOLS reads
    // a pattern (a glob, or a tool in any spelling a call accepts); empty: all.
    std::string tool = {};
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
    std::string client = {};   // who made the call; empty: not recorded (JSON null, CSV empty)
    // time, tool, price_sats, payment, outcome, http_status, duration_ms, host,
    // pid, mcp_client, call_id, client.
    void writeJSON(json::Writer& w) const;
    // The sats the call counts as spent: its price when it succeeded or is
    // uncertain, else 0.
    int64_t spentSats() const;
};

// Totals of a set of calls.
struct UsageTotals {
    // The group's value of each key of the report; none for the grand total. A
    // second key is missing (JSON null, CSV empty) on the row of a day without
    // calls when the day is the first key.
    std::vector<std::optional<std::string>> keys = {};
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
    std::vector<UsageGroup> by;
    std::vector<JournaledCall> calls;  // without grouping, in the order they were made
    std::vector<UsageTotals> rows;   // with grouping, by keys
    UsageTotals total;

    // {"since","until"[,"by"],"calls"|"rows","total"}; "by" is usageGroupsName;
    // a group row is its keys ("tool", "day", "host", "client") then calls,
    // succeeded, given_back, uncertain, refused, spent_sats; the total is the same
    // without keys.
    void writeJSON(json::Writer& w) const;
    // A header line, then one line per call or group (no total); fields quoted
    // as RFC 4180 says when they hold a comma, a double quote or a line break;
    // lines end in "\n". A text cell (every column but the numbers) that begins
    // with "=", "+", "-", "@", a tab or a carriage return starts with a single
    // quote, so that a spreadsheet shows it as text and never runs it.
    std::string csv() const;
    // For a person: a header, one line per call or group, then the total; the
    // columns aligned (text to the left, numbers to the right, two spaces
    // between), and last a bar as long as the row's spent sats are against the
    // largest row's (at most 24 characters). `terminal`: the bar is drawn in
    // block characters to an eighth of one; otherwise in "#", one a whole step.
    // Control characters in a cell are shown as "?", so that nothing in the
    // journal can send the terminal an escape sequence.
    std::string table(bool terminal) const;
};

// The report of `calls` (in the order they were made) for the range
// since..until. Grouped by a day, every day of the range has a row, with zeros
// when it had no calls: under each value of the first key when the day is the
// second, and once (the second key missing) when the day is the first and the
// day had no calls at all.
UsageReport summarize(std::string since, std::string until, std::vector<UsageGroup> by,
                      std::vector<JournaledCall> calls);

}  // namespace client
