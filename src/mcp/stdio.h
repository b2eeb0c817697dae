// stdio.h
// The MCP server on a byte stream: JSON-RPC 2.0, one message per line in each
// direction, served by a Session (session.h). The calling thread reads and hands
// each line to the session as it arrives; answers are written as requests finish,
// each one whole line in one write, never two at once.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "client/api_client.h"
#include "mcp/session.h"

namespace mcp {

// Serves until the input ends; then every request already read is still handled
// and answered (waiting tool calls included), "kavrel MCP stdio closed" is
// written to `diag`, and it succeeds. Blank lines are skipped; a line that does
// not decode is answered with a parse error (-32700, no id). Ends with an error,
// once what was read has been handled, on a read error, on a line longer than
// 16 MiB - 1 bytes or too long for memory, or when an answer cannot be written.
// The first failed write leaves the output failed: a lost parse-error answer or
// progress notification is not reported, but the next answer fails with that
// first error, and then nothing more is read or started. SIGPIPE keeps its
// default action, so a vanished reader ends the process. The session's options
// come from the configuration (KAVREL_MCP_CONCURRENCY) unless given. The first
// form also ignores SIGHUP from its start on (os/signal_watch.h).
platform::Result<void> serveMCP(client::APIClient& api, platform::Reader& in, platform::Writer& out,
                                platform::Writer& diag);
platform::Result<void> serveMCP(client::APIClient& api, platform::Reader& in, platform::Writer& out,
                                platform::Writer& diag, const SessionOptions& options);

}  // namespace mcp
