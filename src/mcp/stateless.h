// stateless.h
// Requests of the stateless revision (2026-07-28): each says in params._meta
// which version it speaks, what the client can do and who the client is, so no
// initialize comes first and nothing is kept between requests. Also what every
// version gets alike: server/discover.
//
// A request is stateless when params._meta names a protocol version
// (kProtocolVersionKey), whatever the transport and whether or not the
// connection initialized; initialize only when it names 2026-07-28 there (a
// handshake keeps whatever else its _meta says). Such a request:
//   - naming any version but 2026-07-28 gets -32022 "Unsupported protocol
//     version", data {"supported":[every version, newest first],"requested":V};
//   - without clientCapabilities (an object) gets -32602 "invalid request
//     metadata: ..." (the revision requires both keys);
//   - of a method the revision does not have (initialize and ping among them)
//     or this server does not offer gets -32601;
//   - is otherwise served with the fields of 2026-07-28, its capabilities and
//     client name taken from the request alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "mcp/rpc.h"
#include "mcp/versions.h"

namespace mcp {

inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// The revision's error codes.
inline constexpr int64_t kHeaderMismatch = -32020;
inline constexpr int64_t kMissingClientCapability = -32021;
inline constexpr int64_t kUnsupportedVersion = -32022;

// How long a host may keep what it was told: server/discover's answer changes
// only with the program; a tool list with the catalog (prices, tools).
inline constexpr int64_t kDiscoverTTLMillis = 3600000;
inline constexpr int64_t kToolListTTLMillis = 60000;

// What a stateless request says about itself.
struct RequestMeta {
    std::string version;                      // as requested
    std::optional<ProtocolVersion> spoken;    // set when it is a stateless version this server speaks
    bool hasCapabilities = false;             // clientCapabilities is an object
    bool formElicitation = false;             // clientCapabilities.elicitation allows a form
    std::string clientName;                   // clientInfo.name; empty when none
};

// The request's metadata when params._meta names a protocol version (a string,
// or anything else, which no version matches); nothing for a request of a
// session, and for initialize unless it names 2026-07-28.
std::optional<RequestMeta> readRequestMeta(const rpcRequest& req);

// -32022 "Unsupported protocol version" for `requested`, with the versions spoken.
rpcError unsupportedVersionError(std::string_view requested);

// Whether `elicitation` (a capabilities object's member) lets the server ask for
// a form: an empty object (as before modes were named) or one naming "form".
bool allowsForm(const json::Value* elicitation);

// The error a stateless request gets before anything of it runs (see above);
// nothing when it is served.
std::optional<rpcError> refuseStateless(const rpcRequest& req, const RequestMeta& meta);

// server/discover's result, the same for every version and for requests
// without metadata: resultType, supportedVersions (newest first), capabilities
// ({"tools":{"listChanged":false}}), instructions, ttlMs (kDiscoverTTLMillis),
// cacheScope "public", and the server's name and version in _meta.
json::Value discoverResult(std::string_view instructions);

// {"name":"kavrel","version":...}.
json::Value serverInfo();

// A stateless request's result made complete: "resultType":"complete" and the
// server's name in "_meta" (beside what _meta already holds). `result` must be
// an object.
void completeResult(json::Value& result);

// A tools/list result ({"tools":[...]}, compact) as a stateless request gets it:
// the same members, then resultType, ttlMs (kToolListTTLMillis), cacheScope
// ("private" when `filtered`: the list then depends on this server's tool
// filter) and _meta. A copy: the kept list is shared by every version.
std::string statelessToolList(std::string_view list, bool filtered);

// What the HTTP transport refuses before a request reaches the methods.
struct HeaderRefusal {
    int status = 400;
    rpcError error;
};

// Checks one request's HTTP headers against its body and, for a stateless
// request, its metadata (refuseStateless: 400, or 404 for -32601). `header`
// gives a header's value by name (any case), trimmed; nothing when absent.
//   Mcp-Method, when present or the request is stateless, must equal "method";
//   Mcp-Name, when present or the request is a stateless tools/call, must equal
//     params.name ("=?base64?...?=" decoded first);
//   MCP-Protocol-Version must equal the version of a stateless request.
// A failure is -32020 "Header mismatch: ..." with status 400. A request naming
// 2026-07-28 in MCP-Protocol-Version whose body names no version gets -32602
// "invalid request metadata: ..." with status 400: the revision requires it.
std::optional<HeaderRefusal> checkHTTPRequest(
    const rpcRequest& req, const std::function<std::optional<std::string>(std::string_view)>& header);

// The HTTP status of a JSON answer (one compact response): 400 for the
// revision's error codes (which only stateless requests get), else 200.
int answerStatus(std::string_view response);

}  // namespace mcp
