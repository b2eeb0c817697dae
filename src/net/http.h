// http.h
// A general HTTP/1.1 and HTTP/2 client over libcurl.
//
// libcurl is opened on the first request (curl_library.h), so runs that never touch
// the network do not pay for loading it. Each HttpClient owns one curl handle for
// its whole life, so connections are kept alive across the requests of one run.
//
// Per exchange: one total time-out (connect, TLS, redirects, request and the whole
// response body); at most 10 redirects of http and https URLs (301, 302 and 303
// turn a request other than HEAD into a GET without body; 307 and 308 keep method
// and body); a proxy chosen for every hop from the environment (selectProxy, proxy.h);
// trusted CAs from the system's bundle file and folder, SSL_CERT_FILE replacing the
// bundle file and SSL_CERT_DIR the folder when set; no cookies, no retries, no transfer compression. The one exception to "no retries"
// is libcurl's: a request that finds its reused connection dead before any answer
// is sent once more on a fresh connection, but only a GET or HEAD without body
// and not `sensitive`; any other request then fails (it may have been billed). A response body is kept up to
// kMaxResponseBodyBytes; the rest is read and dropped, which is no error.
//
// URLs are read with parseURL (url.h), scheme and authority only; the proxy and the
// redirect rules compare hosts in canonicalHost form, as libcurl connects to them.
// The path is sent as written (CURLOPT_PATH_AS_IS): libcurl resolves no "." or
// ".." segment of it.
//
// Errors carry an HttpFailure payload (httpFailureOf) telling the caller what
// happened on the wire:
//   InvalidRequest  nothing was sent: bad method, URL or header, libcurl missing;
//   NoResponse      no final response arrived: connect, TLS, time-out before the
//                   headers, a refused or excessive redirect;
//   BodyRead        status and headers arrived, then the transfer broke or timed out.
// An exchange ended by its stop token fails as NoResponse or BodyRead alike, with
// the words "the transfer was stopped".
// Texts read like: Get "http://127.0.0.1:1/v1/catalog": <what went wrong>.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace platform {

inline constexpr size_t kMaxResponseBodyBytes = 16 << 20;  // 16,777,216
inline constexpr int kMaxRedirects = 10;

struct HttpHeader {
    std::string name;
    std::string value;
};

// Orders header names without regard to ASCII case, so lookups take any spelling.
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
// Header name (as the server spelt it first) -> values in arrival order.
using HttpHeaderMap = std::map<std::string, std::vector<std::string>, HeaderNameLess>;

struct HttpRequest {
    std::string method;                // sent as given, e.g. "GET"
    std::string url;                   // absolute http or https URL
    std::vector<HttpHeader> headers;   // sent in this order, each value on its own line
    std::optional<std::string> body;   // absent: no body; present (even empty): sent
    // The request carries a credential: a redirect to another origin (another
    // scheme, host or port; canonicalHost and effectivePort, url.h) is refused
    // instead of followed.
    bool sensitive = false;
};

struct HttpResponse {
    int status = 0;
    HttpHeaderMap headers;             // of the final response only
    std::string body;                  // at most kMaxResponseBodyBytes
    uint64_t bodyBytesReceived = 0;    // every body byte that arrived, kept or dropped
    std::string url;                   // the URL that gave the final response
};

enum class HttpFailure { InvalidRequest, NoResponse, BodyRead };

// The failure kind of an error returned by HttpClient::send, or nothing for an
// error that did not come from it.
std::optional<HttpFailure> httpFailureOf(const Error& err);

class HttpClient {
public:
    // `timeout` bounds each exchange as a whole; zero or less, or one past the
    // steady clock's range, means no limit, and a hop's time left beyond
    // libcurl's range is cut to its largest one. `env` supplies the proxy and CA
    // variables and is read at every request.
    explicit HttpClient(std::chrono::nanoseconds timeout, Env env = processEnv());
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one exchange, following redirects. Any status is a response, not
    // an error. Not for concurrent use: one exchange at a time per client.
    // Once `stop` is requested the exchange ends: before it starts nothing is
    // sent; during the transfer it is aborted (libcurl looks about once a second
    // at the latest), and the error's kind tells whether the response had started.
    Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
