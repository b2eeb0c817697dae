// http_transport.h
// The MCP server over Streamable HTTP: one endpoint, /mcp, taking JSON-RPC
// messages by POST and answering each request with one JSON object or, for tool
// calls when the client accepts it, a text/event-stream that carries the
// request's notifications (progress) and then its answer.
//
// No sessions: nothing depends on which instance answered an earlier request,
// since all state lives in the ledger. GET (no server-initiated stream) and
// DELETE (no session to end) get 405, as does any other method. An
// MCP-Protocol-Version header must name a version this server speaks (else 400);
// without one 2025-03-26 is assumed, the one version whose POST may carry a
// batch (a JSON array).
//
// Cancellation: a `notifications/cancelled` stops the named request of the same
// client (and session, were there sessions); a client that closes the
// connection of a POST stops that POST's requests. A stopped request gets no
// answer: its stream ends without one, a JSON answer becomes 202 with no body.
//
// This file is the seam between the HTTP side and the method core: the core
// sees decoded messages with the client they came from and a stop token, and
// hands back whole messages through a sink, from any thread.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "client/api_client.h"
#include "mcp/rpc.h"

namespace mcp {

// Who sent a message, as the transport knows it.
struct ClientContext {
    std::string client;           // the tokens file's name for it; empty without authentication
    std::string session;          // empty: the transport keeps no sessions
    std::string protocolVersion;  // MCP-Protocol-Version, or "2025-03-26" when absent
};

// Where what answers one message goes. Thread-safe: any member from any thread.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // A notification about the request (notifications/progress): one whole
    // compact JSON-RPC message, with or without a final line feed. Sent at once
    // on a stream; dropped when the answer is one JSON object.
    virtual void notify(std::string message) = 0;
    // The end of the request: its response (one whole compact JSON-RPC message),
    // or nothing (a notification, or a request stopped by its token). The first
    // call counts; a sink dropped without one ends as with nothing.
    virtual void finish(std::optional<std::string> response) = 0;
};

// The method core as the transport sees it.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // One request or notification; never a `notifications/cancelled` (the
    // transport turns those into `stop`). Called on the transport's thread: it
    // must return at once and do its work elsewhere. `stop` is requested when the
    // client cancels the request or goes away; a stopped request finishes with
    // nothing, having spent what the cancellation rules allow.
    virtual void handle(rpcRequest message, ClientContext client, std::stop_token stop,
                        std::shared_ptr<ReplySink> sink) = 0;
    // Waits until every message handed over has finished (at shutdown).
    virtual void drain() = 0;
};

// Serves MCP over HTTP on `listen` ("HOST:PORT", ":PORT" or "PORT"; 127.0.0.1
// when no host) at /mcp until SIGTERM or SIGINT; then stops taking connections,
// lets the requests in progress finish and succeeds. Writes "kavrel MCP HTTP
// listening on http://HOST:PORT/mcp" to `diag` once it accepts connections, then
// one line per request (see the README). Reads KAVREL_MCP_HTTP_TOKENS_FILE,
// KAVREL_MCP_HTTP_ORIGINS, KAVREL_MCP_HTTP_MAX_CONNECTIONS and
// KAVREL_MCP_HTTP_IDLE_TIMEOUT_SECONDS from the client's environment. Errors,
// before anything is served: those of the tokens file; a non-loopback address
// without a tokens file ("refusing to listen on HOST:PORT without client
// authentication: set KAVREL_MCP_HTTP_TOKENS_FILE"); the settings'; the listen
// address's and the socket's.
platform::Result<void> serveMCPHTTP(client::APIClient& api, std::string_view listen,
                                    platform::Writer& diag);

}  // namespace mcp
