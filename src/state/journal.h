// journal.h
// The call journal: one record for every paid call attempt, refusals included,
// written by the ledger in the same step as the counters it changes. It never
// holds tokens, request bodies or answers.
//
// In the file ledger the journal is append-only JSON lines in the state
// directory, one file per UTC month of the calls it records
// ("calls-2026-12.jsonl", mode 0600), written under the ledger lock. A call
// leaves one line when it is booked or refused, and one more when it is
// settled; both carry its id, and the last line of an id tells its outcome. A
// booked call that never settles (its process was killed) keeps the outcome it
// was booked with: uncertain. Each line goes out in one write; a line that a
// killed process left unfinished is cut off by the next writer before it
// appends, and readers skip an unfinished last line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace state {

// How a paid call attempt ended, as the journal records it. A booked call is
// recorded as Uncertain until it settles: that is what it stays when it never
// does.
enum class CallOutcome {
    Succeeded,      // counted as spent
    GivenBack,      // a definite failure: the booking was released
    Uncertain,      // may have been billed: the booking stays counted
    RefusedPause,   // refused before anything was booked
    RefusedCap,
    RefusedBudget,
};

// "succeeded", "given_back", "uncertain", "refused_pause", "refused_cap",
// "refused_budget".
std::string_view outcomeName(CallOutcome outcome);
std::optional<CallOutcome> parseOutcome(std::string_view name);
bool isRefusal(CallOutcome outcome);

// One paid call attempt.
struct CallRecord {
    std::string id;          // "call_id": 16 hexadecimal digits, random
    std::string time;        // "time": when it was booked or refused, RFC 3339 UTC
                             // to the second (2026-12-16T17:12:26Z); set by the ledger
    std::string tool;        // "tool": the tool's short name (dns-lookup)
    int64_t priceSats = 0;   // "price_sats"
    std::string payment;     // "payment": bearer or qel402
    CallOutcome outcome = CallOutcome::Uncertain;  // "outcome"
    int httpStatus = 0;      // "http_status": the service's answer; 0 when none is known
    int64_t durationMs = -1; // "duration_ms": of the paid request; -1 when not settled
    std::string host;        // "host": gethostname()
    int64_t pid = 0;         // "pid"
    std::string mcpClient;   // "mcp_client": the MCP host's name; empty for the command line
    // "client": the identity the call is made for (client/identity.h): a static
    // token's name, an OAuth subject, or "cli:" and the local user's login name;
    // empty in records written before identities were kept.
    std::string client{};
    std::string clientId{};  // "client_id": the OAuth client beside an OAuth subject; else empty
    friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

// What a settlement adds to a call's record.
struct CallResult {
    CallOutcome outcome = CallOutcome::Succeeded;
    int httpStatus = 0;
    int64_t durationMs = -1;
};

// RFC 3339 UTC to the second.
std::string rfc3339(std::chrono::system_clock::time_point t);

// "calls-YYYY-MM.jsonl", the file of the month `time` (RFC 3339 or YYYY-MM-DD) falls in.
std::string journalFileName(std::string_view time);

// The line of a booked or refused call: compact JSON, keys call_id, time, tool,
// price_sats, payment, outcome, host, pid, mcp_client, client, client_id; then "\n".
std::string encodeCallLine(const CallRecord& r);
// The line of a settlement: call_id, outcome, then http_status when known and
// duration_ms when known; then "\n".
std::string encodeResultLine(std::string_view id, const CallResult& result);

// Appends one line to the journal file at `path`, creating it with mode 0600.
// Refused, with nothing written: "call journal <path> is a symbolic link", "...
// is not a regular file", "... has mode 0644; require mode 0600" (any mode but
// 0600). A line a killed writer left unfinished is cut off first. Other
// failures: "call journal: <the platform's error>". Call with the ledger lock held.
platform::Result<void> appendJournal(const std::string& path, std::string_view line);

// The calls recorded in `dir` whose time falls on a UTC day from `since` to
// `until` (YYYY-MM-DD, both included), each with the outcome of its last line,
// in the order they were booked (by time where a clock went back). A missing
// file holds no calls. Errors: those of appendJournal for the file's kind and mode; "call journal <path> line <n>:
// <why>" for a line that is not a record; "call journal: <the platform's error>".
platform::Result<std::vector<CallRecord>> readJournal(const std::string& dir, std::string_view since,
                                                      std::string_view until);

}  // namespace state
