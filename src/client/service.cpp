#include "client/service.h"

#include <utility>

#include "kavrel_version.h"
#include "base/text.h"
#include "base/url.h"

namespace client {

using platform::Error;
using platform::fail;
using platform::failWrap;
using platform::Result;

namespace {

constexpr size_t kMaxStatusMessageBytes = 2000;

}  // namespace

Error apiError(int status, std::string_view body) {
    std::string message(platform::trimSpace(body));
    if (message.size() > kMaxStatusMessageBytes) message.resize(kMaxStatusMessageBytes);
    std::string text = "Kavrel returned HTTP " + std::to_string(status) + ": " + message;
    return Error::withPayload(std::move(text), HTTPStatusError{status, std::move(message)});
}

Service::Service(std::string baseURL, TransportFactory make)
    : baseURL_(std::move(baseURL)), make_(std::move(make)) {}

Service::Service(std::string baseURL, std::unique_ptr<Transport> transport) : baseURL_(std::move(baseURL)) {
    idle_.push_back(std::move(transport));
}

std::unique_ptr<Transport> Service::take() {
    platform::MutexLock lock(mu_);
    if (make_ && idle_.empty()) {
        // Room for the new one to come back to, so that giving back never allocates.
        idle_.reserve(++made_);
        lock.unlock();
        return make_();
    }
    idleChanged_.wait(lock.native(), [&]() REQUIRES(mu_) { return !idle_.empty(); });
    auto t = std::move(idle_.back());
    idle_.pop_back();
    return t;
}

void Service::giveBack(std::unique_ptr<Transport> t) noexcept {
    {
        platform::MutexLock lock(mu_);
        idle_.push_back(std::move(t));
    }
    idleChanged_.notify_one();
}

Result<TransportResponse> Service::send(std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body, Headers headers,
                                        std::string_view noResponse, std::stop_token stop) {
    // Only a path of the service's own origin is ever sent.
    auto url = platform::originURL(baseURL_, path);
    if (!url) return failWrap("request not sent", url.error());
    TransportRequest req;
    req.method = std::string(method);
    req.url = std::move(*url);
    for (const auto& [name, value] : headers)
        if (name == "Authorization") req.carriesCredential = true;
    req.headers = std::move(headers);
    req.body = body;
    req.stop = std::move(stop);
    // Given back whatever happens, a thrown out-of-memory included.
    struct Lease {
        Service& service;
        std::unique_ptr<Transport> transport;
        ~Lease() { service.giveBack(std::move(transport)); }
    } lease{*this, take()};
    auto resp = lease.transport->send(req);
    if (!resp) {
        // A failed body read comes back unchanged; no response at all is wrapped.
        if (resp.error().find<BodyReadFailure>()) return fail(resp.error());
        return failWrap(std::string(noResponse), resp.error());
    }
    return resp;
}

Result<std::string> Service::exchange(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body, Headers headers,
                                      std::string_view noResponse, std::stop_token stop, int* status) {
    auto resp = send(method, path, body, std::move(headers), noResponse, std::move(stop));
    if (!resp) return fail(resp.error());
    if (resp->status < 200 || resp->status > 299) return fail(apiError(resp->status, resp->body));
    if (status != nullptr) *status = resp->status;
    return std::move(resp->body);
}

Headers Service::standardHeaders(const std::optional<std::string>& body, std::string_view authorization) {
    Headers headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    if (!authorization.empty()) headers.emplace_back("Authorization", std::string(authorization));
    headers.emplace_back("Accept", "application/json");
    headers.emplace_back("User-Agent", std::string(kavrel::kUserAgent));
    return headers;
}

Result<std::string> Service::request(std::string_view method, std::string_view path,
                                     const std::optional<std::string>& body, std::string_view authorization,
                                     std::stop_token stop) {
    return exchange(method, path, body, standardHeaders(body, authorization), "request failed", std::move(stop));
}

Result<TransportResponse> Service::conditionalGet(std::string_view path, const Headers& conditions,
                                                  std::stop_token stop) {
    Headers headers = standardHeaders(std::nullopt, "");
    headers.insert(headers.end(), conditions.begin(), conditions.end());
    auto resp = send("GET", path, std::nullopt, std::move(headers), "request failed", std::move(stop));
    if (!resp) return fail(resp.error());
    if (resp->status != 304 && (resp->status < 200 || resp->status > 299))
        return fail(apiError(resp->status, resp->body));
    return resp;
}

Result<Catalog> Service::catalog(std::stop_token stop) {
    auto body = request("GET", "/v1/catalog", std::nullopt, "", std::move(stop));
    if (!body) return fail(body.error());
    auto decoded = decodeCatalog(*body);
    if (!decoded) return failWrap("catalog response was invalid", decoded.error());
    return decoded;
}

}  // namespace client
