// http_transport.h
// The MCP server over Streamable HTTP: one endpoint, /mcp, taking JSON-RPC
// messages by POST and answering each request with one JSON object or, for tool
// calls when the client accepts it, a text/event-stream that carries the
// request's notifications (progress) and then its answer.
//
// Sessions hold nothing: nothing depends on which instance answered an earlier
// request, since all state lives in the ledger. The answer to an initialize
// POST carries an Mcp-Session-Id that records what initialize agreed (the
// version, whether the host can fill in a form), signed for the client
// (session_ids.h) under a key made from the tokens file, or made at start
// without one; any instance with that key reads it back from a later request's
// header, so a client that sends it is served as it initialized, and one that
// does not is served all the same. A header that is not an id this key made for
// that client gets 404 (the client should initialize anew). GET (no server-initiated stream) and DELETE (a session holds nothing
// to end) get 405, as does any other method. An MCP-Protocol-Version header
// must name a version this server speaks (else 400); without one the session's
// version is assumed, or without a session 2025-03-26, the one version whose
// POST may carry a batch (a JSON array).
//
// The server's own requests (elicitation/create, to ask the person before a
// call above KAVREL_MCP_CONFIRM_ABOVE_SATS) go out on the stream of the tool
// call they serve, to a session whose host declared form elicitation; the
// host POSTs its response, with the same session and token, and gets 202. The
// response must reach the instance that asked: behind a load balancer that
// means sessions kept to one instance by Mcp-Session-Id; elsewhere the
// question goes unanswered, and the call is refused with nothing spent.
//
// Cancellation: a `notifications/cancelled` stops the named request of the same
// client and session; a client that closes the connection of a POST stops that
// POST's requests. A stopped request gets no answer: its stream ends without
// one, a JSON answer becomes 202 with no body.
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
    std::string session;          // Mcp-Session-Id; empty when the request named none
    std::string protocolVersion;  // MCP-Protocol-Version, else the session's, else "2025-03-26"
    bool formElicitation = false; // the session's host can be asked to fill in a form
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
    // Whether notify() reaches the client (the answer is a stream), so that the
    // server's own requests can travel with the request.
    virtual bool streams() const = 0;
};

// The method core as the transport sees it.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // One request or notification; never a `notifications/cancelled` (the
    // transport turns those into `stop`). Called on a thread of the event loop,
    // from several at once: it must return at once and do any work that can
    // wait (on the service, the ledger, a lock held for long) elsewhere. `stop` is requested when the
    // client cancels the request or goes away; a stopped request finishes with
    // nothing, having spent what the cancellation rules allow.
    virtual void handle(rpcRequest message, ClientContext client, std::stop_token stop,
                        std::shared_ptr<ReplySink> sink) = 0;
    // A response of the client to one of the server's own requests; counts only
    // for a request made to the same client and session.
    virtual void deliver(const rpcRequest& response, const ClientContext& client) = 0;
    // Waits until every message handed over has finished (at shutdown).
    virtual void drain() = 0;
};

// Serves MCP over HTTP on `listen` ("HOST:PORT", ":PORT" or "PORT"; 127.0.0.1
// when no host) at /mcp, on an event loop of two threads, until SIGTERM or
// SIGINT; then stops taking connections,
// lets the requests in progress finish and succeeds. Writes "kavrel MCP HTTP
// listening on http://HOST:PORT/mcp" to `diag` once it accepts connections, then
// one line per request (see the README). Reads KAVREL_MCP_HTTP_TOKENS_FILE,
// KAVREL_MCP_HTTP_ORIGINS, KAVREL_MCP_HTTP_MAX_CONNECTIONS and
// KAVREL_MCP_HTTP_IDLE_TIMEOUT_SECONDS from the client's environment. Errors,
// before anything is served: those of the tokens file; a non-loopback address
// without a tokens file ("refusing to listen on HOST:PORT without client
// authentication: set KAVREL_MCP_HTTP_TOKENS_FILE"); the settings'; libcrypto's
// (os/crypto.h), for the session ids' key; the listen address's and the socket's.
platform::Result<void> serveMCPHTTP(client::APIClient& api, std::string_view listen,
                                    platform::Writer& diag);

}  // namespace mcp
