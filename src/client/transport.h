// transport.h
// The client's view of HTTP: one exchange at a time. The program uses the libcurl
// facility; tests and the fuzzer can answer in-process.
#pragma once

#include <memory>
#include <optional>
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

// The libcurl-backed transport: proxies from the environment, total time-out per
// exchange in nanoseconds.
std::unique_ptr<Transport> newHTTPTransport(const platform::Env& env, int64_t timeoutNanos);

}  // namespace client
