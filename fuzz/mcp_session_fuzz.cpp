// Drives the MCP session core with random interleavings of requests, cancellations,
// responses nobody asked for, pauses and the end of the input, over an in-process
// service that serves exchanges in parallel and aborts a paid one when its caller
// stops it.
//
// Input: a program of one-byte operations, most followed by a one-byte argument:
//   call ID, call with progress ID, cancel ID, ping ID, tools/list ID,
//   response ID, pause N (N x 64 microseconds), raw line (up to the next "\n").
// A first byte with its top bit set makes the core one for three sessions, the
// argument's high bits naming the session each message comes from.
// The input's end is the end of the session. Whatever the program, these hold:
// finish() succeeds; every message is one line of JSON; no request is answered
// more often than its session sent it; every paid request the service received stays
// booked (a stopped one as uncertain) and nothing else does; the ledger counts
// at most as many successes as paid requests.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "fake_service.h"
#include "files.h"
#include "json/json.h"
#include "mcp/rpc.h"
#include "mcp/session.h"
#include "support/fakes.h"

namespace {

constexpr std::string_view kCatalog = R"({"endpoints":[
  {"path":"/api/echo","method":"POST","cost_sats":1,"description":"Echo."},
  {"path":"/api/search","method":"GET","cost_sats":1,"description":"Search."}]})";

std::atomic<int64_t> paidRequests{0};

// Stateless, so each exchange may have a transport of its own.
class ParallelService final : public client::Transport {
public:
    platform::Result<client::TransportResponse> send(const client::TransportRequest& req) override {
        const std::string path = mcptest::FakeService::pathOf(req.url);
        if (path == "/v1/catalog") return ok(std::string(kCatalog));
        if (path == "/openapi.json") return ok("{}");
        if (path == "/v1/balance") return ok(R"({"balance_sats":1})");
        ++paidRequests;
        std::this_thread::yield();
        if (req.stop.stop_requested()) return platform::fail("aborted by the caller");
        return ok(req.body ? *req.body : path);
    }

private:
    static client::TransportResponse ok(std::string body) { return client::TransportResponse{200, std::move(body)}; }
};

// Checks every message as it goes out, and counts the answers per request id.
class CheckingSink final : public mcp::Sink {
public:
    platform::Result<void> send(const mcp::Outgoing& m) override {
        if (const std::string line = m.text(); !line.empty()) {
            if (line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
            if (!json::valid(std::string_view(line).substr(0, line.size() - 1))) std::abort();
        }
        // Ids that are neither strings nor numbers are answered but cannot be
        // told apart (nor cancelled); they are not counted.
        if (const std::string key = mcp::idKey(m.requestID); m.closes && !m.line.empty() && !key.empty()) {
            std::lock_guard lock(mu_);
            ++answers[key];
        }
        return {};
    }
    std::mutex mu_;
    std::map<std::string, int> answers;
};

struct Counters {
    int64_t api = 0, calls = 0;
};

Counters counters(client::APIClient& api) {
    auto u = api.usage();
    if (!u) std::abort();
    return {u->APISats, u->Calls};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testing_support::TempDir dir;
    client::Config cfg = mcptest::testConfig(dir.path());
    cfg.DailyBudgetSats = int64_t{1} << 40;
    cfg.MCPConcurrency = 3;
    client::APIClient api(cfg, platform::fakeEnv({{"KAVREL_TOKEN", "fuzz-token"}}),
                          client::TransportFactory([] { return std::make_unique<ParallelService>(); }));
    const Counters before = counters(api);
    const int64_t paidBefore = paidRequests.load();

    // With the first byte's top bit set, one core serves three sessions (as over
    // HTTP): each message comes from the owner its id byte names, with a sink of
    // that owner's own; otherwise one session reads lines (as over standard input).
    const bool many = size > 0 && (data[0] & 0x80) != 0;
    constexpr int kOwners = 3;
    CheckingSink sinks[kOwners];
    std::map<std::string, int> requests[kOwners];
    {
        const mcp::SessionOptions options{.concurrency = 3, .queueLimit = 4};
        std::optional<mcp::Session> session;
        if (many) session.emplace(api, options);
        else session.emplace(api, sinks[0], options);
        auto send = [&](const std::string& line, int owner) {
            auto msg = mcp::decodeRequest(line);
            // Every message with an id that is not a response is answered, one
            // without a method too (as an unknown method).
            if (msg && !msg->isResponse() && msg->Method != "notifications/cancelled") {
                const std::string key = mcp::idKey(msg->ID);
                if (!key.empty()) ++requests[owner][key];
            }
            if (!many) {
                if (!session->receiveLine(line)) std::abort();
                return;
            }
            if (!msg) return;  // the HTTP transport answers what does not decode itself
            mcp::Route route{.owner = std::to_string(owner),
                             .terms = {.version = mcp::ProtocolVersion::v2025_06_18, .canAsk = false},
                             .sink = std::shared_ptr<mcp::Sink>(std::shared_ptr<mcp::Sink>(), &sinks[owner])};
            if (!session->receive(std::move(*msg), std::move(route))) std::abort();
        };
        size_t at = 0;
        auto next = [&]() -> int { return at < size ? data[at++] : 0; };
        while (at < size) {
            const int op = next() % 8;
            const int arg = op == 7 ? 0 : next();
            const std::string id = op == 7 ? "" : std::to_string(arg % 16);
            const int owner = many ? (arg / 16) % kOwners : 0;
            switch (op) {
                case 0:
                    send(R"({"jsonrpc":"2.0","id":)" + id +
                             R"(,"method":"tools/call","params":{"name":"kavrel_echo","arguments":{"n":1}}})",
                         owner);
                    break;
                case 1:
                    send(R"({"jsonrpc":"2.0","id":)" + id +
                             R"(,"method":"tools/call","params":{"name":"search","_meta":{"progressToken":)" + id +
                             "}}}",
                         owner);
                    break;
                case 2:
                    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}",
                         owner);
                    break;
                case 3: send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})", owner); break;
                case 4: send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})", owner); break;
                case 5: send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})", owner); break;
                case 6: std::this_thread::sleep_for(std::chrono::microseconds(64 * (arg % 16))); break;
                case 7: {
                    size_t end = std::string_view(reinterpret_cast<const char*>(data), size).find('\n', at);
                    if (end == std::string_view::npos || end - at > 4096) end = std::min(size, at + 4096);
                    std::string line(reinterpret_cast<const char*>(data) + at, end - at);
                    at = end < size ? end + 1 : end;
                    if (!platform::trimSpace(line).empty() && line.find('\n') == std::string::npos) send(line, 0);
                    break;
                }
            }
        }
        if (!session->finish()) std::abort();
    }

    for (int owner = 0; owner < kOwners; ++owner)
        for (const auto& [key, n] : sinks[owner].answers)
            if (n > requests[owner][key]) std::abort();
    const Counters after = counters(api);
    const int64_t paid = paidRequests.load() - paidBefore;
    if (after.api - before.api != paid) std::abort();
    if (after.calls - before.calls > paid) std::abort();
    return 0;
}
