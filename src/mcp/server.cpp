#include "mcp/server.h"

#include <malloc.h>

#include <optional>

#include "mcp/methods.h"
#include "mcp/rpc.h"
#include "platform/line_reader.h"
#include "platform/text.h"

namespace mcp {

namespace {

// The output channel: after the first failed write every later write fails at
// once with that same error and writes nothing.
class channel {
public:
    explicit channel(platform::Writer& out) : out_(out) {}

    platform::Result<void> write(std::string_view line) {
        if (err_) return platform::fail(*err_);
        auto r = out_.write(line);
        if (!r) err_ = r.error();
        return r;
    }

private:
    platform::Writer& out_;
    std::optional<platform::Error> err_;
};

}  // namespace

platform::Result<void> serveMCP(client::APIClient& api, platform::Reader& in,
                                platform::Writer& out, platform::Writer& diag) {
    // A tool list handles buffers of megabytes (the document, the answer, the
    // line). Served from the heap, memory one of them frees is reused by the
    // next; the C library moves to this itself after the first large free, and
    // saying so at the start spares the first list a page fault per page.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    platform::LineReader lines(in);
    channel ch(out);
    for (;;) {
        auto next = lines.next();
        if (!next) return platform::fail(next.error());
        if (!*next) break;
        std::string_view line = platform::trimSpace(**next);
        if (line.empty()) continue;
        auto req = decodeRequest(line);
        if (!req) {
            (void)ch.write(parseErrorResponse());
            continue;
        }
        mcpAnswer ans = handleMCP(api, *req);
        if (!ans.respond) continue;
        std::string resp = encodeResponse(
            rpcResponse{.ID = req->ID, .Result = std::move(ans.result), .Error = std::move(ans.error)});
        if (auto w = ch.write(resp); !w) return w;
    }
    (void)diag.write("kavrel MCP stdio closed\n");
    return {};
}

}  // namespace mcp
