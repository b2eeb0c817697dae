// service.h
// The request core: every exchange with the Kavrel service is the method and
// the URL of a path on BaseURL's origin (originURL, url.h) over a transport, with
// the service's error model. Exchanges may
// run from several threads at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/catalog.h"
#include "client/transport.h"
#include "base/error.h"
#include "base/mutex.h"

namespace client {

// A service response outside 200-299. Found by type anywhere in an error chain.
struct HTTPStatusError {
    int Status = 0;
    std::string Message;  // trimmed body, first 2000 bytes
};

// "Kavrel returned HTTP %d: %s", carrying an HTTPStatusError.
platform::Error apiError(int status, std::string_view body);

class Service {
public:
    // Each exchange takes a transport of its own: an idle one, the most recently
    // used first (so that calls one after another keep one connection), else a
    // new one from `make`. As many exist as exchanges ever ran at once.
    Service(std::string baseURL, TransportFactory make);
    // One transport for every exchange: concurrent exchanges wait for one another.
    Service(std::string baseURL, std::unique_ptr<Transport> transport);

    const std::string& baseURL() const { return baseURL_; }

    // One exchange: `method` on originURL(BaseURL, path), the headers in the order
    // given, the body when present; a path that URL refuses gives "request not
    // sent: %w" and nothing is sent. Returns the response body (at most
    // 16 MiB) for a status in 200-299 (stored in *status when given), apiError for
    // any other status; a failed body read comes back unchanged, and no response
    // at all as "<noResponse>: %w". `stop` ends the exchange early
    // (TransportRequest::stop).
    platform::Result<std::string> exchange(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body, Headers headers,
                                           std::string_view noResponse, std::stop_token stop = {},
                                           int* status = nullptr);

    // An exchange with the standard headers: Content-Type "application/json" with a
    // body, Authorization when `authorization` is not empty, Accept
    // "application/json", User-Agent "kavrel-client/<version>"; no response gives
    // "request failed: %w".
    platform::Result<std::string> request(std::string_view method, std::string_view path,
                                          const std::optional<std::string>& body,
                                          std::string_view authorization, std::stop_token stop = {});

    // GET /v1/catalog without credentials, decoded anew every time; an undecodable
    // body gives "catalog response was invalid: %w".
    platform::Result<Catalog> catalog(std::stop_token stop = {});

    // A GET with the standard headers, no credentials, and `conditions` (such as
    // If-None-Match) after them. The whole response for a status in 200-299 and
    // for 304 Not Modified; errors as for request. `stop` as for exchange.
    platform::Result<TransportResponse> conditionalGet(std::string_view path, const Headers& conditions,
                                                       std::stop_token stop = {});

private:
    // One exchange; the response whatever its status.
    platform::Result<TransportResponse> send(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body, Headers headers,
                                             std::string_view noResponse, std::stop_token stop);
    static Headers standardHeaders(const std::optional<std::string>& body, std::string_view authorization);
    std::unique_ptr<Transport> take();
    // Runs in a destructor: the room it fills was made by take(), so it never
    // allocates and never throws.
    void giveBack(std::unique_ptr<Transport> t) noexcept;

    std::string baseURL_;
    TransportFactory make_;  // empty: the one transport is shared
    platform::Mutex mu_;
    std::condition_variable idleChanged_;
    std::vector<std::unique_ptr<Transport>> idle_ GUARDED_BY(mu_);  // with room for every transport made
    size_t made_ GUARDED_BY(mu_) = 0;                                // by make_
};

}  // namespace client
