#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <new>
#include <utility>

#include "base/deadline.h"
#include "base/text.h"
#include "net/curl_library.h"
#include "net/proxy.h"
#include "base/url.h"

namespace platform {
namespace {

// libcurl keeps time-outs in an int of milliseconds on some versions.
constexpr long kMaxTimeoutMs = INT_MAX;

// ---- small text helpers ----


// The text in double quotes with control bytes, quotes and backslashes escaped,
// so a hostile URL cannot break the error line.
std::string quoted(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// "GET" -> "Get", as the start of every transfer error.
std::string opName(std::string_view method) {
    std::string op = lowerASCII(method);
    if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
    return op;
}

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

Error failure(HttpFailure kind, std::string message) {
    return Error::withPayload(std::move(message), kind);
}

Error exchangeError(HttpFailure kind, std::string_view method, std::string_view url,
                    std::string_view detail) {
    return failure(kind, opName(method) + " " + quoted(url) + ": " + std::string(detail));
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}


// ---- what is sent, and where ----

// Refuses a method or header that would break the request line or smuggle in
// another header, before anything is loaded or sent.
Result<void> checkRequest(const HttpRequest& request) {
    if (!isToken(request.method))
        return fail(failure(HttpFailure::InvalidRequest, "invalid HTTP method " + quoted(request.method)));
    for (const HttpHeader& h : request.headers) {
        if (!isToken(h.name))
            return fail(exchangeError(HttpFailure::InvalidRequest, request.method, request.url,
                                      "invalid header name " + quoted(h.name)));
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(exchangeError(HttpFailure::InvalidRequest, request.method, request.url,
                                      "invalid value for header " + quoted(h.name) +
                                          ": carriage return, line feed or NUL"));
    }
    return {};
}

// Where a request goes, as far as the client's own rules care: the scheme and the
// host choose the proxy; scheme, host and port decide which redirects may carry a
// credential.
struct Destination {
    std::string scheme;  // "http" or "https"
    std::string host;    // canonicalHost
    std::string port;    // effectivePort
};

// Reads scheme and host with parseURL. libcurl reads the URL again to send it, so
// whatever the two could read differently is refused here: white space and control
// bytes anywhere, a port beyond 65535, an "@" inside the user name, a host name byte
// other than a letter, digit, "-", ".", "_", "~" or non-ASCII. Only the scheme and
// the authority are parsed: path, query and fragment go to libcurl as written.
Result<Destination> destinationOf(std::string_view method, std::string_view url) {
    auto invalid = [&](const std::string& why) {
        return fail(exchangeError(HttpFailure::InvalidRequest, method, url, "invalid URL: " + why));
    };
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return invalid("white space or control character " + quoted(std::string(1, static_cast<char>(c))));

    // The authority follows "scheme://", and the scheme ends at the first ":".
    const size_t colon = url.find(':');
    const bool hasAuthority = colon != std::string_view::npos && url.substr(colon + 1, 2) == "//";
    const std::string_view origin = url.substr(0, hasAuthority ? url.find_first_of("/?#", colon + 3) : url.size());
    auto parsed = parseURL(origin);
    if (!parsed) return invalid(parsed.error().message());
    if (hasAuthority && std::count(origin.begin() + colon + 3, origin.end(), '@') > 1)
        return invalid("\"@\" in the user name");
    long port = 0;
    for (char c : parsed->port)
        if ((port = port * 10 + (c - '0')) > 65535) return invalid("port " + parsed->port + " out of range");
    if (parsed->host.find(':') == std::string::npos) {  // a name or IPv4 address, not IPv6
        for (unsigned char c : parsed->host) {
            const bool ok = c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
            if (!ok) return invalid("invalid character " + quoted(std::string(1, static_cast<char>(c))) + " in host name");
        }
    }
    if (parsed->scheme.empty()) return invalid("missing protocol scheme");

    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail(exchangeError(HttpFailure::InvalidRequest, method, url,
                                  "unsupported protocol scheme " + quoted(parsed->scheme)));
    if (parsed->host.empty()) return fail(exchangeError(HttpFailure::InvalidRequest, method, url, "no host in URL"));
    return Destination{parsed->scheme, canonicalHost(parsed->host), effectivePort(*parsed)};
}

// libcurl's time-out for the next hop of an exchange bounded by `deadline`, in
// milliseconds (0: no limit), or nothing once the deadline has passed.
std::optional<long> hopTimeoutMs(const Deadline& deadline) {
    if (deadline.isNever()) return 0L;
    const int left = deadline.waitMs();
    if (left == 0) return std::nullopt;
    return std::min<long>(left, kMaxTimeoutMs);
}

// The request as it stands on the current hop: a redirect may change its method,
// URL, body and headers.
struct Hop {
    std::string method;
    std::string url;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    Destination where;
};

// POST, PUT and PATCH always send a body, if only an empty one.
bool sendsBody(const Hop& hop) {
    return hop.body.has_value() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
}

// The header lines for libcurl, plus empty ones that keep it from adding Expect,
// Accept or (with a body) Content-Type of its own.
Result<Slist> headerList(const CurlLibrary& curl, const Hop& hop) {
    Slist list(nullptr, SlistCleanup{curl.slist_free_all});
    bool hasAccept = false, hasContentType = false, hasExpect = false;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl.slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        (void)list.release();  // `next` heads the same nodes, one more at the end
        list.reset(next);
        return true;
    };
    bool ok = true;
    for (const HttpHeader& h : hop.headers) {
        hasAccept |= equalFoldASCII(h.name, "Accept");
        hasContentType |= equalFoldASCII(h.name, "Content-Type");
        hasExpect |= equalFoldASCII(h.name, "Expect");
        // "Name;" is libcurl's way to send a header with an empty value.
        ok &= append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!hasExpect) ok &= append("Expect:");
    if (!hasAccept) ok &= append("Accept:");
    if (sendsBody(hop) && !hasContentType) ok &= append("Content-Type:");
    if (!ok) return fail(exchangeError(HttpFailure::InvalidRequest, hop.method, hop.url, "out of memory"));
    return list;
}

// ---- one hop on the wire ----

// What arrives during one perform: the headers of the last response block and
// its body, capped.
struct Exchange {
    int status = 0;
    bool headersDone = false;  // the final (non-1xx) response's headers are complete
    HttpHeaderMap headers;
    std::string lastName;      // for obsolete line folding
    std::string body;
    uint64_t received = 0;
    CURL* handle = nullptr;
    const CurlLibrary* curl = nullptr;
    bool reserved = false;
    // libcurl sends a request again on a fresh connection when a reused one died
    // before answering. That is allowed only for requests that cannot be billed
    // twice; for the others the new connection is refused and the exchange fails.
    bool mayResend = false;
    bool requestStarted = false;
    bool resendRefused = false;
    // A callback ran out of memory; the transfer was stopped there (an exception
    // must not cross libcurl's frames).
    bool outOfMemory = false;
    std::stop_token stop;
};

// libcurl's progress callback: a non-zero answer aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

int onPrereq(void* user, char*, char*, int, int) {
    static_cast<Exchange*>(user)->requestStarted = true;
    return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->requestStarted && !ex->mayResend) {
        ex->resendRefused = true;
        return CURL_SOCKET_BAD;
    }
    // Close-on-exec: helper processes started later must not inherit connections.
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t keepHeader(Exchange* ex, char* data, size_t size, size_t count) {
    const size_t total = size * count;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (ex->headersDone) return total;  // trailers are not kept
    if (line.substr(0, 5) == "HTTP/") {
        // A new response block (an interim 1xx answer came before, or none).
        ex->headers.clear();
        ex->lastName.clear();
        ex->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            size_t i = sp + 1;
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i)
                code = code * 10 + (line[i] - '0');
            ex->status = code;
        }
        return total;
    }
    if (line.empty()) {
        if (ex->status >= 200) ex->headersDone = true;
        return total;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        auto it = ex->headers.find(ex->lastName);
        if (it != ex->headers.end() && !it->second.empty()) {
            std::string_view more = trimBlanks(line);
            if (!more.empty()) {
                it->second.back() += ' ';
                it->second.back() += more;
            }
        }
        return total;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return total;
    std::string name(line.substr(0, colon));
    auto it = ex->headers.try_emplace(std::move(name)).first;
    it->second.emplace_back(trimBlanks(line.substr(colon + 1)));
    ex->lastName = it->first;
    return total;
}

size_t keepBody(Exchange* ex, char* data, size_t size, size_t count) {
    const size_t total = size * count;
    if (!ex->reserved) {
        // Reserve once from the announced length, so a large body is not copied
        // through repeated growth; bounded by the cap whatever the server claims.
        ex->reserved = true;
        curl_off_t announced = -1;
        if (ex->curl->easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0)
            ex->body.reserve(std::min<uint64_t>(static_cast<uint64_t>(announced), kMaxResponseBodyBytes));
    }
    if (ex->body.size() < kMaxResponseBodyBytes)
        ex->body.append(data, std::min(total, kMaxResponseBodyBytes - ex->body.size()));
    ex->received += total;
    return total;  // the rest is read and dropped: no error
}

// libcurl's callbacks. Returning less than was offered stops the transfer.
size_t stopWhenOutOfMemory(size_t (*keep)(Exchange*, char*, size_t, size_t), char* data, size_t size,
                           size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        return keep(ex, data, size, count);
    } catch (const std::bad_alloc&) {
        ex->outOfMemory = true;
        return 0;
    }
}
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    return stopWhenOutOfMemory(keepHeader, data, size, count, user);
}
size_t onBody(char* data, size_t size, size_t count, void* user) {
    return stopWhenOutOfMemory(keepBody, data, size, count, user);
}

// libcurl's words for a failed transfer, plus the system's reason when it had one.
std::string curlDetail(const CurlLibrary& curl, CURL* h, CURLcode rc, const char* errbuf) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // libcurl keeps the last system error across transfers, so it is only told
    // where this failure is a socket failure.
    const bool socketFailure = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
    long osErr = 0;
    if (socketFailure && curl.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
        std::string why = lowerASCII(std::generic_category().message(static_cast<int>(osErr)));
        if (lowerASCII(detail).find(why) == std::string::npos) detail += ": " + why;
    }
    return detail;
}

// The settings of one hop that come from the environment.
struct Route {
    std::string proxy;   // "" for a direct connection
    std::string caFile;  // SSL_CERT_FILE, "" when unset
    std::string caDir;   // SSL_CERT_DIR, "" when unset
};

// Sets every option of one hop on a handle reset to libcurl's defaults. Redirects
// are not followed by libcurl but by the caller, under the client's own rules.
Result<void> configure(const CurlLibrary& curl, CURL* h, const Hop& hop, long timeoutMs, const Route& route,
                       curl_slist* headers, char* errbuf, Exchange& ex) {
    static const std::string kEmpty;
    const std::string& payload = hop.body ? *hop.body : kEmpty;

    curl.easy_reset(h);  // keeps live connections, DNS and TLS session caches
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok &= curl.easy_setopt(h, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, hop.url.c_str());
    set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out as written: no dot segment is resolved
    set(CURLOPT_NOSIGNAL, 1L);
    if (curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
        set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_TIMEOUT_MS, timeoutMs);
    set(CURLOPT_PROXY, route.proxy.c_str());  // set explicitly so libcurl never reads the environment
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!route.caFile.empty()) set(CURLOPT_CAINFO, route.caFile.c_str());
    if (!route.caDir.empty()) set(CURLOPT_CAPATH, route.caDir.c_str());
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    set(CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&ex));
    if (ex.stop.stop_possible()) {
        set(CURLOPT_XFERINFOFUNCTION, &onProgress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
        set(CURLOPT_NOPROGRESS, 0L);
    }
    if (curl.easy_setopt(h, CURLOPT_PREREQFUNCTION, &onPrereq) == CURLE_OK)
        set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
    else if (!ex.mayResend)
        set(CURLOPT_FRESH_CONNECT, 1L);  // libcurl before 7.80: no way to see a resend coming
    if (hop.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (sendsBody(hop)) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        set(CURLOPT_POSTFIELDS, payload.data());
        if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else {
        set(CURLOPT_HTTPGET, 1L);
        if (hop.method != "GET") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (!ok)
        return fail(exchangeError(HttpFailure::InvalidRequest, hop.method, hop.url,
                                  "libcurl refused a transfer option"));
    return {};
}

// The answer to one hop: its status, and what the exchange collected.
struct HopResult {
    long status = 0;
    Exchange ex;
};

// Sends one hop and waits for the whole response. `errbuf` (CURL_ERROR_SIZE
// bytes) lives as long as the handle: libcurl keeps the pointer between calls.
Result<HopResult> perform(const CurlLibrary& curl, CURL* h, const Hop& hop, long timeoutMs, const Route& route,
                          bool sensitive, std::stop_token stop, char* errbuf) {
    auto headers = headerList(curl, hop);
    if (!headers) return fail(headers.error());

    errbuf[0] = '\0';
    HopResult out;
    Exchange& ex = out.ex;
    ex.handle = h;
    ex.curl = &curl;
    ex.mayResend = !sensitive && !hop.body && (hop.method == "GET" || hop.method == "HEAD");
    ex.stop = std::move(stop);
    if (auto ok = configure(curl, h, hop, timeoutMs, route, headers->get(), errbuf, ex); !ok)
        return fail(ok.error());

    CURLcode rc = curl.easy_perform(h);
    if (rc != CURLE_OK && ex.resendRefused)
        return fail(exchangeError(HttpFailure::NoResponse, hop.method, hop.url,
                                  "the server closed the connection without a response "
                                  "(the request is not sent again)"));
    if (rc != CURLE_OK) {
        HttpFailure kind = ex.headersDone ? HttpFailure::BodyRead : HttpFailure::NoResponse;
        std::string detail = ex.outOfMemory ? "out of memory reading the response"
                             : rc == CURLE_ABORTED_BY_CALLBACK && ex.stop.stop_requested()
                                 ? "the transfer was stopped"
                                 : curlDetail(curl, h, rc, errbuf);
        return fail(exchangeError(kind, hop.method, hop.url, detail));
    }
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

// The absolute URL a redirect response points to, or nothing for a final response.
std::optional<std::string> redirectTarget(const CurlLibrary& curl, CURL* h, long status) {
    char* location = nullptr;
    if (isRedirectStatus(status) && curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr)
        return std::string(location);
    return std::nullopt;
}

// Moves `hop` on to `target`, or refuses: a request that carries a credential
// stays on the origin of the first request (scheme, host and port alike), so it
// never leaves https either. 301, 302 and 303 turn a request other than GET and
// HEAD into a GET without body.
Result<void> followRedirect(Hop& hop, const std::string& target, long status, const Destination& origin,
                            bool sensitive) {
    auto next = destinationOf(hop.method, target);
    auto refused = [&](const std::string& why) {
        return fail(exchangeError(HttpFailure::NoResponse, hop.method, hop.url,
                                  "redirect to " + quoted(target) + " refused: " + why));
    };
    if (!next) return refused(next.error().message());
    if (sensitive && next->host != origin.host)
        return refused("the request carries credentials and the redirect leads to another host");
    if (sensitive && origin.scheme == "https" && next->scheme != "https")
        return refused("the request carries credentials and the redirect leaves https");
    if (sensitive && next->scheme != origin.scheme)
        return refused("the request carries credentials and the redirect changes the scheme");
    if (sensitive && next->port != origin.port)
        return refused("the request carries credentials and the redirect leads to another port");
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
        hop.method = "GET";
        hop.body.reset();
        std::erase_if(hop.headers, [](const HttpHeader& h) {
            return equalFoldASCII(h.name, "Content-Type") || equalFoldASCII(h.name, "Content-Length");
        });
    }
    hop.url = target;
    hop.where = std::move(*next);
    return {};
}

}  // namespace

// ---- public helpers ----

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = lowerASCII(a[i]), y = lowerASCII(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

std::optional<HttpFailure> httpFailureOf(const Error& err) {
    if (const HttpFailure* f = err.find<HttpFailure>()) return *f;
    return std::nullopt;
}

// ---- the client ----

struct HttpClient::Impl {
    std::chrono::nanoseconds timeout;
    Env env;
    // libcurl's error buffer, set on the handle at every hop and kept by it
    // until the next: declared before the handle, so it outlives it.
    std::array<char, CURL_ERROR_SIZE> errors{};
    EasyHandle handle;  // created on the first request; keeps the connection cache

    Result<HttpResponse> send(const HttpRequest& request, const std::stop_token& stop);
    Result<CURL*> easyHandle(const CurlLibrary& curl, const HttpRequest& request);
    Route routeTo(const Destination& where) const {
        return {selectProxy(env, where.scheme, where.host), env("SSL_CERT_FILE"), env("SSL_CERT_DIR")};
    }
};

HttpClient::HttpClient(std::chrono::nanoseconds timeout, Env env)
    : impl_(std::make_unique<Impl>(Impl{timeout, std::move(env), {}, EasyHandle()})) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) {
    return impl_->send(request, stop);
}

Result<CURL*> HttpClient::Impl::easyHandle(const CurlLibrary& curl, const HttpRequest& request) {
    if (!handle) {
        handle = EasyHandle(curl.easy_init(), EasyCleanup{curl.easy_cleanup});
        if (!handle)
            return fail(exchangeError(HttpFailure::InvalidRequest, request.method, request.url,
                                      "cannot create a curl handle"));
    }
    return handle.get();
}

// Check the request, load libcurl, then send hop after hop until a response is
// not a redirect, all within one deadline.
Result<HttpResponse> HttpClient::Impl::send(const HttpRequest& request, const std::stop_token& stop) {
    // One time-out for the whole exchange, redirects included.
    const Deadline deadline = timeout > std::chrono::nanoseconds::zero() ? Deadline::after(timeout) : Deadline::never();
    if (auto valid = checkRequest(request); !valid) return fail(valid.error());
    auto curl = loadCurl();
    if (!curl) return fail(failure(HttpFailure::InvalidRequest, curl.error().message()));
    auto origin = destinationOf(request.method, request.url);
    if (!origin) return fail(origin.error());
    auto h = easyHandle(**curl, request);
    if (!h) return fail(h.error());

    Hop hop{request.method, request.url, request.body, request.headers, *origin};
    for (int redirects = 0;;) {
        if (stop.stop_requested())
            return fail(exchangeError(HttpFailure::NoResponse, hop.method, hop.url, "the transfer was stopped"));
        auto timeoutMs = hopTimeoutMs(deadline);
        if (!timeoutMs)
            return fail(exchangeError(HttpFailure::NoResponse, hop.method, hop.url,
                                      "time-out reached while following redirects"));
        auto answer = perform(**curl, *h, hop, *timeoutMs, routeTo(hop.where), request.sensitive, stop, errors.data());
        if (!answer) return fail(answer.error());

        auto target = redirectTarget(**curl, *h, answer->status);
        if (!target) {
            HttpResponse out;
            out.status = static_cast<int>(answer->status);
            out.headers = std::move(answer->ex.headers);
            out.body = std::move(answer->ex.body);
            out.bodyBytesReceived = answer->ex.received;
            out.url = hop.url;
            return out;
        }
        if (++redirects > kMaxRedirects)
            return fail(exchangeError(HttpFailure::NoResponse, hop.method, *target, "stopped after 10 redirects"));
        if (auto followed = followRedirect(hop, *target, answer->status, *origin, request.sensitive); !followed)
            return fail(followed.error());
    }
}

}  // namespace platform
