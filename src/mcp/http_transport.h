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
// The transport only frames messages and carries answers: every message goes,
// with its client and session (the owner), its session's terms, a sink (the
// POST's JSON answer or its event stream) and the POST's stop, to one session
// core (session.h) shared by every client; queueing, the busy answer,
// cancellation, progress, approval and the answers to running out of memory are
// the core's, as over standard input.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "client/api_client.h"

namespace mcp {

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
//
// A listening socket passed by a service manager (LISTEN_PID, LISTEN_FDS: see
// os/passed_sockets.h) is served in place of `listen`, which is then only
// checked; more than one passed is an error. On SIGTERM such a socket stops
// being accepted but is left open, for the next process. SIGHUP loads the
// access anew (http_access.h) and logs one line: running requests keep the one
// they started with; one that cannot be loaded leaves the old in force.
platform::Result<void> serveMCPHTTP(client::APIClient& api, std::optional<std::string_view> listen,
                                    platform::Writer& diag);

// Whether the environment passes sockets to this process, or names them so
// badly that serveMCPHTTP has to say why.
bool servesPassedSocket(const platform::Env& env);

}  // namespace mcp
