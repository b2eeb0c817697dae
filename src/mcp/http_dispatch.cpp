#include "mcp/http_dispatch.h"

#include <new>

#include "client/config.h"
#include "mcp/approval.h"
#include "mcp/methods.h"

namespace mcp {

namespace {

// The owner of the server's requests made for `client`: its name and session.
std::string ownerOf(const ClientContext& client) { return client.client + '\n' + client.session; }

// The response to one request, or nothing when none is due. Running out of
// memory is answered as over stdio: a tool call with an error tool result, any
// other method with an internal error.
// Each request is a session of its own, of the version its MCP-Protocol-Version
// header names (the transport has refused any other); a tool call is booked in
// the journal under the client's name from the tokens file.
// A tool call that asks for progress is told of each stage on `sink`; one whose
// host can fill in a form is asked for a yes there (through `requests`).
std::optional<std::string> answer(client::APIClient& api, ToolListCache& lists, const rpcRequest& req,
                                  const ClientContext& client, std::stop_token stop = {},
                                  ReplySink* sink = nullptr, ClientRequests* requests = nullptr) {
    SessionState session;
    session.version = supportedVersion(client.protocolVersion).value_or(ProtocolVersion::v2025_03_26);
    session.formElicitation = client.formElicitation;
    session.caller = client.client;
    session.authenticated = !client.client.empty();
    try {
        CallContext call{.stop = stop, .onStage = {}, .approve = {}};
        if (std::string token = req.Method == "tools/call" && sink != nullptr ? progressTokenOf(req.Params) : "";
            !token.empty()) {
            call.onStage = [sink, stop, token = std::move(token)](client::CallStage stage) {
                if (!stop.stop_requested()) sink->notify(progressNotification(token, static_cast<int>(stage) + 1));
            };
        }
        if (req.Method == "tools/call" && client.formElicitation && hasElicitation(session.version.load()) &&
            sink != nullptr && requests != nullptr && sink->streams()) {
            call.approve = [sink, stop, requests, owner = ownerOf(client)](const client::ApprovalQuestion& q) {
                return askApproval(*requests, owner, [sink](std::string m) { sink->notify(std::move(m)); }, q, stop);
            };
        }
        mcpAnswer ans = handleMCP(api, lists, session, req, call);
        if (!ans.respond) return std::nullopt;
        return encodeResponse(rpcResponse{.ID = req.ID, .Result = std::move(ans.result), .Error = std::move(ans.error)});
    } catch (const std::bad_alloc&) {
        return outOfMemoryAnswer(req);
    }
}

}  // namespace

platform::Result<size_t> MethodPool::configuredWorkers(const platform::Env& env) {
    auto n = client::envInt(env, "KAVREL_MCP_CONCURRENCY", int64_t(kWorkers));
    if (!n) return platform::fail(n.error());
    if (*n < 1 || *n > 256) return platform::fail("KAVREL_MCP_CONCURRENCY must be between 1 and 256");
    return static_cast<size_t>(*n);
}

MethodPool::MethodPool(const client::Config& cfg, const platform::Env& env, size_t workers)
    : inline_(cfg, env), lists_(cfg.MCPToolFilter) {
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this, cfg, env] { work(cfg, env); });
}

MethodPool::~MethodPool() {
    requests_.close();  // no response can come any more
    {
        platform::MutexLock lock(mu_);
        closing_ = true;
    }
    ready_.notify_all();
    workers_.clear();  // joins; the queue is emptied first
}

void MethodPool::handle(rpcRequest message, ClientContext client, std::stop_token stop,
                        std::shared_ptr<ReplySink> sink) {
    if (!reachesService(message)) {
        std::optional<std::string> reply;
        {
            platform::MutexLock lock(inlineMu_);  // the transport's threads share inline_
            reply = answer(inline_, lists_, message, client);
        }
        sink->finish(std::move(reply));
        return;
    }
    {
        platform::MutexLock lock(mu_);
        if (queue_.size() < kQueueBound) {
            queue_.push_back(job{std::move(message), std::move(client), std::move(stop), std::move(sink)});
            lock.unlock();
            ready_.notify_one();
            return;
        }
    }
    if (message.ID.empty() || message.ID == "null") return sink->finish(std::nullopt);
    sink->finish(serverBusyResponse(message.ID));
}

void MethodPool::deliver(const rpcRequest& response, const ClientContext& client) {
    requests_.deliver(ownerOf(client), response);
}

void MethodPool::drain() {
    platform::MutexLock lock(mu_);
    idle_.wait(lock.native(), [&]() REQUIRES(mu_) { return queue_.empty() && busy_ == 0; });
}

void MethodPool::work(const client::Config& cfg, const platform::Env& env) {
    client::APIClient api(cfg, env);
    for (;;) {
        job j;
        {
            platform::MutexLock lock(mu_);
            ready_.wait(lock.native(), [&]() REQUIRES(mu_) { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            j = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
        }
        // Cancelled while waiting: it never starts.
        if (j.stop.stop_requested()) j.sink->finish(std::nullopt);
        else j.sink->finish(answer(api, lists_, j.message, j.client, j.stop, j.sink.get(), &requests_));
        j.sink.reset();
        {
            platform::MutexLock lock(mu_);
            --busy_;
            if (queue_.empty() && busy_ == 0) idle_.notify_all();
        }
    }
}

}  // namespace mcp
