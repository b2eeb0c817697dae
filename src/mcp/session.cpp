#include "mcp/session.h"

#include <malloc.h>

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

// The end of a request that is not answered (cancelled, stopped).
Outgoing endOf(const rpcRequest& req) { return Outgoing{"", req.ID, true}; }

// The state handleMCP reads for a request served under `terms`.
void adopt(SessionState& state, const RequestTerms& terms) {
    state.version = terms.version;
    state.formElicitation = terms.canAsk;
    state.caller = terms.caller;
    state.authenticated = terms.authenticated;
}

}  // namespace

std::string ownerOf(const client::Identity& identity, std::string_view session) {
    return client::identityKey(identity) + '\n' + std::string(session);
}

struct Session::Job {
    rpcRequest req;
    std::string owner;
    std::string key;            // idKey of the request; empty when no answer is due
    std::string progressToken;  // compact JSON; empty when none was asked for
    std::stop_source stop;
    RequestTerms terms;
    std::shared_ptr<Sink> sink;
    bool started = false;    // guarded by mu_
    bool cancelled = false;  // guarded by mu_
};

void useOneHeap() {
    // A tool list handles buffers of megabytes (the document, the answer, the
    // line). Served from the heap, memory one of them frees is reused by the
    // next; the C library moves to this itself after the first large free, and
    // saying so at the start spares the first list a page fault per page.
    // NOLINTBEGIN(concurrency-mt-unsafe): set before the server starts its threads
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // The server's threads share one heap: each would otherwise reserve an arena
    // of its own (64 MiB of address space apiece), and what one frees would not
    // serve the others. The threads spend their time waiting on the network.
    mallopt(M_ARENA_MAX, 1);
    // NOLINTEND(concurrency-mt-unsafe)
}

SessionOptions SessionOptions::from(const client::Config& cfg) {
    return SessionOptions{.concurrency = static_cast<size_t>(std::max<int64_t>(1, cfg.MCPConcurrency))};
}

void Session::Lane::push(std::shared_ptr<Job> job) {
    auto& queue = waiting[job->owner];
    if (queue.empty()) turns.push_back(job->owner);
    queue.push_back(std::move(job));
    ++size;
}

std::shared_ptr<Session::Job> Session::Lane::pop() {
    std::string owner = std::move(turns.front());
    turns.pop_front();
    auto it = waiting.find(owner);
    std::shared_ptr<Job> job = std::move(it->second.front());
    it->second.pop_front();
    --size;
    if (it->second.empty()) waiting.erase(it);
    else turns.push_back(std::move(owner));
    return job;
}

void Session::Lane::erase(const std::shared_ptr<Job>& job) {
    auto it = waiting.find(job->owner);
    if (it == waiting.end()) return;
    const size_t before = it->second.size();
    std::erase(it->second, job);
    size -= before - it->second.size();
    if (!it->second.empty()) return;
    waiting.erase(it);
    std::erase(turns, job->owner);
}

Session::Session(client::APIClient& api, Sink& sink, SessionOptions options)
    : api_(api), sink_(&sink), options_(std::move(options)), toolLists_(api.cfg().MCPToolFilter) {
    start();
}

Session::Session(client::APIClient& api, SessionOptions options)
    : api_(api), sink_(nullptr), options_(std::move(options)), toolLists_(api.cfg().MCPToolFilter) {
    start();
}

void Session::start() {
    try {
        for (size_t i = 0; i < std::max<size_t>(1, options_.concurrency); ++i)
            calls_.workers.emplace_back([this] { work(calls_); });
        for (size_t i = 0; i < std::max<size_t>(1, options_.listWorkers); ++i)
            lists_.workers.emplace_back([this] { work(lists_); });
    } catch (...) {
        // A thread that cannot start fails the construction; the threads already
        // started are ended first, or joining them would wait for ever.
        (void)finish();
        throw;
    }
}

Session::~Session() { (void)finish(); }

Route Session::ownRoute() {
    Route route;
    route.terms.version = state_.version.load();
    route.terms.canAsk = state_.formElicitation.load();
    route.terms.caller = state_.caller;
    route.sink = std::shared_ptr<Sink>(std::shared_ptr<Sink>(), sink_);  // not owned
    return route;
}

platform::Result<void> Session::receive(rpcRequest message) { return take(std::move(message), nullptr); }

platform::Result<void> Session::receive(rpcRequest message, Route route) {
    return take(std::move(message), &route);
}

platform::Result<void> Session::take(rpcRequest&& message, Route* given) {
    {
        platform::MutexLock lock(mu_);
        if (outputError_) return platform::fail(*outputError_);
        if (closing_) return platform::fail("the MCP session has finished");
    }
    // What an answer to running out of memory needs, kept aside: the message
    // itself moves on to the queue.
    std::shared_ptr<Sink> sink = given != nullptr ? given->sink : nullptr;
    rpcRequest head{.JSONRPC = {}, .ID = message.ID, .Method = message.Method, .Params = {}};
    try {
        dispatch(std::move(message), given != nullptr ? std::move(*given) : ownRoute());
    } catch (const std::bad_alloc&) {
        if (auto line = outOfMemoryAnswer(head))
            emit(given != nullptr ? sink.get() : sink_, Outgoing{std::move(*line), head.ID, true});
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
            emit(sink_, Outgoing{parseErrorResponse(state_.version.load()), "", true});
            return status();
        }
        req = std::move(*decoded);
    } catch (const std::bad_alloc&) {
        emit(sink_, Outgoing{unknownIDResponse(rpcError{kInternalError, "out of memory reading the request"},
                                               state_.version.load()),
                             "", true});
        return status();
    }
    return receive(std::move(req));
}

void Session::dispatch(rpcRequest&& message, Route&& route) {
    if (message.isResponse()) {
        requests_.deliver(route.owner, message);
        return;
    }
    const std::string& m = message.Method;
    if (m == "notifications/cancelled")
        return cancel({std::move(route.owner), idKey(rawMemberAt(message.Params, {"requestId"}))});
    if (m == "tools/call") {
        std::string token = progressTokenOf(message.Params);
        return enqueue(calls_, std::move(message), std::move(route), std::move(token));
    }
    if (m == "tools/list" && reachesService(message)) return enqueue(lists_, std::move(message), std::move(route), "");
    answerNow(message, route);
}

void Session::answerNow(const rpcRequest& req, Route& route) {
    std::optional<Outgoing> answer;
    RequestOutcome told;
    try {
        // One session's initialize sets its terms; a request of many sessions
        // comes with its session's terms and changes nothing.
        SessionState routed;
        SessionState* state = &state_;
        if (sink_ == nullptr) {
            adopt(routed, route.terms);
            state = &routed;
        }
        mcpAnswer ans = handleMCP(api_, toolLists_, *state, req);
        if (ans.error) told.rpcError = ans.error->Code;
        if (ans.respond) answer = answerMessage(req, std::move(ans));
    } catch (const std::bad_alloc&) {
        told.rpcError = kInternalError;
        if (auto line = outOfMemoryAnswer(req)) answer = Outgoing{std::move(*line), req.ID, true};
    }
    if (answer && route.sink) route.sink->outcome(told);
    if (answer) emit(route.sink.get(), *answer);
}

void Session::enqueue(Lane& lane, rpcRequest&& message, Route&& route, std::string progressToken) {
    auto job = std::make_shared<Job>();
    job->req = std::move(message);
    const rpcRequest& req = job->req;
    job->owner = std::move(route.owner);
    if (!req.ID.empty()) job->key = idKey(req.ID);
    job->progressToken = std::move(progressToken);
    job->stop = std::move(route.stop);
    job->terms = std::move(route.terms);
    job->sink = std::move(route.sink);
    bool busy = false;
    {
        platform::MutexLock lock(mu_);
        if (lane.size >= options_.queueLimit) {
            busy = true;
        } else {
            lane.push(job);
            if (!job->key.empty()) inFlight_.emplace(InFlightKey{job->owner, job->key}, job);
        }
    }
    if (!busy) {
        lane.ready.notify_one();
        return;
    }
    if (req.ID.empty() || req.ID == "null") return;
    if (job->sink) job->sink->outcome(RequestOutcome{.rpcError = kServerBusy});
    emit(job->sink.get(), Outgoing{serverBusyResponse(req.ID), req.ID, true});
}

void Session::work(Lane& lane) {
    // A worker's own client, when each is to have one, lives on its thread.
    std::unique_ptr<client::APIClient> own = options_.clientPerWorker ? options_.clientPerWorker() : nullptr;
    client::APIClient& api = own ? *own : api_;
    for (;;) {
        std::shared_ptr<Job> job;
        bool skip = false;
        {
            platform::MutexLock lock(mu_);
            lane.ready.wait(lock.native(), [&]() REQUIRES(mu_) { return closing_ || lane.size > 0; });
            if (lane.size == 0) return;
            job = lane.pop();
            job->started = true;
            // With the output gone no answer could be written, and a stopped
            // request is not to start: either way nothing of it runs.
            if (outputError_ || job->stop.stop_requested()) {
                forget(*job);
                skip = true;
            }
        }
        if (skip) emit(job->sink.get(), endOf(job->req));
        else run(api, *job);
    }
}

void Session::run(client::APIClient& api, Job& job) {
    Sink* sink = job.sink.get();
    std::optional<Outgoing> answer;
    RequestOutcome told;
    CallReport report;
    try {
        CallContext call{.stop = job.stop.get_token(), .onStage = {}, .approve = {}};
        call.identity = job.terms.identity;
        if (sink != nullptr && job.req.Method == "tools/call") call.report = &report;
        if (!job.progressToken.empty()) {
            call.onStage = [this, &job, sink](client::CallStage stage) {
                if (job.stop.stop_requested()) return;
                emit(sink, Outgoing{progressNotification(job.progressToken, static_cast<int>(stage) + 1), job.req.ID,
                                    false});
            };
        }
        if (job.terms.canAsk)
            call.approve = [this, &job](const client::ApprovalQuestion& q) { return askApproval(q, job); };
        SessionState asArrived;
        adopt(asArrived, job.terms);
        mcpAnswer ans = handleMCP(api, toolLists_, asArrived, job.req, call);
        if (ans.error) told.rpcError = ans.error->Code;
        else if (call.report != nullptr) told.call = report;
        if (ans.respond) answer = answerMessage(job.req, std::move(ans));
    } catch (const std::bad_alloc&) {
        if (auto line = outOfMemoryAnswer(job.req)) answer = Outgoing{std::move(*line), job.req.ID, true};
        // A tool call out of memory gets a tool error, as a call refused by a local check.
        if (job.req.Method != "tools/call") told.rpcError = kInternalError;
        else told.call = CallReport{.tool = report.tool, .failure = client::CallFailure::Invalid};
    }
    if (sink != nullptr) sink->outcome(told);
    bool cancelled = false;
    {
        platform::MutexLock lock(mu_);
        cancelled = job.cancelled || job.stop.stop_requested();
        forget(job);
    }
    if (cancelled) {
        emit(sink, endOf(job.req));
        return;
    }
    if (answer) emit(sink, *answer);
}

void Session::forget(const Job& job) {
    for (auto [it, end] = inFlight_.equal_range(InFlightKey{job.owner, job.key}); it != end; ++it) {
        if (it->second.get() == &job) {
            inFlight_.erase(it);
            return;
        }
    }
}

void Session::cancel(const InFlightKey& key) {
    if (key.second.empty()) return;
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
            for (Lane* lane : {&calls_, &lists_}) lane->erase(job);
            dropped.push_back(std::move(job));
            it = inFlight_.erase(it);
        }
    }
    for (const auto& job : running) job->stop.request_stop();
    for (const auto& job : dropped) emit(job->sink.get(), endOf(job->req));
}

void Session::emit(Sink* sink, const Outgoing& message) {
    if (sink == nullptr) return;
    auto sent = sink->send(message);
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
    return mcp::askApproval(requests_, job.owner, toClient(job.sink.get(), job.req.ID), question,
                            job.stop.get_token());
}

ClientRequests::Send Session::toClient(Sink* sink, std::string relatedTo) {
    return [this, sink, relatedTo = std::move(relatedTo)](std::string message) {
        emit(sink, Outgoing{std::move(message), relatedTo, false});
    };
}

platform::Result<std::string> Session::requestClient(std::string_view method, std::string_view params,
                                                     std::string_view relatedTo, std::chrono::milliseconds timeout,
                                                     std::stop_token stop) {
    return requests_.ask("", method, params, timeout, std::move(stop), toClient(sink_, std::string(relatedTo)));
}

}  // namespace mcp
