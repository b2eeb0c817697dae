// http_dispatch.h
// The method core behind the HTTP transport for now: handleMCP, one request at a
// time on each of KAVREL_MCP_CONCURRENCY worker threads (default 4), each with its own APIClient built
// from the run's configuration (its own connections and ledger handle, as a
// separate process would have) and all with one tool list cache. Calls queue in arrival order, at most
// kQueueBound of them; one past the bound is answered at once with
// serverBusyResponse (-32000, as over stdio) and nothing is started. A request whose stop token
// is requested before a worker takes it never starts: nothing is reserved or
// sent. One already running finishes; its answer is left out.
//
// What can wait on the service or the ledger (reachesService: a tool call, a
// tools/list that is answered) always goes to the workers; the rest ("ping",
// "initialize", notifications, unknown methods) is answered from memory on the
// caller's thread, which is the event loop's and must never wait.
//
// A tool call of a session whose host can fill in a form, answered on a stream,
// asks the person on that stream when its price needs a yes (approval.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "client/api_client.h"
#include "mcp/client_requests.h"
#include "mcp/http_transport.h"
#include "mcp/tools.h"

namespace mcp {

class MethodPool final : public MessageHandler {
public:
    static constexpr size_t kWorkers = 4;
    static constexpr size_t kQueueBound = 256;

    // `workers` threads; KAVREL_MCP_CONCURRENCY's when 0 (default 4; errors as envInt's,
    // and "KAVREL_MCP_CONCURRENCY must be between 1 and 256").
    static platform::Result<size_t> configuredWorkers(const platform::Env& env);
    MethodPool(const client::Config& cfg, const platform::Env& env, size_t workers = kWorkers);
    ~MethodPool() override;  // finishes what is queued, then joins
    MethodPool(const MethodPool&) = delete;
    MethodPool& operator=(const MethodPool&) = delete;

    void handle(rpcRequest message, ClientContext client, std::stop_token stop,
                std::shared_ptr<ReplySink> sink) override;
    void drain() override;
    void deliver(const rpcRequest& response, const ClientContext& client) override;

private:
    struct job {
        rpcRequest message;
        ClientContext client;
        std::stop_token stop;
        std::shared_ptr<ReplySink> sink;
    };
    void work(const client::Config& cfg, const platform::Env& env);

    ClientRequests requests_;   // the server's own requests (approvals), for every client
    platform::Mutex inlineMu_;
    client::APIClient inline_ GUARDED_BY(inlineMu_);  // for the methods that never reach the service
    ToolListCache lists_;       // shared by the workers
    platform::Mutex mu_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<job> queue_ GUARDED_BY(mu_);
    size_t busy_ GUARDED_BY(mu_) = 0;
    bool closing_ GUARDED_BY(mu_) = false;
    std::vector<std::jthread> workers_;
};

}  // namespace mcp
