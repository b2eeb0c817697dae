// rpc.h
// JSON-RPC 2.0 messages of the MCP channel: decoding an incoming message and
// encoding responses, notifications and requests, each one compact line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "json/json.h"
#include "mcp/versions.h"

namespace mcp {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
// A request past the bound of the waiting queue, on either transport
// (serverBusyResponse).
inline constexpr int64_t kServerBusy = -32000;

// One incoming message: a request or notification (Method set), or a response
// to a request of the server (no Method; Result or Error set).
struct rpcRequest {
    std::string JSONRPC;  // decoded, never examined
    std::string ID;       // raw JSON text as written; "null" for a JSON null; empty when absent
    std::string Method;
    std::string Params;  // raw JSON text; empty when absent
    std::string Result{};  // raw JSON text; empty when absent
    std::string Error{};   // raw JSON text; empty when absent

    // A response to the server's own request, not a request to answer.
    bool isResponse() const { return Method.empty() && !ID.empty() && (!Result.empty() || !Error.empty()); }
};

struct rpcError {
    int64_t Code = 0;
    std::string Message;
    std::string Data = {};  // compact JSON text written as it stands; omitted when empty
};

// Compact JSON text written as it stands, for results made of records whose
// fields keep their declared order (a generic value would sort them); shared, so
// that an answer kept for later (a tool list) is not copied to be sent.
struct rawJSON {
    std::shared_ptr<const std::string> text;
};

// A method's result: a generic value, or a record written beforehand.
using rpcResult = std::variant<json::Value, rawJSON>;

struct rpcResponse {
    std::string ID;                   // omitted when empty
    std::optional<rpcResult> Result;  // omitted when absent
    std::optional<rpcError> Error;    // omitted when absent
};

// Decodes one line: exactly one JSON value, an object or null. Members match
// their key exactly or, failing that, without regard to case; of repeated
// members the last counts. `jsonrpc` and `method` must be strings or null;
// `id`, `params`, `result` and `error` keep their raw text. Any fault is an error.
platform::Result<rpcRequest> decodeRequest(std::string_view line);

// The response as one compact line ending in a line feed: fields in the order
// jsonrpc ("2.0"), id, result, error; generic objects with sorted keys; <, > and
// & escaped in strings; the id compacted and escaped the same way.
std::string encodeResponse(const rpcResponse& resp);

// The same line in parts to be written one after the other: a result of shared
// raw text (a kept tool list of megabytes) goes out as it is, not copied.
struct responseLine {
    std::string head;
    std::shared_ptr<const std::string> shared;  // may be null
    std::string tail;
};
responseLine encodeResponseLine(const rpcResponse& resp);

// The answer to a message whose id is not known (it does not decode, or is no
// request): `error` with "id": null, as JSON-RPC 2.0 requires. A session of
// 2024-11-05, and one that never sent initialize, gets the line it has always
// had, without id.
std::string unknownIDResponse(const rpcError& error, ProtocolVersion version = kLatestProtocolVersion);

// The answer to a line that does not decode: error -32700 "parse error", with
// the id as unknownIDResponse writes it for `version`.
std::string parseErrorResponse(ProtocolVersion version);

// The answer to the request `id` (raw JSON text) when the queue of requests
// waiting is full and nothing of it was started: kServerBusy "server busy: too
// many tool calls waiting", one compact line ending in "\n", the same on
// standard input and output and over HTTP.
std::string serverBusyResponse(std::string_view id);

// A notification line: {"jsonrpc":"2.0","method":...,"params":...}; `params` is
// compact JSON text written as it stands.
std::string encodeNotification(std::string_view method, std::string_view params);
// A request line of the server: {"jsonrpc":"2.0","id":...,"method":...,"params":...};
// `id` and `params` are compact JSON text written as they stand.
std::string encodeRequest(std::string_view id, std::string_view method, std::string_view params);

// The form by which ids are compared: the raw id compacted; empty for an absent
// id, a JSON null, or one that is not a string or a number.
std::string idKey(std::string_view rawID);

// A generic value in the channel's compact form (sorted keys, <, > and & escaped).
std::string encodeCompact(const json::Value& v);

// The member of `params` at `path` (object keys, matched as decodeRequest does),
// as raw text; empty when there is none or params is not JSON. Reads in place:
// a call's parameters may run to megabytes.
std::string rawMemberAt(std::string_view params, std::initializer_list<std::string_view> path);

// params._meta.progressToken of a request, compacted, when it is a string or a
// number; empty otherwise.
std::string progressTokenOf(std::string_view params);

// A tool call's progress: notifications/progress {"progressToken","progress",
// "total":3}, progress 1, 2 and 3 as its paid call is reserved, sent and answered.
inline constexpr int kProgressStages = 3;
std::string progressNotification(std::string_view token, int progress);

}  // namespace mcp
