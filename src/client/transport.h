// transport.h
// The client's view of HTTP: one exchange at a time per transport (a Service
// gives concurrent users one each). The program uses the libcurl facility; tests
// and the fuzzer can answer in-process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TransportRequest {
    std::string method;
    std::string url;
    Headers headers;  // sent in this order
    std::optional<std::string> body;
    bool carriesCredential = false;  // never follow a redirect that would leak it
    // Requested when the caller gives up: the exchange ends as soon as the
    // transport can tell (the libcurl transport aborts the transfer).
    std::stop_token stop{};
};

struct TransportResponse {
    TransportResponse() = default;
    TransportResponse(int status, std::string body, Headers headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}

    int status = 0;
    std::string body;  // at most 16 MiB; the rest dropped
    Headers headers;   // of the final response: name as first spelt, one pair per value
};

// The first value of header `name` (any letter case), or nothing.
const std::string* findHeader(const Headers& headers, std::string_view name);

// Attached to a transport error whose response had already started (status and
// headers arrived) when the body read failed; absent when no response arrived.
struct BodyReadFailure {};

class Transport {
public:
    virtual ~Transport() = default;
    virtual platform::Result<TransportResponse> send(const TransportRequest& req) = 0;
};

// Makes a transport for one more concurrent user.
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

// The libcurl-backed transport: proxies from the environment, one total time-out
// per exchange.
std::unique_ptr<Transport> newHTTPTransport(const platform::Env& env, std::chrono::nanoseconds timeout);

}  // namespace client
