#include "mcp/server.h"

#include <malloc.h>

#include <new>
#include <optional>
#include <string>

#include "mcp/methods.h"
#include "mcp/rpc.h"
#include "os/line_reader.h"
#include "base/text.h"

namespace mcp {

namespace {

// The output channel: after the first failed write every later write fails at
// once with that same error and writes nothing.
class channel {
public:
    explicit channel(platform::Writer& out) : out_(out) {}

    platform::Result<void> write(const responseLine& line) {
        if (err_) return platform::fail(*err_);
        auto r = line.shared ? out_.writeParts({line.head, *line.shared, line.tail}) : out_.write(line.head);
        if (!r) err_ = r.error();
        return r;
    }

private:
    platform::Writer& out_;
    std::optional<platform::Error> err_;
};

// One response line; the answer to a line that did not decode carries no id.
struct lineAnswer {
    responseLine line;
    bool hasID = true;
};

lineAnswer textAnswer(std::string text, bool hasID = true) {
    lineAnswer ans;
    ans.line.head = std::move(text);
    ans.hasID = hasID;
    return ans;
}

// The response to one request line, or nothing when none is due. A request that
// runs out of memory is answered all the same, once what it held is freed: a
// tool call with an error tool result, any other method with an internal error.
std::optional<lineAnswer> answerLine(client::APIClient& api, ToolListCache& lists, SessionState& session,
                                     std::string_view line) {
    rpcRequest req;
    try {
        auto decoded = decodeRequest(line);
        if (!decoded) return textAnswer(parseErrorResponse(), false);
        req = std::move(*decoded);
    } catch (const std::bad_alloc&) {
        return textAnswer(
            encodeResponse(rpcResponse{.ID = "", .Result = std::nullopt,
                                       .Error = rpcError{kInternalError, "out of memory reading the request"}}),
            false);
    }
    try {
        mcpAnswer ans = handleMCP(api, lists, session, req);
        if (!ans.respond) return std::nullopt;
        return lineAnswer{encodeResponseLine(rpcResponse{
            .ID = req.ID, .Result = std::move(ans.result), .Error = std::move(ans.error)})};
    } catch (const std::bad_alloc&) {
        if (req.ID.empty() || req.ID == "null") return std::nullopt;
        const std::string what = "out of memory while running " + req.Method;
        if (req.Method == "tools/call")
            return textAnswer(encodeResponse(
                rpcResponse{.ID = req.ID, .Result = mcpErrorResult(platform::Error(what)), .Error = std::nullopt}));
        return textAnswer(
            encodeResponse(rpcResponse{.ID = req.ID, .Result = std::nullopt, .Error = rpcError{kInternalError, what}}));
    }
}

}  // namespace

platform::Result<void> serveMCP(client::APIClient& api, platform::Reader& in,
                                platform::Writer& out, platform::Writer& diag) {
    // A tool list handles buffers of megabytes (the document, the answer, the
    // line). Served from the heap, memory one of them frees is reused by the
    // next; the C library moves to this itself after the first large free, and
    // saying so at the start spares the first list a page fault per page.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // A tool list answer runs to megabytes too: an output pipe of 1 MiB instead
    // of 64 KiB takes it with a few stalls on the host's reads, not dozens.
    out.expectWrites(size_t{1} << 20);
    platform::LineReader lines(in);
    channel ch(out);
    ToolListCache lists(api.cfg().MCPToolFilter);
    SessionState session;
    for (;;) {
        auto next = lines.next();
        if (!next) return platform::fail(next.error());
        if (!*next) break;
        std::string_view line = platform::trimSpace(**next);
        if (line.empty()) continue;
        auto ans = answerLine(api, lists, session, line);
        if (!ans) continue;
        // A lost answer without an id is not reported; the next write reports it.
        if (auto w = ch.write(ans->line); !w && ans->hasID) return w;
    }
    (void)diag.write("kavrel MCP stdio closed\n");
    return {};
}

}  // namespace mcp
