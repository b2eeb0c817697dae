#include "mcp/stdio.h"

#include <signal.h>

#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/text.h"
#include "os/line_reader.h"
#include "os/signal_watch.h"

namespace mcp {

namespace {

// Standard output as the session's sink: one message at a time, each in one
// write (a large answer's parts gathered, never copied). After the first failed
// write every later write fails at once with that same error and writes nothing.
class StdioSink final : public Sink {
public:
    explicit StdioSink(platform::Writer& out) : out_(out) {}

    platform::Result<void> send(const Outgoing& message) override {
        if (message.line.empty()) return {};  // a cancelled request's end: nothing to write
        platform::MutexLock lock(mu_);
        if (err_) return platform::fail(*err_);
        auto r = message.shared ? out_.writeParts({message.line, *message.shared, message.tail})
                                : out_.write(message.line);
        if (!r) err_ = r.error();
        return r;
    }

private:
    platform::Mutex mu_;
    platform::Writer& out_;
    std::optional<platform::Error> err_ GUARDED_BY(mu_);
};

}  // namespace

platform::Result<void> serveMCP(client::APIClient& api, platform::Reader& in, platform::Writer& out,
                                platform::Writer& diag) {
    // Over standard input there is nothing to reload: SIGHUP (a terminal that
    // closed, or a reload asked of a service) is ignored, so that no running
    // call is cut short. A terminal that closed ends the input, and the server
    // then ends as at any end of input.
    platform::SignalWatch hangups(SIGHUP);
    return serveMCP(api, in, out, diag, SessionOptions::from(api.cfg()));
}

platform::Result<void> serveMCP(client::APIClient& api, platform::Reader& in, platform::Writer& out,
                                platform::Writer& diag, const SessionOptions& options) {
    useOneHeap();
    // A tool list answer runs to megabytes: an output pipe of 1 MiB instead of
    // 64 KiB takes it with a few stalls on the host's reads, not dozens.
    out.expectWrites(size_t{1} << 20);
    StdioSink sink(out);
    // The workers' bookings and settlements are written in shared batches.
    if (auto group = api.groupLedgerWrites(); !group) return platform::fail(group.error());
    Session session(api, sink, options);
    platform::LineReader lines(in);
    platform::Result<void> reading;
    for (;;) {
        auto next = lines.next();
        if (!next) {
            reading = platform::fail(next.error());
            break;
        }
        if (!*next) break;
        std::string_view line = platform::trimSpace(**next);
        if (line.empty()) continue;
        if (auto taken = session.receiveLine(line); !taken) break;
    }
    auto finished = session.finish();
    if (!reading) return reading;
    if (!finished) return finished;
    (void)diag.write("kavrel MCP stdio closed\n");
    return {};
}

}  // namespace mcp
