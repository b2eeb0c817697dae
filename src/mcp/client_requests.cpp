#include "mcp/client_requests.h"

#include <utility>

#include "base/deadline.h"
#include "json/json.h"

namespace mcp {

namespace {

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

platform::Error noResponse(const std::string& method, std::string_view why, NoResponse kind) {
    return platform::Error::withPayload(method + ": " + std::string(why), kind);
}

}  // namespace

platform::Result<std::string> ClientRequests::ask(std::string_view owner, std::string_view method,
                                                  std::string_view params, std::chrono::milliseconds timeout,
                                                  std::stop_token stop, const Send& send) {
    const std::string name(method);
    std::string id;
    {
        platform::MutexLock lock(mu_);
        if (closed_) return platform::fail(noResponse(name, "the input has ended", NoResponse::InputEnded));
        id = std::to_string(nextID_++);
        pending_[id].owner = std::string(owner);
    }
    send(encodeRequest(id, method, params));

    platform::MutexLock lock(mu_);
    const auto deadline = platform::Deadline::after(timeout);
    changed_.wait_until(lock.native(), stop, deadline.at(), [&]() REQUIRES(mu_) { return pending_[id].done || closed_; });
    Pending answer = std::move(pending_[id]);
    pending_.erase(id);
    const bool ended = closed_;
    lock.unlock();

    if (answer.done) {
        if (answer.error) {
            const std::string text = name + " failed: " + answer.error->message;
            return platform::fail(platform::Error::withPayload(text, std::move(*answer.error)));
        }
        return std::move(answer.result);
    }
    if (ended) return platform::fail(noResponse(name, "the input has ended", NoResponse::InputEnded));
    const bool stopped = stop.stop_requested();
    const std::string why = stopped ? std::string("cancelled") : "no response within " + std::to_string(timeout.count()) + " ms";
    std::string notice = R"({"reason":)";
    json::appendQuoted(notice, why, true);
    notice += R"(,"requestId":)" + id + "}";
    send(encodeNotification("notifications/cancelled", notice));
    return platform::fail(noResponse(name, why, stopped ? NoResponse::Stopped : NoResponse::TimedOut));
}

bool ClientRequests::deliver(std::string_view owner, const rpcRequest& response) {
    const std::string key = idKey(response.ID);
    {
        platform::MutexLock lock(mu_);
        auto it = pending_.find(key);
        if (it == pending_.end() || it->second.done || it->second.owner != owner) return false;
        it->second.done = true;
        if (!response.Error.empty()) it->second.error = decodeClientError(response.Error);
        else it->second.result = response.Result;
    }
    changed_.notify_all();
    return true;
}

void ClientRequests::close() {
    {
        platform::MutexLock lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace mcp
