// methods.h
// The MCP methods: one decoded request in, a result or a JSON-RPC error out,
// and whether a response is due. Tool calls run the built-in tools or a paid
// catalog tool; every outcome of a tool, failures included, is a tool result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/api_client.h"
#include "mcp/rpc.h"
#include "base/error.h"
#include "json/json.h"

namespace mcp {

struct mcpAnswer {
    std::optional<rpcResult> result;
    std::optional<rpcError> error;
    bool respond = false;  // the request has an id other than null
};

// Runs one request to completion. A request without an id, or with the id
// null, still runs (a tools/call may spend sats); only the response is left out.
// `clientName` names the HTTP client it came from (empty over stdio); a tool
// call carries it (CallOptions::clientName).
mcpAnswer handleMCP(client::APIClient& api, const rpcRequest& req, std::string_view clientName = {});

// Runs one tool: "kavrel_usage" (today's local counters), "kavrel_balance"
// (GET /v1/balance with the bearer token, whatever the auth mode) or a catalog
// tool through the paid-call path with the configured auth mode and auto-pay,
// never as a dry run. A tool KAVREL_MCP_TOOLS hides is answered as an unknown
// tool, after one catalog request and nothing else. Never fails: a failure is an
// error tool result.
json::Value mcpCall(client::APIClient& api, std::string_view name,
                    const std::optional<json::Object>& arguments, std::string_view clientName = {});

// A success tool result: the trimmed body as text, plus "structuredContent"
// when the whole body decodes as a JSON object.
json::Value mcpBodyResult(std::string_view body);

// A success tool result for a value encoded as compact JSON.
json::Value mcpSuccessResult(const json::Value& value);
template <class Record>
    requires requires(const Record& r, json::Writer& w) { r.writeJSON(w); }
json::Value mcpSuccessResult(const Record& record) {
    json::Writer w(json::WriteOptions{.indent = false, .escapeHTML = true});
    record.writeJSON(w);
    return mcpBodyResult(w.str());
}

// An error tool result carrying the error's full text; never structured content.
json::Value mcpErrorResult(const platform::Error& err);

// The text a GET argument contributes to the query string: strings as they
// are, booleans and null as words, numbers in the shortest general form
// (1e+06), arrays as their elements joined by "," (nested arrays flatten),
// objects as compact JSON.
std::string scalarString(const json::Value& v);

}  // namespace mcp
