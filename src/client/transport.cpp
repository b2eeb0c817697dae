#include "client/transport.h"

#include <chrono>

#include "base/text.h"
#include "net/http.h"

namespace client {

namespace {

class HTTPTransport final : public Transport {
public:
    HTTPTransport(const platform::Env& env, std::chrono::nanoseconds timeout) : http_(timeout, env) {}

    platform::Result<TransportResponse> send(const TransportRequest& req) override {
        platform::HttpRequest hr;
        hr.method = req.method;
        hr.url = req.url;
        for (const auto& [name, value] : req.headers) hr.headers.push_back({name, value});
        hr.body = req.body;
        hr.sensitive = req.carriesCredential;
        auto resp = http_.send(hr, req.stop);
        if (!resp) {
            if (platform::httpFailureOf(resp.error()) == platform::HttpFailure::BodyRead)
                return platform::fail(
                    platform::Error::withPayload(resp.error().message(), BodyReadFailure{}));
            return platform::fail(resp.error());
        }
        TransportResponse out;
        out.status = resp->status;
        out.body = std::move(resp->body);
        for (auto& [name, values] : resp->headers)
            for (auto& value : values) out.headers.emplace_back(name, std::move(value));
        return out;
    }

private:
    platform::HttpClient http_;
};

}  // namespace

const std::string* findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [n, value] : headers)
        if (platform::equalFoldASCII(n, name)) return &value;
    return nullptr;
}

std::unique_ptr<Transport> newHTTPTransport(const platform::Env& env, std::chrono::nanoseconds timeout) {
    return std::make_unique<HTTPTransport>(env, timeout);
}

}  // namespace client
