// request_log.h
// The MCP HTTP server's log: one line per request on the diagnostics stream,
// each in one write, in text (the default) or, with KAVREL_LOG_FORMAT=json, as
// one JSON object per line with the same fields. Text:
//
//   kavrel mcp http: POST 200 rpc=tools/call tool=dns-lookup ms=1.5 client=alice outcome=ok
//   kavrel mcp http: POST 200 rpc=tools/call tool=dns-lookup ms=3.1 client=alice outcome=tool_error kind=ledger
//   kavrel mcp http: POST 400 rpc=tools/call tool=- ms=0.2 client=alice outcome=rpc_error code=-32602
//   kavrel mcp http: POST 401 rpc=- tool=- ms=0.0 client=- outcome=refused reason=unknown_token
//
// JSON: {"http_method","status","rpc","tool","ms","client","outcome"} and, when
// set, "client_id" (after "client"; in text " client_id=" after the client),
// "kind", "code", "reason". A value the client sent is cut to 80 bytes of
// letters, digits and . _ / @ : - , (anything else as "?"), in both formats; no
// header, token or body is ever written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "mcp/session.h"

namespace mcp {

enum class LogFormat { Text, JSON };

// KAVREL_LOG_FORMAT: "text" (or unset, blank) or "json". Errors:
// "KAVREL_LOG_FORMAT must be text or json".
platform::Result<LogFormat> logFormatFrom(const platform::Env& env);

// A value from the client, made safe for one log field ("-" when empty).
std::string logValue(std::string_view s);

// The fields of one request's line.
struct LogEntry {
    std::string httpMethod;
    int status = 0;
    std::string rpc;  // the JSON-RPC methods, comma-separated
    std::string tool;
    std::string client;
    std::chrono::steady_clock::time_point start;
    std::string clientId = {};  // the identity's OAuth client ("client_id"); empty: none
    // What came of it: "ok", "tool_error", "rpc_error", "cancelled", "accepted"
    // (only notifications or responses, 202) or "refused" (an HTTP refusal);
    // for a batch each request's, comma-separated, in the order they ended.
    std::string outcome = {};
    std::string kind = {};              // tool_error: the failure's name (the first of a batch)
    std::optional<int64_t> code = {};   // rpc_error: the JSON-RPC error code (the first of a batch)
    // refused: why, one word: missing_token, unknown_token, not_bearer, origin,
    // not_found, unknown_session, method, accept, content_type, malformed,
    // too_large, head_too_large, busy, stopping. A transport that authenticates
    // otherwise sets its own (expired_token).
    std::string reason = {};

    // Adds one request's outcome (a tools/call's failure becomes tool_error).
    void add(const RequestOutcome& what);
    void addCancelled();
    // An HTTP refusal.
    void refuse(std::string_view why);
};

class RequestLog {
public:
    RequestLog(platform::Writer& diag, LogFormat format) : diag_(diag), format_(format) {}
    void write(const LogEntry& e);
    // A line about the server itself: the text as it stands, or {"message": text}
    // and `url` when given.
    void note(std::string_view text, std::string_view url = {});
    // The line of `e` as written (with its "\n").
    std::string line(const LogEntry& e) const;

private:
    platform::Writer& diag_;
    const LogFormat format_;
    platform::Mutex mu_;
};

}  // namespace mcp
