// methods.h
// The MCP methods: one decoded request in, a result or a JSON-RPC error out,
// and whether a response is due. Tool calls run the built-in tools or a paid
// catalog tool; every outcome of a tool, failures included, is a tool result.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/api_client.h"
#include "mcp/rpc.h"
#include "mcp/versions.h"
#include "mcp/tools.h"
#include "base/error.h"
#include "base/trace_context.h"
#include "json/json.h"

namespace mcp {

struct mcpAnswer {
    std::optional<rpcResult> result;
    std::optional<rpcError> error;
    bool respond = false;  // the request has an id other than null
};

// What a tool call hears from outside while it runs: the stop requested when the
// host cancels it, who is told of the stages it reaches (client::callTool), who
// asks the person for a yes above the confirmation price (empty: no one can),
// the name the journal books it under (the MCP client's; empty: none) and the
// trace the request belongs to. Each call holds its own copy: nothing here is
// shared with the thread that read it.
// What came of one tool call, for the server's log and metrics.
struct CallReport {
    // The catalog's short name of the tool (the journal's "tool"), or the
    // built-in's name; empty when the name matched no tool.
    std::string tool = {};
    client::CallFailure failure = client::CallFailure::None;
    int64_t chargedSats = 0;  // what the call left booked (CallReceipt::chargedSats)
};

struct CallContext {
    std::stop_token stop;
    client::StageObserver onStage;
    client::ApprovalHook approve;
    std::string caller = {};
    // The request's trace context (params._meta), checked; handleMCP fills it in.
    platform::TraceContext trace = {};
    // Who the call is made for; none: the local user (configuredCallOptions).
    std::optional<client::Identity> identity = {};
    // The server's tool lists, through which the tools of discover mode
    // (discover.h) find and describe tools; handleMCP fills it in. None: those
    // names go to the catalog like any other.
    ToolListCache* lists = nullptr;
    // When set, told what came of a tools/call (left alone by any other method).
    CallReport* report = nullptr;
};

// What an initialize request agrees: the version (the requested one when it is
// supported, else the latest) and whether the host can be asked to fill in a
// form (elicitation, form mode, in a version that has it).
struct InitializeTerms {
    ProtocolVersion version = kLatestProtocolVersion;
    bool formElicitation = false;
};
InitializeTerms initializeTerms(std::string_view params);

// Runs one request of `session` to completion; `lists` is the server's tool list
// cache, shared by its sessions. A request without an id, or with the id null,
// gets no response; a tools/call still runs (it may spend sats), a tools/list
// does nothing (its answer is all it makes). initialize sets the session's
// protocol version: the requested one when it is supported, else the latest
// (session.h), and its caller; every later answer of the session has that
// version's fields. `call` reaches a tools/call's paid call, booked under the
// session's caller.
mcpAnswer handleMCP(client::APIClient& api, ToolListCache& lists, SessionState& session, const rpcRequest& req,
                    const CallContext& call = {});

// Whether handleMCP of `req` may wait on the service or the ledger (a tools/call,
// a tools/list that is answered): such a request must not run on a thread that
// serves other requests as they come. Every other request is answered from
// memory at once.
bool reachesService(const rpcRequest& req);

// The keys of a tool result's receipt ("_meta", 2025-06-18 on): the sats this
// call booked and kept (client::CallReceipt), and, when the ledger could be read,
// today's API spend and what is left of the daily API budget after it.
inline constexpr std::string_view kChargedMetaKey = "com.kavrel/charged_sats";
inline constexpr std::string_view kSpentTodayMetaKey = "com.kavrel/api_sats_today";
inline constexpr std::string_view kBudgetLeftMetaKey = "com.kavrel/daily_budget_left_sats";
// The identity the call was made for (client/identity.h; in every receipt), its
// OAuth client when it has one, and what is left of its own daily budget when it
// has one and the ledger could be read.
inline constexpr std::string_view kClientMetaKey = "com.kavrel/client";
inline constexpr std::string_view kClientIdMetaKey = "com.kavrel/client_id";
inline constexpr std::string_view kClientBudgetLeftMetaKey = "com.kavrel/client_budget_left_sats";

// Runs one tool: "kavrel_usage" (today's local counters, today's API sats by
// tool and, while paused, the pause switch), "kavrel_balance"
// (GET /v1/balance with the bearer token, whatever the auth mode) or a catalog
// tool, by any of its spellings (client/tool_names.h), through the
// paid-call path with the configured auth mode and auto-pay, never as a dry run.
// A tool KAVREL_MCP_TOOLS hides is answered as an unknown tool, after the catalog
// lookup (a request at most) and nothing else. In discover mode (discover.h,
// with `call.lists`) also kavrel_search_tools, kavrel_describe_tool, and
// kavrel_call_tool, which runs the tool it names here, as if tools/call had
// named it. Never fails: a failure is an error tool result. The
// result has the fields of `version`; from 2025-06-18 on a receipt in "_meta",
// also on failures.
json::Value mcpCall(client::APIClient& api, std::string_view name,
                    const std::optional<json::Object>& arguments,
                    ProtocolVersion version = ProtocolVersion::v2024_11_05, const CallContext& call = {});

// A success tool result: the trimmed body as text, plus "structuredContent"
// when the whole body decodes as a JSON object and `version` has the field.
json::Value mcpBodyResult(std::string_view body, ProtocolVersion version = ProtocolVersion::v2024_11_05);

// A success tool result for a value encoded as compact JSON.
json::Value mcpSuccessResult(const json::Value& value, ProtocolVersion version = ProtocolVersion::v2024_11_05);
template <class Record>
    requires requires(const Record& r, json::Writer& w) { r.writeJSON(w); }
json::Value mcpSuccessResult(const Record& record, ProtocolVersion version = ProtocolVersion::v2024_11_05) {
    json::Writer w(json::WriteOptions{.indent = false, .escapeHTML = true});
    record.writeJSON(w);
    return mcpBodyResult(w.str(), version);
}

// An error tool result carrying the error's full text; never structured content.
json::Value mcpErrorResult(const platform::Error& err);

// The answer to a request that ran out of memory: a tool error for a tools/call,
// else the JSON-RPC error -32603; nothing when no answer is due.
std::optional<std::string> outOfMemoryAnswer(const rpcRequest& req);

}  // namespace mcp
