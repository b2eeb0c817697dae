#include "mcp/session.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/text.h"
#include "mcp/approval.h"
#include "mcp/methods.h"

namespace mcp {

namespace {

// The answer to `req` as one message; a result of shared raw text (a kept tool
// list of megabytes) is not copied into it.
Outgoing answerMessage(const rpcRequest& req, mcpAnswer&& ans) {
    responseLine parts = encodeResponseLine(
        rpcResponse{.ID = req.ID, .Result = std::move(ans.result), .Error = std::move(ans.error)});
    return Outgoing{std::move(parts.head), req.ID, true, std::move(parts.shared), std::move(parts.tail)};
}

}  // namespace

struct Session::Job {
    rpcRequest req;
    std::string key;            // idKey of the request; empty when no answer is due
    std::string progressToken;  // compact JSON; empty when none was asked for
    std::stop_source stop;
    // The version agreed when the request arrived: an initialize read after it
    // does not change what its answer shows.
    ProtocolVersion version = ProtocolVersion::v2024_11_05;
    bool canAsk = false;     // the host declared form elicitation before it
    std::string caller;      // the host's name as initialize gave it before the request
    bool started = false;    // guarded by mu_
    bool cancelled = false;  // guarded by mu_
};

SessionOptions SessionOptions::from(const client::Config& cfg) {
    return SessionOptions{.concurrency = static_cast<size_t>(std::max<int64_t>(1, cfg.MCPConcurrency))};
}

Session::Session(client::APIClient& api, Sink& sink, SessionOptions options)
    : api_(api), sink_(sink), options_(options), toolLists_(api.cfg().MCPToolFilter) {
    for (size_t i = 0; i < std::max<size_t>(1, options_.concurrency); ++i)
        calls_.workers.emplace_back([this] { work(calls_); });
    lists_.workers.emplace_back([this] { work(lists_); });
}

Session::~Session() { (void)finish(); }

platform::Result<void> Session::receive(rpcRequest message) {
    {
        platform::MutexLock lock(mu_);
        if (outputError_) return platform::fail(*outputError_);
        if (closing_) return platform::fail("the MCP session has finished");
    }
    // What an answer to running out of memory needs, kept aside: the message
    // itself moves on to the queue.
    rpcRequest head{.JSONRPC = {}, .ID = message.ID, .Method = message.Method, .Params = {}};
    try {
        dispatch(std::move(message));
    } catch (const std::bad_alloc&) {
        if (auto line = outOfMemoryAnswer(head)) emit(Outgoing{std::move(*line), head.ID, true});
    }
    return status();
}

platform::Result<void> Session::status() {
    platform::MutexLock lock(mu_);
    if (outputError_) return platform::fail(*outputError_);
    return {};
}

platform::Result<void> Session::receiveLine(std::string_view line) {
    rpcRequest req;
    try {
        auto decoded = decodeRequest(line);
        if (!decoded) {
            emit(Outgoing{parseErrorResponse(state_.version.load()), "", true});
            return status();
        }
        req = std::move(*decoded);
    } catch (const std::bad_alloc&) {
        emit(Outgoing{unknownIDResponse(rpcError{kInternalError, "out of memory reading the request"},
                                        state_.version.load()),
                      "", true});
        return status();
    }
    return receive(std::move(req));
}

void Session::dispatch(rpcRequest&& message) {
    if (message.isResponse()) return deliver(message);
    const std::string& m = message.Method;
    if (m == "notifications/cancelled") return cancel(idKey(rawMemberAt(message.Params, {"requestId"})));
    if (m == "tools/call") {
        std::string token = progressTokenOf(message.Params);
        return enqueue(calls_, std::move(message), std::move(token));
    }
    if (m == "tools/list" && reachesService(message)) return enqueue(lists_, std::move(message), "");
    answerNow(message);
}

void Session::answerNow(const rpcRequest& req) {
    std::optional<Outgoing> answer;
    try {
        mcpAnswer ans = handleMCP(api_, toolLists_, state_, req);
        if (ans.respond) answer = answerMessage(req, std::move(ans));
    } catch (const std::bad_alloc&) {
        if (auto line = outOfMemoryAnswer(req)) answer = Outgoing{std::move(*line), req.ID, true};
    }
    if (answer) emit(*answer);
}

void Session::enqueue(Lane& lane, rpcRequest&& message, std::string progressToken) {
    auto job = std::make_shared<Job>();
    job->req = std::move(message);
    const rpcRequest& req = job->req;
    if (!req.ID.empty()) job->key = idKey(req.ID);
    job->progressToken = std::move(progressToken);
    job->version = state_.version.load();
    job->canAsk = state_.formElicitation.load();
    job->caller = state_.caller;
    bool busy = false;
    {
        platform::MutexLock lock(mu_);
        if (lane.waiting.size() >= options_.queueLimit) {
            busy = true;
        } else {
            lane.waiting.push_back(job);
            if (!job->key.empty()) inFlight_.emplace(job->key, job);
        }
    }
    if (!busy) {
        lane.ready.notify_one();
        return;
    }
    if (req.ID.empty() || req.ID == "null") return;
    emit(Outgoing{serverBusyResponse(req.ID), req.ID, true});
}

void Session::work(Lane& lane) {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            platform::MutexLock lock(mu_);
            lane.ready.wait(lock.native(), [&]() REQUIRES(mu_) { return closing_ || !lane.waiting.empty(); });
            if (lane.waiting.empty()) return;
            job = std::move(lane.waiting.front());
            lane.waiting.pop_front();
            job->started = true;
            // With the output gone no answer could be written: nothing more starts.
            if (outputError_) {
                for (auto [it, end] = inFlight_.equal_range(job->key); it != end; ++it) {
                    if (it->second == job) {
                        inFlight_.erase(it);
                        break;
                    }
                }
                continue;
            }
        }
        run(*job);
    }
}

void Session::run(Job& job) {
    std::optional<Outgoing> answer;
    try {
        CallContext call{.stop = job.stop.get_token(), .onStage = {}, .approve = {}};
        if (!job.progressToken.empty()) {
            call.onStage = [this, &job](client::CallStage stage) {
                if (job.stop.stop_requested()) return;
                emit(Outgoing{progressNotification(job.progressToken, static_cast<int>(stage) + 1), job.req.ID, false});
            };
        }
        if (job.canAsk) call.approve = [this, &job](const client::ApprovalQuestion& q) { return askApproval(q, job); };
        SessionState asArrived;
        asArrived.version = job.version;
        asArrived.formElicitation = job.canAsk;
        asArrived.caller = job.caller;
        mcpAnswer ans = handleMCP(api_, toolLists_, asArrived, job.req, call);
        if (ans.respond)
            answer = answerMessage(job.req, std::move(ans));
    } catch (const std::bad_alloc&) {
        if (auto line = outOfMemoryAnswer(job.req)) answer = Outgoing{std::move(*line), job.req.ID, true};
    }
    bool cancelled = false;
    {
        platform::MutexLock lock(mu_);
        cancelled = job.cancelled;
        for (auto [it, end] = inFlight_.equal_range(job.key); it != end; ++it) {
            if (it->second.get() == &job) {
                inFlight_.erase(it);
                break;
            }
        }
    }
    if (cancelled) {
        emit(Outgoing{"", job.req.ID, true});
        return;
    }
    if (answer) emit(*answer);
}

void Session::cancel(const std::string& key) {
    if (key.empty()) return;
    std::vector<std::shared_ptr<Job>> running, dropped;
    {
        platform::MutexLock lock(mu_);
        for (auto [it, end] = inFlight_.equal_range(key); it != end;) {
            std::shared_ptr<Job> job = it->second;
            job->cancelled = true;
            if (job->started) {
                running.push_back(std::move(job));
                ++it;
                continue;
            }
            for (Lane* lane : {&calls_, &lists_}) std::erase(lane->waiting, job);
            dropped.push_back(std::move(job));
            it = inFlight_.erase(it);
        }
    }
    for (const auto& job : running) job->stop.request_stop();
    for (const auto& job : dropped) emit(Outgoing{"", job->req.ID, true});
}

void Session::deliver(const rpcRequest& response) { requests_.deliver("", response); }

void Session::emit(const Outgoing& message) {
    auto sent = sink_.send(message);
    // A lost message that answers nothing is not reported; the output's next
    // answer is (a failed output stays failed).
    if (sent || !message.closes || message.requestID.empty() || message.line.empty()) return;
    platform::MutexLock lock(mu_);
    if (!outputError_) outputError_ = sent.error();
}

platform::Result<void> Session::finish() {
    requests_.close();
    {
        platform::MutexLock lock(mu_);
        closing_ = true;
    }
    for (Lane* lane : {&calls_, &lists_}) {
        lane->ready.notify_all();
        for (auto& w : lane->workers)
            if (w.joinable()) w.join();
    }
    return status();
}

platform::Result<client::Approval> Session::askApproval(const client::ApprovalQuestion& question, Job& job) {
    return mcp::askApproval(requests_, "", toClient(job.req.ID), question, job.stop.get_token());
}

ClientRequests::Send Session::toClient(std::string relatedTo) {
    return [this, relatedTo = std::move(relatedTo)](std::string message) {
        emit(Outgoing{std::move(message), relatedTo, false});
    };
}

platform::Result<std::string> Session::requestClient(std::string_view method, std::string_view params,
                                                     std::string_view relatedTo, std::chrono::milliseconds timeout,
                                                     std::stop_token stop) {
    return requests_.ask("", method, params, timeout, std::move(stop), toClient(std::string(relatedTo)));
}

}  // namespace mcp
