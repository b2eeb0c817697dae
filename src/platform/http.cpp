// libcurl is used through function pointers resolved at run time; <curl/curl.h>
// supplies only types and constants here.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace platform {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";
// libcurl keeps time-outs in an int of milliseconds on some versions.
constexpr long kMaxTimeoutMs = INT_MAX;

// ---- libcurl, loaded on first use ----

struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*free)(void*) = nullptr;
    const char* (*url_strerror)(CURLUcode) = nullptr;  // optional: libcurl 7.80 and later
};

template <class F>
bool resolve(void* lib, const char* name, F& out) {
    void* sym = dlsym(lib, name);
    if (sym == nullptr) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

struct CurlLoad {
    CurlApi api;
    std::string error;  // empty when loaded
};

CurlLoad loadCurl() {
    CurlLoad out;
    // Kept open for the life of the process: handles may live until exit.
    void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        out.error = std::string("cannot load ") + kCurlLibrary + " (needed for HTTP): " +
                    (why ? why : "unknown error");
        return out;
    }
    CurlApi& a = out.api;
    struct Need {
        const char* name;
        bool ok;
    };
    const Need needs[] = {
        {"curl_global_init", resolve(lib, "curl_global_init", a.global_init)},
        {"curl_easy_init", resolve(lib, "curl_easy_init", a.easy_init)},
        {"curl_easy_cleanup", resolve(lib, "curl_easy_cleanup", a.easy_cleanup)},
        {"curl_easy_setopt", resolve(lib, "curl_easy_setopt", a.easy_setopt)},
        {"curl_easy_perform", resolve(lib, "curl_easy_perform", a.easy_perform)},
        {"curl_easy_getinfo", resolve(lib, "curl_easy_getinfo", a.easy_getinfo)},
        {"curl_easy_strerror", resolve(lib, "curl_easy_strerror", a.easy_strerror)},
        {"curl_easy_reset", resolve(lib, "curl_easy_reset", a.easy_reset)},
        {"curl_slist_append", resolve(lib, "curl_slist_append", a.slist_append)},
        {"curl_slist_free_all", resolve(lib, "curl_slist_free_all", a.slist_free_all)},
        {"curl_url", resolve(lib, "curl_url", a.url)},
        {"curl_url_cleanup", resolve(lib, "curl_url_cleanup", a.url_cleanup)},
        {"curl_url_set", resolve(lib, "curl_url_set", a.url_set)},
        {"curl_url_get", resolve(lib, "curl_url_get", a.url_get)},
        {"curl_free", resolve(lib, "curl_free", a.free)},
    };
    for (const Need& n : needs) {
        if (!n.ok) {
            out.error = std::string(kCurlLibrary) + " lacks " + n.name + "; libcurl 7.62 or later is needed";
            return out;
        }
    }
    resolve(lib, "curl_url_strerror", a.url_strerror);
    CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) out.error = std::string("curl_global_init failed: ") + a.easy_strerror(rc);
    return out;
}

Result<const CurlApi*> curlApi() {
    static const CurlLoad loaded = loadCurl();  // once per process, thread-safe
    if (!loaded.error.empty())
        return fail(Error::withPayload(loaded.error, HttpFailure::InvalidRequest));
    return &loaded.api;
}

struct EasyFree {
    void (*fn)(CURL*) = nullptr;
    void operator()(CURL* h) const {
        if (h != nullptr) fn(h);
    }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
    void (*fn)(curl_slist*) = nullptr;
    void operator()(curl_slist* s) const {
        if (s != nullptr) fn(s);
    }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
    void (*fn)(CURLU*) = nullptr;
    void operator()(CURLU* u) const {
        if (u != nullptr) fn(u);
    }
};

struct CurlStringFree {
    void (*fn)(void*) = nullptr;
    void operator()(char* s) const {
        if (s != nullptr) fn(s);
    }
};

// ---- small text helpers ----

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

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
    std::string op = lowerAscii(method);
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

// ---- URLs ----

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, no IPv6 brackets
    std::string port;    // explicit or the scheme's default
};

Result<UrlParts> parseUrl(const CurlApi& api, std::string_view method, const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> u(api.url(), UrlFree{api.url_cleanup});
    if (!u) return fail(exchangeError(HttpFailure::InvalidRequest, method, url, "out of memory"));
    CURLUcode rc = api.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        std::string why = api.url_strerror ? api.url_strerror(rc) : "malformed URL";
        return fail(exchangeError(HttpFailure::InvalidRequest, method, url, "invalid URL: " + why));
    }
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* raw = nullptr;
        if (api.url_get(u.get(), which, &raw, flags) != CURLUE_OK) return {};
        std::unique_ptr<char, CurlStringFree> owned(raw, CurlStringFree{api.free});
        return raw ? std::string(raw) : std::string();
    };
    UrlParts p;
    p.scheme = lowerAscii(part(CURLUPART_SCHEME, 0));
    if (p.scheme != "http" && p.scheme != "https")
        return fail(exchangeError(HttpFailure::InvalidRequest, method, url,
                                  "unsupported protocol scheme " + quoted(p.scheme)));
    p.host = lowerAscii(part(CURLUPART_HOST, 0));
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
        p.host = p.host.substr(1, p.host.size() - 2);
    if (p.host.empty())
        return fail(exchangeError(HttpFailure::InvalidRequest, method, url, "no host in URL"));
    p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return p;
}

// ---- one hop ----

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
    const CurlApi* api = nullptr;
    bool reserved = false;
    // libcurl sends a request again on a fresh connection when a reused one died
    // before answering. That is allowed only for requests that cannot be billed
    // twice; for the others the new connection is refused and the exchange fails.
    bool mayResend = false;
    bool requestStarted = false;
    bool resendRefused = false;
};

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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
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
            std::string_view more = trimOWS(line);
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
    it->second.emplace_back(trimOWS(line.substr(colon + 1)));
    ex->lastName = it->first;
    return total;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t total = size * count;
    if (!ex->reserved) {
        // Reserve once from the announced length, so a large body is not copied
        // through repeated growth; bounded by the cap whatever the server claims.
        ex->reserved = true;
        curl_off_t announced = -1;
        if (ex->api->easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0)
            ex->body.reserve(std::min<uint64_t>(static_cast<uint64_t>(announced), kMaxResponseBodyBytes));
    }
    if (ex->body.size() < kMaxResponseBodyBytes)
        ex->body.append(data, std::min(total, kMaxResponseBodyBytes - ex->body.size()));
    ex->received += total;
    return total;  // the rest is read and dropped: no error
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool bodyMethod(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// libcurl's words for a failed transfer, plus the system's reason when it had one.
std::string curlDetail(const CurlApi& api, CURL* h, CURLcode rc, const char* errbuf) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(api.easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // libcurl keeps the last system error across transfers, so it is only told
    // where this failure is a socket failure.
    const bool socketFailure = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
    long osErr = 0;
    if (socketFailure && api.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
        std::string why = lowerAscii(std::strerror(static_cast<int>(osErr)));
        if (lowerAscii(detail).find(why) == std::string::npos) detail += ": " + why;
    }
    return detail;
}

}  // namespace

// ---- public helpers ----

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = lowerAscii(a[i]), y = lowerAscii(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

std::optional<HttpFailure> httpFailureOf(const Error& err) {
    if (const HttpFailure* f = err.find<HttpFailure>()) return *f;
    return std::nullopt;
}

namespace {

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

std::string firstSet(const Env& env, const char* upper, const char* lower) {
    std::string v = env(upper);
    if (v.empty()) v = env(lower);
    return v;
}

// A NO_PROXY entry without its port: "host:80" -> "host", "[::1]:80" -> "::1";
// a bare IPv6 literal (several colons) stays whole.
std::string_view withoutPort(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        size_t close = entry.find(']');
        return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
        return entry.substr(0, colon);
    return entry;
}

bool bypassedBy(std::string_view noProxy, std::string_view host) {
    while (!noProxy.empty()) {
        size_t comma = noProxy.find(',');
        std::string_view raw = noProxy.substr(0, comma);
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        std::string entry = lowerAscii(withoutPort(trimOWS(raw)));
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.size() > 2 && entry[0] == '*' && entry[1] == '.') entry.erase(0, 1);
        if (entry[0] == '.') {
            // ".example.com" covers the subdomains only.
            if (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry) return true;
            continue;
        }
        if (host == entry) return true;
        if (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::string selectProxy(const Env& env, std::string_view scheme, std::string_view host) {
    std::string h = lowerAscii(host);
    if (isLoopbackHost(h)) return {};
    std::string proxy;
    if (equalFoldAscii(scheme, "https")) proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
    else if (equalFoldAscii(scheme, "http")) proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return {};
    if (bypassedBy(firstSet(env, "NO_PROXY", "no_proxy"), h)) return {};
    return proxy;
}

// ---- the client ----

struct HttpClient::Impl {
    std::chrono::nanoseconds timeout;
    Env env;
    EasyHandle handle;  // created on the first request; keeps the connection cache

    Result<HttpResponse> send(const HttpRequest& request);
};

HttpClient::HttpClient(std::chrono::nanoseconds timeout, Env env)
    : impl_(std::make_unique<Impl>(Impl{timeout, std::move(env), EasyHandle()})) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) { return impl_->send(request); }

Result<HttpResponse> HttpClient::Impl::send(const HttpRequest& request) {
    using SteadyClock = std::chrono::steady_clock;
    const auto start = SteadyClock::now();

    // Refuse what cannot be sent safely before anything is loaded or sent.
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

    auto loaded = curlApi();
    if (!loaded) return std::unexpected(loaded.error());
    const CurlApi& api = **loaded;

    auto firstUrl = parseUrl(api, request.method, request.url);
    if (!firstUrl) return std::unexpected(firstUrl.error());
    const UrlParts origin = *firstUrl;

    if (!handle) {
        handle = EasyHandle(api.easy_init(), EasyFree{api.easy_cleanup});
        if (!handle)
            return fail(exchangeError(HttpFailure::InvalidRequest, request.method, request.url,
                                      "cannot create a curl handle"));
    }
    CURL* h = handle.get();

    const bool limited = timeout.count() > 0;
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    if (limited && timeout < SteadyClock::time_point::max() - start)
        deadline = start + std::chrono::duration_cast<SteadyClock::duration>(timeout);

    std::string method = request.method;
    std::string url = request.url;
    std::optional<std::string> body = request.body;
    std::vector<HttpHeader> headers = request.headers;
    UrlParts where = origin;

    for (int redirects = 0;;) {
        long timeoutMs = 0;  // 0: no limit
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0)
                return fail(exchangeError(HttpFailure::NoResponse, method, url,
                                          "time-out reached while following redirects"));
            timeoutMs = left.count() > kMaxTimeoutMs ? kMaxTimeoutMs : static_cast<long>(left.count());
        }

        const bool sendsBody = body.has_value() || bodyMethod(method);
        Slist list(nullptr, SlistFree{api.slist_free_all});
        bool hasAccept = false, hasContentType = false, hasExpect = false;
        auto append = [&](const std::string& line) {
            curl_slist* next = api.slist_append(list.get(), line.c_str());
            if (next == nullptr) return false;
            list.release();
            list.reset(next);
            return true;
        };
        bool listOk = true;
        for (const HttpHeader& hd : headers) {
            hasAccept |= equalFoldAscii(hd.name, "Accept");
            hasContentType |= equalFoldAscii(hd.name, "Content-Type");
            hasExpect |= equalFoldAscii(hd.name, "Expect");
            // "Name;" is libcurl's way to send a header with an empty value.
            listOk &= append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
        }
        // Suppress what libcurl would add on its own.
        if (!hasExpect) listOk &= append("Expect:");
        if (!hasAccept) listOk &= append("Accept:");
        if (sendsBody && !hasContentType) listOk &= append("Content-Type:");
        if (!listOk) return fail(exchangeError(HttpFailure::InvalidRequest, method, url, "out of memory"));

        char errbuf[CURL_ERROR_SIZE];
        errbuf[0] = '\0';
        Exchange ex;
        ex.handle = h;
        ex.api = &api;
        ex.mayResend = !request.sensitive && !body && (method == "GET" || method == "HEAD");
        const std::string proxy = selectProxy(env, where.scheme, where.host);
        const std::string caFile = env("SSL_CERT_FILE");
        const std::string caDir = env("SSL_CERT_DIR");
        static const std::string kEmpty;
        const std::string& payload = body ? *body : kEmpty;

        api.easy_reset(h);  // keeps live connections, DNS and TLS session caches
        bool setOk = true;
        auto set = [&](CURLoption opt, auto value) { setOk &= api.easy_setopt(h, opt, value) == CURLE_OK; };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        if (api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
            set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, under our rules
        set(CURLOPT_ERRORBUFFER, errbuf);
        set(CURLOPT_TIMEOUT_MS, timeoutMs);
        set(CURLOPT_PROXY, proxy.c_str());  // set explicitly so libcurl never reads the environment
        set(CURLOPT_NOPROXY, "");
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
        if (!caDir.empty()) set(CURLOPT_CAPATH, caDir.c_str());
        set(CURLOPT_HTTPHEADER, list.get());
        set(CURLOPT_HEADERFUNCTION, &onHeader);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
        set(CURLOPT_WRITEFUNCTION, &onBody);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
        set(CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&ex));
        if (api.easy_setopt(h, CURLOPT_PREREQFUNCTION, &onPrereq) == CURLE_OK)
            set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
        else if (!ex.mayResend)
            set(CURLOPT_FRESH_CONNECT, 1L);  // libcurl before 7.80: no way to see a resend coming
        if (method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (sendsBody) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
            set(CURLOPT_POSTFIELDS, payload.data());
            if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            set(CURLOPT_HTTPGET, 1L);
            if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (!setOk)
            return fail(exchangeError(HttpFailure::InvalidRequest, method, url,
                                      "libcurl refused a transfer option"));

        CURLcode rc = api.easy_perform(h);
        if (rc != CURLE_OK && ex.resendRefused)
            return fail(exchangeError(HttpFailure::NoResponse, method, url,
                                      "the server closed the connection without a response "
                                      "(the request is not sent again)"));
        if (rc != CURLE_OK) {
            HttpFailure kind = ex.headersDone ? HttpFailure::BodyRead : HttpFailure::NoResponse;
            return fail(exchangeError(kind, method, url, curlDetail(api, h, rc, errbuf)));
        }

        long status = 0;
        api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (isRedirectStatus(status) && api.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            std::string target(location);
            if (++redirects > kMaxRedirects)
                return fail(exchangeError(HttpFailure::NoResponse, method, target, "stopped after 10 redirects"));
            auto next = parseUrl(api, method, target);
            if (!next)
                return fail(exchangeError(HttpFailure::NoResponse, method, url,
                                          "redirect to " + quoted(target) + " refused: " +
                                              next.error().message()));
            if (request.sensitive && next->host != origin.host)
                return fail(exchangeError(HttpFailure::NoResponse, method, url,
                                          "redirect to " + quoted(target) +
                                              " refused: the request carries credentials and the "
                                              "redirect leads to another host"));
            if (request.sensitive && origin.scheme == "https" && next->scheme != "https")
                return fail(exchangeError(HttpFailure::NoResponse, method, url,
                                          "redirect to " + quoted(target) +
                                              " refused: the request carries credentials and the "
                                              "redirect leaves https"));
            if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
                method = "GET";
                body.reset();
                std::erase_if(headers, [](const HttpHeader& hd) {
                    return equalFoldAscii(hd.name, "Content-Type") || equalFoldAscii(hd.name, "Content-Length");
                });
            }
            url = std::move(target);
            where = *next;
            continue;
        }

        HttpResponse out;
        out.status = static_cast<int>(status);
        out.headers = std::move(ex.headers);
        out.body = std::move(ex.body);
        out.bodyBytesReceived = ex.received;
        out.url = url;
        return out;
    }
}

}  // namespace platform
