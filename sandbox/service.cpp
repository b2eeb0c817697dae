#include "service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include <openssl/sha.h>

#include "catalog.h"

namespace sandbox {

using nlohmann::json;

namespace {

constexpr const char* kJSON = "application/json";
constexpr size_t kChunkBytes = 64 * 1024;
constexpr int64_t kMaxAmountSats = int64_t{1} << 50;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void sendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dump(body), kJSON);
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJSON(res, status, json{{"error", message}});
}

std::string queryOf(const httplib::Request& req) {
    size_t q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// 32 bytes from the kernel's random source, as 64 hex digits.
std::string randomToken() {
    unsigned char buf[32];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no safe token without randomness
        }
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : buf) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Reads an optional integer member within [lo, hi]; false with `error` set when
// it has the wrong type or range.
bool readInt(const json& obj, const char* key, int64_t lo, int64_t hi, int64_t& out, std::string& error) {
    if (!obj.contains(key) || obj[key].is_null()) return true;
    const json& v = obj[key];
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi))) {
        error = std::string(key) + " must be an integer";
        return false;
    }
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) {
        error = std::string(key) + " is out of range";
        return false;
    }
    out = n;
    return true;
}

bool readBool(const json& obj, const char* key, bool& out, std::string& error) {
    if (!obj.contains(key) || obj[key].is_null()) return true;
    if (!obj[key].is_boolean()) {
        error = std::string(key) + " must be a boolean";
        return false;
    }
    out = obj[key].get<bool>();
    return true;
}

bool readString(const json& obj, const char* key, std::string& out, std::string& error) {
    if (!obj.contains(key) || obj[key].is_null()) return true;
    if (!obj[key].is_string()) {
        error = std::string(key) + " must be a string";
        return false;
    }
    out = obj[key].get<std::string>();
    return true;
}

std::optional<Route> parseRoute(const json& j, std::string& error) {
    if (!j.is_object()) {
        error = "a route must be an object";
        return std::nullopt;
    }
    Route r;
    int64_t status = 0;
    bool ok = readString(j, "method", r.method, error) && readString(j, "path", r.path, error) &&
              readInt(j, "status", 100, 599, status, error) &&
              readString(j, "content_type", r.contentType, error) &&
              readInt(j, "body_bytes", 0, int64_t{1} << 32, r.bodyBytes, error) &&
              readInt(j, "delay_ms", 0, 3600000, r.delayMs, error) &&
              readInt(j, "body_delay_ms", 0, 3600000, r.bodyDelayMs, error) &&
              readBool(j, "drop", r.drop, error) && readBool(j, "drop_mid_body", r.dropMidBody, error) &&
              readString(j, "redirect", r.redirect, error) && readInt(j, "times", 0, INT64_MAX, r.times, error);
    if (!ok) return std::nullopt;
    if (r.path.empty() || r.path[0] != '/') {
        error = "path must be a string beginning with /";
        return std::nullopt;
    }
    r.method = upper(r.method);
    r.status = status != 0 ? static_cast<int>(status) : (r.redirect.empty() ? 200 : 302);
    if (j.contains("body") && !j["body"].is_null())
        r.body = j["body"].is_string() ? j["body"].get<std::string>() : dump(j["body"]);
    if (j.contains("headers") && !j["headers"].is_null()) {
        if (!j["headers"].is_object()) {
            error = "headers must be an object";
            return std::nullopt;
        }
        for (const auto& [name, value] : j["headers"].items()) {
            const json values = value.is_array() ? value : json::array({value});
            for (const json& v : values) {
                if (!v.is_string()) {
                    error = "header values must be strings";
                    return std::nullopt;
                }
                r.headers.emplace_back(name, v.get<std::string>());
            }
        }
    }
    return r;
}

uint16_t portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

std::string addrOf(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    return buf;
}

// A strong entity tag for a document: the first 16 hex digits of its SHA-256.
std::string etagOf(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (int i = 0; i < 8; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out + "\"";
}

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT.
std::string httpDate(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// An IMF-fixdate; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(const std::string& text) {
    char day[4] = {}, mon[4] = {};
    int d = 0, y = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", day, &d, mon, &y, &h, &mi, &s) != 7) return std::nullopt;
    int m = -1;
    for (int i = 0; i < 12; ++i)
        if (std::string(mon) == kMonthNames[i]) m = i;
    if (m < 0) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Whether an If-None-Match value names `etag` ("*", or a list of tags compared
// weakly: a W/ prefix is ignored).
bool matchesETag(const std::string& header, const std::string& etag) {
    size_t start = 0;
    while (start <= header.size()) {
        size_t comma = header.find(',', start);
        std::string item = header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        if (item.rfind("W/", 0) == 0) item.erase(0, 2);
        if (item == "*" || item == etag) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool dropConnection(const httplib::Request& req) {
    std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
    if (!dir) return false;
    while (dirent* e = readdir(dir.get())) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        if (portOf(peer) != req.remote_port || addrOf(peer) != req.remote_addr) continue;
        if (req.local_port > 0 && portOf(local) != req.local_port) continue;
        // shutdown rather than close: the server still owns the descriptor.
        return shutdown(static_cast<int>(fd), SHUT_RDWR) == 0;
    }
    return false;
}

Service::Service(std::string catalogText, std::string openapiText, Caching caching)
    : initialCatalog_(std::move(catalogText)),
      initialOpenAPI_(std::move(openapiText)),
      initialCaching_(caching),
      caching_(std::move(caching)) {
    catalogModified_ = openapiModified_ = modifiedAfter({});
    catalogText_ = initialCatalog_;
    catalog_ = json::parse(catalogText_, nullptr, false);
    openapiText_ = initialOpenAPI_;
    catalogETag_ = etagOf(catalogText_);
    openapiETag_ = etagOf(openapiText_);
}

void Service::install(httplib::Server& server) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // Every path, newlines from percent-decoding included.
    const std::string any = "[\\s\\S]*";
    server.Get(any, h);
    server.Post(any, h);
    server.Put(any, h);
    server.Patch(any, h);
    server.Delete(any, h);
    server.Options(any, h);
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/_sandbox/", 0) == 0) {
        control(req, res);
        return;
    }
    const int64_t number = record(req);
    // httplib writes 200 for a status left unset; a dropped connection gets nothing.
    if (respond(req, res)) noteStatus(number, res.status < 0 ? 200 : res.status);
}

std::chrono::system_clock::time_point Service::modifiedAfter(std::chrono::system_clock::time_point last) {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return std::max<std::chrono::system_clock::time_point>(now, last + std::chrono::seconds(1));
}

void Service::serveDocument(const httplib::Request& req, httplib::Response& res, const std::string& text,
                            const std::string& etag, std::chrono::system_clock::time_point modified) {
    res.set_header("Date", httpDate(std::chrono::system_clock::now()));
    if (!caching_.cacheControl.empty()) res.set_header("Cache-Control", caching_.cacheControl);
    if (caching_.etag) res.set_header("ETag", etag);
    if (caching_.lastModified) res.set_header("Last-Modified", httpDate(modified));
    bool unchanged = false;
    if (req.has_header("If-None-Match")) {
        unchanged = caching_.etag && matchesETag(req.get_header_value("If-None-Match"), etag);
    } else if (req.has_header("If-Modified-Since") && caching_.lastModified) {
        auto since = parseHTTPDate(req.get_header_value("If-Modified-Since"));
        unchanged = since && modified <= *since;
    }
    if (unchanged) {
        res.status = 304;
        return;
    }
    res.set_content(text, kJSON);
}

bool Service::respond(const httplib::Request& req, httplib::Response& res) {
    if (auto route = takeRoute(req.method, req.path)) return applyRoute(*route, req, res);
    if (req.method == "GET" && req.path == "/v1/catalog") {
        std::lock_guard lock(mu_);
        serveDocument(req, res, catalogText_, catalogETag_, catalogModified_);
        return true;
    }
    if (req.method == "GET" && req.path == "/openapi.json") {
        std::lock_guard lock(mu_);
        serveDocument(req, res, openapiText_, openapiETag_, openapiModified_);
        return true;
    }
    if (req.method == "POST" && req.path == "/v1/sessions") {
        createSession(req, res);
        return true;
    }
    if (req.method == "GET" && req.path == "/v1/balance") {
        balance(req, res);
        return true;
    }
    if (callTool(req, res)) return true;
    sendError(res, 404, "not found");
    return true;
}

int64_t Service::record(const httplib::Request& req) {
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
        // httplib's own pseudo headers, not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        headers[lower(name)].push_back(value);
    }
    json entry = {{"method", req.method}, {"path", req.path},   {"target", req.target},
                  {"query", queryOf(req)}, {"body", req.body}, {"headers", headers},
                  {"remote_port", req.remote_port}, {"status", nullptr}};
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(entry));
    served_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    return nextRequest_++;
}

void Service::noteStatus(int64_t number, int status) {
    std::lock_guard lock(mu_);
    // A reset since the request was recorded has forgotten it.
    if (number < firstRequest_ || number - firstRequest_ >= static_cast<int64_t>(requests_.size())) return;
    if (status > 0) requests_[static_cast<size_t>(number - firstRequest_)]["status"] = status;
}

std::optional<Route> Service::takeRoute(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if (it->path != path || (!it->method.empty() && it->method != method)) continue;
        Route r = *it;
        if (it->times > 0 && --it->times == 0) routes_.erase(std::next(it).base());
        return r;
    }
    return std::nullopt;
}

bool Service::applyRoute(const Route& route, const httplib::Request& req, httplib::Response& res) {
    if (route.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(route.delayMs));
    if (route.drop) {
        if (dropConnection(req)) return false;
        sendError(res, 500, "sandbox could not drop the connection");
        return true;
    }
    res.status = route.status;
    if (!route.redirect.empty()) res.set_header("Location", route.redirect);
    for (const auto& [name, value] : route.headers) res.headers.emplace(name, value);

    const bool streamed = route.bodyBytes > 0 || route.dropMidBody || route.bodyDelayMs > 0;
    if (!streamed) {
        if (route.bodyBytes == 0) res.set_content(std::string(), route.contentType);
        else if (route.body) res.set_content(*route.body, route.contentType);
        return true;
    }
    auto text = std::make_shared<const std::string>(route.body.value_or(""));
    const size_t total = route.bodyBytes >= 0 ? static_cast<size_t>(route.bodyBytes) : text->size();
    const size_t half = total / 2;
    const bool dropMid = route.dropMidBody;
    const int64_t pauseMs = route.bodyDelayMs;
    const bool generated = route.bodyBytes >= 0;
    auto paused = std::make_shared<bool>(false);
    res.set_content_provider(
        total, route.contentType,
        [=](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == half && (dropMid || (pauseMs > 0 && !*paused))) {
                if (dropMid) return false;  // httplib closes the connection mid-body
                *paused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            size_t limit = offset < half ? half : total;
            size_t n = std::min(kChunkBytes, limit - offset);
            if (n == 0) return true;
            if (!generated) return sink.write(text->data() + offset, n);
            std::string chunk(n, '\0');
            for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>('a' + (offset + i) % 26);
            return sink.write(chunk.data(), n);
        });
    return true;
}

std::optional<std::string> Service::bearer(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.size() < 7 || lower(auth.substr(0, 7)) != "bearer ") return std::nullopt;
    std::string token = auth.substr(7);
    while (!token.empty() && token.front() == ' ') token.erase(0, 1);
    while (!token.empty() && token.back() == ' ') token.pop_back();
    if (token.empty() || !sessions_.count(token)) return std::nullopt;
    return token;
}

void Service::createSession(const httplib::Request& req, httplib::Response& res) {
    json in = json::parse(req.body, nullptr, false);
    int64_t amount = 0;
    std::string error;
    if (in.is_discarded() || !in.is_object() || !in.contains("amount_sats") ||
        !readInt(in, "amount_sats", 1, kMaxAmountSats, amount, error) || amount < 1) {
        sendError(res, 400, "amount_sats must be a positive integer");
        return;
    }
    std::lock_guard lock(mu_);
    std::string token;
    if (auto existing = bearer(req)) {
        token = *existing;  // a top-up of the caller's session
        if (sessions_[token] > kMaxAmountSats) {
            sendError(res, 400, "session balance would be too large");
            return;
        }
        sessions_[token] += amount;
    } else {
        token = randomToken();
        sessions_[token] = amount;
    }
    sendJSON(res, 200, json{{"token", token}, {"balance_sats", sessions_[token]}, {"amount_sats", amount}});
}

void Service::balance(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto token = bearer(req);
    if (!token) {
        sendError(res, 401, "missing or invalid bearer token");
        return;
    }
    sendJSON(res, 200, json{{"balance_sats", sessions_[*token]}});
}

bool Service::callTool(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    if (!catalog_.is_object() || !catalog_.contains("endpoints") || !catalog_["endpoints"].is_array()) return false;
    const json* found = nullptr;
    bool pathKnown = false;
    for (const json& e : catalog_["endpoints"]) {
        if (!e.is_object() || !e.contains("path") || e["path"] != req.path) continue;
        pathKnown = true;
        if (e.contains("method") && e["method"].is_string() && upper(e["method"].get<std::string>()) == req.method) {
            found = &e;
            break;
        }
    }
    if (found == nullptr) {
        if (!pathKnown) return false;
        sendError(res, 405, "method not allowed");
        return true;
    }
    int64_t cost = 0;
    if ((*found).contains("cost_sats") && (*found)["cost_sats"].is_number_integer())
        cost = std::max<int64_t>(0, (*found)["cost_sats"].get<int64_t>());
    auto token = bearer(req);
    if (!token) {
        sendError(res, 401, "missing or invalid bearer token");
        return true;
    }
    if (sessions_[*token] < cost) {
        sendError(res, 402, "insufficient balance");
        return true;
    }
    // Taken before the tool runs, given back unless it answers 2xx: tools run
    // without the lock (a slow one must not hold up others), so concurrent calls
    // can never spend the same credit twice.
    sessions_[*token] -= cost;
    ToolCall call;
    call.method = req.method;
    call.path = req.path;
    call.query = queryOf(req);
    call.params = json::object();
    for (const auto& [name, value] : req.params)
        if (!call.params.contains(name)) call.params[name] = value;
    call.body = req.body;
    lock.unlock();
    ToolAnswer answer = runTool(call);
    lock.lock();
    const bool charged = answer.status >= 200 && answer.status < 300;
    int64_t& credit = sessions_[*token];
    if (!charged) credit += cost;
    res.status = answer.status;
    res.set_header("X-Kavrel-Charged-Sats", std::to_string(charged ? cost : 0));
    res.set_header("X-Kavrel-Balance-Sats", std::to_string(credit));
    res.set_content(answer.body, kJSON);
    return true;
}

void Service::control(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    const bool get = req.method == "GET", post = req.method == "POST";
    if (post && p == "/_sandbox/route") {
        json in = json::parse(req.body, nullptr, false);
        if (in.is_discarded()) {
            sendError(res, 400, "route must be JSON");
            return;
        }
        std::vector<Route> parsed;
        for (const json& j : in.is_array() ? in : json::array({in})) {
            std::string error;
            auto r = parseRoute(j, error);
            if (!r) {
                sendError(res, 400, error);
                return;
            }
            parsed.push_back(std::move(*r));
        }
        std::lock_guard lock(mu_);
        for (Route& r : parsed) routes_.push_back(std::move(r));
        sendJSON(res, 200, json{{"ok", true}});
    } else if (get && p == "/_sandbox/requests") {
        std::lock_guard lock(mu_);
        sendJSON(res, 200, requests_);
    } else if (post && p == "/_sandbox/reset") {
        std::lock_guard lock(mu_);
        routes_.clear();
        requests_ = json::array();
        firstRequest_ = nextRequest_;
        sessions_.clear();
        served_.clear();
        accepted_.store(0);
        catalogText_ = initialCatalog_;
        catalog_ = json::parse(catalogText_, nullptr, false);
        openapiText_ = initialOpenAPI_;
        catalogETag_ = etagOf(catalogText_);
        openapiETag_ = etagOf(openapiText_);
        catalogModified_ = modifiedAfter(catalogModified_);
        openapiModified_ = modifiedAfter(openapiModified_);
        caching_ = initialCaching_;
        sendJSON(res, 200, json{{"ok", true}});
    } else if (get && p == "/_sandbox/connections") {
        std::lock_guard lock(mu_);
        sendJSON(res, 200, json{{"accepted", accepted_.load()}, {"served", served_.size()}});
    } else if (post && p == "/_sandbox/sessions") {
        json in = json::parse(req.body, nullptr, false);
        int64_t balance = 0;
        std::string token, error;
        if (in.is_discarded() || !in.is_object() || !readString(in, "token", token, error) || token.empty() ||
            !readInt(in, "balance", 0, kMaxAmountSats, balance, error)) {
            sendError(res, 400, "want {\"token\": non-empty string, \"balance\": integer >= 0}");
            return;
        }
        std::lock_guard lock(mu_);
        sessions_[token] = balance;
        sendJSON(res, 200, json{{"ok", true}});
    } else if (get && p == "/_sandbox/sessions") {
        std::lock_guard lock(mu_);
        json out = json::object();
        for (const auto& [token, balance] : sessions_) out[token] = balance;
        sendJSON(res, 200, out);
    } else if (post && p == "/_sandbox/catalog") {
        std::lock_guard lock(mu_);
        catalogText_ = req.body;
        catalog_ = json::parse(catalogText_, nullptr, false);
        catalogETag_ = etagOf(catalogText_);
        catalogModified_ = modifiedAfter(catalogModified_);
        sendJSON(res, 200, json{{"ok", true}});
    } else if (post && p == "/_sandbox/openapi") {
        std::lock_guard lock(mu_);
        openapiText_ = req.body;
        openapiETag_ = etagOf(openapiText_);
        openapiModified_ = modifiedAfter(openapiModified_);
        sendJSON(res, 200, json{{"ok", true}});
    } else if (post && p == "/_sandbox/caching") {
        json in = json::parse(req.body, nullptr, false);
        std::lock_guard lock(mu_);
        Caching next = caching_;
        std::string error;
        if (in.is_discarded() || !in.is_object() || !readString(in, "cache_control", next.cacheControl, error) ||
            !readBool(in, "etag", next.etag, error) || !readBool(in, "last_modified", next.lastModified, error)) {
            sendError(res, 400, error.empty() ? "caching must be a JSON object" : error);
            return;
        }
        caching_ = std::move(next);
        sendJSON(res, 200, json{{"ok", true}});
    } else {
        sendError(res, 404, "unknown sandbox control");
    }
}

}  // namespace sandbox
