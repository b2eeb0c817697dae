#include "mcp/session.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/text.h"
#include "mcp/methods.h"

namespace mcp {

namespace {

constexpr int kProgressStages = 3;  // reserved, sent, answered

// A member of the object `params` holds, as raw text; empty when there is none.
// Read with the read-only document: a call's parameters may run to megabytes.
std::string rawMemberOf(std::string_view params, std::initializer_list<std::string_view> path) {
    auto doc = json::Document::parse(params);
    if (!doc) return {};
    const json::Node* v = &doc->root();
    for (std::string_view name : path) {
        v = v->asObject().findField(name);
        if (v == nullptr) return {};
    }
    return std::string(doc->raw(*v));
}

// params._meta.progressToken of a request, compacted, when it is a string or a
// number; empty otherwise.
std::string progressTokenOf(std::string_view params) {
    return idKey(rawMemberOf(params, {"_meta", "progressToken"}));
}

ClientError decodeClientError(std::string_view raw) {
    ClientError e;
    auto doc = json::parse(raw);
    if (!doc || !doc->isObject()) return e;
    if (const json::Value* c = doc->asObject().findField("code"); c != nullptr && c->isNumber())
        e.code = static_cast<int64_t>(c->asDouble());
    if (const json::Value* m = doc->asObject().findField("message"); m != nullptr && m->isString())
        e.message = m->asString();
    return e;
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
        std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    if (outputError_) return platform::fail(*outputError_);
    return {};
}

platform::Result<void> Session::receiveLine(std::string_view line) {
    rpcRequest req;
    try {
        auto decoded = decodeRequest(line);
        if (!decoded) {
            emit(Outgoing{parseErrorResponse(), "", true});
            return status();
        }
        req = std::move(*decoded);
    } catch (const std::bad_alloc&) {
        emit(Outgoing{encodeResponse(rpcResponse{.ID = "", .Result = std::nullopt,
                                                 .Error = rpcError{kInternalError, "out of memory reading the request"}}),
                      "", true});
        return status();
    }
    return receive(std::move(req));
}

void Session::dispatch(rpcRequest&& message) {
    if (message.isResponse()) return deliver(message);
    const std::string& m = message.Method;
    if (m == "notifications/cancelled") return cancel(idKey(rawMemberOf(message.Params, {"requestId"})));
    if (m == "tools/call") {
        std::string token = progressTokenOf(message.Params);
        return enqueue(calls_, std::move(message), std::move(token));
    }
    if (m == "tools/list") return enqueue(lists_, std::move(message), "");
    answerNow(message);
}

void Session::answerNow(const rpcRequest& req) {
    std::optional<std::string> line;
    try {
        mcpAnswer ans = handleMCP(api_, toolLists_, state_, req);
        if (ans.respond)
            line = encodeResponse(rpcResponse{.ID = req.ID, .Result = std::move(ans.result), .Error = std::move(ans.error)});
    } catch (const std::bad_alloc&) {
        line = outOfMemoryAnswer(req);
    }
    if (line) emit(Outgoing{std::move(*line), req.ID, true});
}

void Session::enqueue(Lane& lane, rpcRequest&& message, std::string progressToken) {
    auto job = std::make_shared<Job>();
    job->req = std::move(message);
    const rpcRequest& req = job->req;
    if (!req.ID.empty()) job->key = idKey(req.ID);
    job->progressToken = std::move(progressToken);
    job->version = state_.version.load();
    bool busy = false;
    {
        std::lock_guard lock(mu_);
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
    emit(Outgoing{encodeResponse(rpcResponse{.ID = req.ID, .Result = std::nullopt,
                                             .Error = rpcError{kServerBusy, "server busy: too many tool calls waiting"}}),
                  req.ID, true});
}

void Session::work(Lane& lane) {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mu_);
            lane.ready.wait(lock, [&] { return closing_ || !lane.waiting.empty(); });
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
    std::optional<std::string> line;
    try {
        CallContext call{job.stop.get_token(), {}};
        if (!job.progressToken.empty()) {
            call.onStage = [this, &job](client::CallStage stage) {
                if (job.stop.stop_requested()) return;
                const int progress = static_cast<int>(stage) + 1;
                emit(Outgoing{encodeNotification("notifications/progress",
                                                 R"({"progressToken":)" + job.progressToken + R"(,"progress":)" +
                                                     platform::itoa(progress) + R"(,"total":)" +
                                                     platform::itoa(kProgressStages) + "}"),
                              job.req.ID, false});
            };
        }
        SessionState asArrived;
        asArrived.version = job.version;
        mcpAnswer ans = handleMCP(api_, toolLists_, asArrived, job.req, call);
        if (ans.respond)
            line = encodeResponse(
                rpcResponse{.ID = job.req.ID, .Result = std::move(ans.result), .Error = std::move(ans.error)});
    } catch (const std::bad_alloc&) {
        line = outOfMemoryAnswer(job.req);
    }
    bool cancelled = false;
    {
        std::lock_guard lock(mu_);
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
    if (line) emit(Outgoing{std::move(*line), job.req.ID, true});
}

void Session::cancel(const std::string& key) {
    if (key.empty()) return;
    std::vector<std::shared_ptr<Job>> running, dropped;
    {
        std::lock_guard lock(mu_);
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

void Session::deliver(const rpcRequest& response) {
    const std::string key = idKey(response.ID);
    {
        std::lock_guard lock(pendingMu_);
        auto it = pending_.find(key);
        if (it == pending_.end() || it->second.done) return;
        it->second.done = true;
        if (!response.Error.empty()) it->second.error = decodeClientError(response.Error);
        else it->second.result = response.Result;
    }
    pendingChanged_.notify_all();
}

void Session::emit(const Outgoing& message) {
    auto sent = sink_.send(message);
    // A lost message that answers nothing is not reported; the output's next
    // answer is (a failed output stays failed).
    if (sent || !message.closes || message.requestID.empty() || message.line.empty()) return;
    std::lock_guard lock(mu_);
    if (!outputError_) outputError_ = sent.error();
}

platform::Result<void> Session::finish() {
    {
        std::lock_guard lock(pendingMu_);
        inputEnded_ = true;
    }
    pendingChanged_.notify_all();
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    for (Lane* lane : {&calls_, &lists_}) {
        lane->ready.notify_all();
        for (auto& w : lane->workers)
            if (w.joinable()) w.join();
    }
    return status();
}

platform::Result<std::string> Session::requestClient(std::string_view method, std::string_view params,
                                                     std::string_view relatedTo, std::chrono::milliseconds timeout,
                                                     std::stop_token stop) {
    const std::string name(method);
    std::string id;
    {
        std::lock_guard lock(pendingMu_);
        if (inputEnded_) return platform::fail(name + ": the input has ended");
        id = std::to_string(nextID_++);
        pending_[id];
    }
    emit(Outgoing{encodeRequest(id, method, params), std::string(relatedTo), false});

    std::unique_lock lock(pendingMu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pendingChanged_.wait_until(lock, stop, deadline, [&] { return pending_[id].done || inputEnded_; });
    Pending answer = std::move(pending_[id]);
    pending_.erase(id);
    const bool ended = inputEnded_;
    lock.unlock();

    if (answer.done) {
        if (answer.error) {
            const std::string text = name + " failed: " + answer.error->message;
            return platform::fail(platform::Error::withPayload(text, std::move(*answer.error)));
        }
        return std::move(answer.result);
    }
    if (ended) return platform::fail(name + ": the input has ended");
    const std::string why = stop.stop_requested() ? std::string("cancelled")
                                                  : "no response within " + std::to_string(timeout.count()) + " ms";
    std::string notice = R"({"reason":)";
    json::appendQuoted(notice, why, true);
    notice += R"(,"requestId":)" + id + "}";
    emit(Outgoing{encodeNotification("notifications/cancelled", notice), std::string(relatedTo), false});
    return platform::fail(name + ": " + why);
}

}  // namespace mcp
