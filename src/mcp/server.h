// server.h
// The MCP server on a byte stream: JSON-RPC 2.0, one message per line, each
// answered completely, as one compact line in one write, before the next line
// is read. The stream is one session (its protocol version, session.h); the tool
// list is kept for the whole run while the service's documents are unchanged.
#pragma once

#include "client/api_client.h"
#include "base/error.h"
#include "base/io.h"

namespace mcp {

// Serves until the input ends, then writes "kavrel MCP stdio closed" to `diag`
// and succeeds. Blank lines are skipped; a line that does not decode is answered
// with a parse error (-32700, no id). A request that runs out of memory is
// answered (tools/call with an error tool result, other methods with -32603) and
// the next line is served. Ends with an error on a read error, on a line longer
// than 16 MiB - 1 bytes or too long for memory, or when a response cannot be
// written. The
// first failed write leaves the output failed: a lost parse-error answer is not
// reported, but the next response ends the loop with that first error. SIGPIPE
// keeps its default action, so a vanished reader ends the process.
platform::Result<void> serveMCP(client::APIClient& api, platform::Reader& in,
                                platform::Writer& out, platform::Writer& diag);

}  // namespace mcp
