#include "mcp/http_transport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "client/config.h"
#include "httpd/server.h"
#include "os/passed_sockets.h"
#include "os/signal_watch.h"
#include "json/json.h"
#include "mcp/http_access.h"
#include "mcp/http_auth.h"
#include "mcp/request_log.h"
#include "mcp/methods.h"
#include "mcp/session.h"
#include "mcp/session_ids.h"
#include "mcp/stateless.h"
#include "mcp/versions.h"
#include "mcp/watch.h"

namespace mcp {

namespace {

namespace httpd = platform::httpd;
using clock = std::chrono::steady_clock;

constexpr std::string_view kEndpoint = "/mcp";
constexpr std::string_view kAssumedVersion = "2025-03-26";
// A comment line on every open stream this often keeps proxies from timing it
// out and finds clients that vanished without a word.
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
constexpr int64_t kDefaultMaxConnections = 4096;
constexpr int64_t kDefaultIdleSeconds = 30;
// The event loop does no waiting (the workers do), but a large body is parsed
// on it: a second thread keeps the other connections moving meanwhile.
constexpr size_t kEventLoopThreads = 2;

// Why the HTTP server answered a request itself (Handler::refused).
std::string_view serverRefusal(int status, bool beforeRequest) {
    switch (status) {
        case 400: return "malformed";
        case 413: return "too_large";
        case 431: return "head_too_large";
        case 503: return beforeRequest ? "busy" : "stopping";
        default: return "refused";
    }
}

std::string trimLine(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

// Nothing of the body has been read as a request here: its id is not known.
std::string rpcErrorBody(int64_t code, std::string_view message) {
    return trimLine(unknownIDResponse(rpcError{code, std::string(message)}));
}

httpd::Response errorResponse(int status, int64_t code, std::string_view message) {
    httpd::Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = rpcErrorBody(code, message);
    return r;
}

// What an Accept header lets the answer be.
struct acceptable {
    bool json = false;
    bool stream = false;
};

acceptable readAccept(const std::optional<std::string>& accept) {
    if (!accept) return {true, false};
    acceptable out;
    std::string_view rest = *accept;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::string type = platform::lowerASCII(platform::trimBlanks(item.substr(0, item.find(';'))));
        if (type == "application/json" || type == "application/*") out.json = true;
        if (type == "text/event-stream" || type == "text/*") out.stream = true;
        if (type == "*/*") out.json = out.stream = true;
    }
    return out;
}

class transport;

// One POST that carried requests, answered as one JSON value or one stream.
class postExchange : public std::enable_shared_from_this<postExchange> {
public:
    postExchange(transport& t, std::shared_ptr<httpd::Exchange> ex, bool stream, bool batch, size_t requests,
                 LogEntry log, std::vector<httpd::Header> headers)
        : t_(t), ex_(std::move(ex)), stream_(stream), batch_(batch), left_(requests), log_(std::move(log)),
          headers_(std::move(headers)) {}

    bool streaming() const { return stream_; }
    void open() {
        if (!stream_) return;
        std::vector<httpd::Header> headers{
            {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
        headers.insert(headers.end(), headers_.begin(), headers_.end());
        ex_->start(200, std::move(headers));
    }
    void notify(std::string message) {
        if (!stream_) return;
        platform::MutexLock lock(mu_);
        if (left_ > 0) ex_->write(event(message));
    }
    void keepAlive() {
        platform::MutexLock lock(mu_);
        if (left_ > 0) ex_->write(": keep-alive\n\n");
    }
    // One request's end: its answer (none when stopped; a message in parts when
    // it is a kept list), its method and what came of it (none when it ended
    // without running).
    void finish(const Outgoing* answer, std::string_view method, const std::optional<RequestOutcome>& outcome);

private:
    // One answer: `head`, then *shared and `tail` when shared is set.
    struct Answer {
        std::string head;
        std::shared_ptr<const std::string> shared;
        std::string tail;
        std::string text() const { return shared ? head + *shared + tail : head; }
    };

    static std::string event(const std::string& message) {
        return "event: message\ndata: " + trimLine(message) + "\n\n";
    }

    transport& t_;
    std::shared_ptr<httpd::Exchange> ex_;
    const bool stream_;
    const bool batch_;
    platform::Mutex mu_;
    size_t left_ GUARDED_BY(mu_);
    std::vector<Answer> responses_ GUARDED_BY(mu_);
    LogEntry log_ GUARDED_BY(mu_);
    const std::vector<httpd::Header> headers_;  // beyond those of the answer's kind (Mcp-Session-Id)
};

// The sink of one request of a POST: its notifications and the server's own
// requests go out on the stream (a JSON answer drops them); its end finishes
// the request's part of the POST, leaving out the answer of one stopped.
class requestSink final : public Sink {
public:
    requestSink(std::shared_ptr<postExchange> post, std::stop_source stop, std::string method)
        : post_(std::move(post)), stop_(std::move(stop)), method_(std::move(method)) {}
    // Keeps `what` (the POST's drop callback) as long as this request runs.
    void keep(std::shared_ptr<void> what) { keep_ = std::move(what); }
    // A request dropped without an answer ends as with none. Should that fail
    // (out of memory while making the POST's answer), the exchange, left
    // unanswered, closes its connection.
    ~requestSink() override {
        try {
            finish(nullptr);
        } catch (...) {
        }
    }

    platform::Result<void> send(const Outgoing& message) override {
        if (!message.closes) {
            if (!done_.load() && !stop_.stop_requested()) post_->notify(message.text());
        } else {
            finish(message.line.empty() ? nullptr : &message);
        }
        return {};
    }
    void outcome(const RequestOutcome& what) override {
        platform::MutexLock lock(mu_);
        outcome_ = what;
    }

private:
    void finish(const Outgoing* answer) {
        if (done_.exchange(true)) return;
        if (stop_.stop_requested()) answer = nullptr;
        std::optional<RequestOutcome> what;
        {
            platform::MutexLock lock(mu_);
            if (answer) what = std::move(outcome_);
        }
        post_->finish(answer, method_, what);
    }

    std::shared_ptr<postExchange> post_;
    std::stop_source stop_;
    const std::string method_;
    platform::Mutex mu_;
    std::optional<RequestOutcome> outcome_ GUARDED_BY(mu_);
    std::atomic<bool> done_{false};
    std::shared_ptr<void> keep_;
};

// Stops every request of a POST when its client goes away.
struct stopAll {
    std::vector<std::stop_source> sources;
    void operator()() {
        for (auto& s : sources) s.request_stop();
    }
};

class transport final : public httpd::Handler {
public:
    transport(Session& core, std::shared_ptr<const HttpAccess> access, const platform::Env& env, RequestLog& log,
              Watch& watch, client::Identity local)
        : core_(core), env_(env), access_(std::move(access)), local_(std::move(local)), own_("", ""), log_(log),
          watch_(watch),
          ticker_([this](std::stop_token st) { tick(st); }) {}

    // Before serving: the origin of the address bound.
    void setOwnOrigin(std::string_view origin) { own_ = OriginPolicy(origin, ""); }

    // Loads the access anew and puts it in force whole, or keeps the one in force
    // when it cannot be loaded; either way one line on the log says so.
    void reload() {
        auto now = access_.current();
        auto next = loadHttpAccess(env_, now.get());
        if (!next) {
            log_.note("kavrel MCP HTTP reload failed, the clients loaded before stay: " + next.error().message());
            return;
        }
        const size_t n = (*next)->auth->clients().clientCount();
        {
            platform::MutexLock lock(retiredMu_);
            retired_.push_back(std::move(now));
        }
        access_.replace(std::move(*next));
        log_.note(n == 0 ? std::string("kavrel MCP HTTP reloaded: no tokens file, no client authentication")
                         : "kavrel MCP HTTP reloaded: " + platform::itoa(int64_t(n)) +
                               (n == 1 ? " client" : " clients"));
    }

    std::optional<httpd::Response> screen(const httpd::Request& head) override {
        const auto access = access_.current();
        LogEntry entry{head.method, 0, "", "", "", head.received};
        auto refuse = [&](httpd::Response r, std::string_view why) {
            entry.status = r.status;
            entry.refuse(why);
            log_.write(entry);
            return std::optional<httpd::Response>(std::move(r));
        };
        std::string_view path = head.target;
        path = path.substr(0, path.find('?'));
        // Probes carry no credentials and learn nothing beyond ok or not.
        if (auto probe = watch_.probe(head.method, path)) return probe;
        const HttpAuth& auth = *access->auth;
        // The resource's metadata is public: any page may read it.
        if (auto metadata = auth.metadataFor(path); metadata && (head.method == "GET" || head.method == "HEAD")) {
            httpd::Response r{200,
                              {{"Content-Type", "application/json"},
                               {"Cache-Control", "max-age=3600"},
                               {"Access-Control-Allow-Origin", "*"}},
                              head.method == "GET" ? *metadata : std::string()};
            entry.status = 200;
            entry.outcome = "ok";
            log_.write(entry);
            return r;
        }
        const bool metrics = path == kMetricsPath && watch_.metricsHere();
        if (path != kEndpoint && !metrics)
            return refuse(errorResponse(404, -32000, "not found: the MCP endpoint is /mcp"), "not_found");
        if (auto origin = head.header("Origin"); !own_.allows(origin) && !access->origins.allows(origin))
            return refuse(errorResponse(403, -32000, "origin not allowed"), "origin");
        auto judged = auth.authenticate(head.header("Authorization"));
        // A token whose key is being fetched is judged once the body is read
        // and the fetch has ended (serve); metrics are read at once.
        const bool pending = judged.outcome == HttpAuth::Outcome::Pending && !metrics;
        if (auto r = pending ? std::nullopt : refusal(auth, judged)) {
            entry.client = judged.who.name;
            return refuse(std::move(*r), judged.reason);
        }
        entry.client = judged.who.name;
        entry.clientId = judged.who.clientId;
        if (metrics) {
            if (auto answer = watch_.metrics(head)) return answer;
            httpd::Response r = errorResponse(405, -32000, "method not allowed");
            r.headers.push_back({"Allow", "GET, HEAD"});
            return refuse(std::move(r), "method");
        }
        std::string_view why;
        if (auto r = checkHead(head, *access,
                               pending ? std::nullopt
                                       : std::optional<std::string>(boundKey(judged.who, identityOf(judged.who))),
                               why))
            return refuse(std::move(*r), why);
        return std::nullopt;
    }

    // What the head of a request that authenticated as one whose session ids
    // are bound to `who` (boundKey) is refused with, and in `why` the reason in
    // one word; nothing when it passes. Without `who` (not judged yet) any
    // session id passes.
    std::optional<httpd::Response> checkHead(const httpd::Request& head, const HttpAccess& access,
                                             const std::optional<std::string>& who, std::string_view& why) const {
        if (head.method != "POST") {
            std::string_view message = head.method == "GET"      ? "this server offers no stream by GET"
                                       : head.method == "DELETE" ? "a session here holds nothing to end"
                                                                 : "method not allowed";
            httpd::Response r = errorResponse(405, -32000, message);
            r.headers.push_back({"Allow", "POST"});
            why = "method";
            return r;
        }
        // A version this server does not speak is refused once the body is read,
        // so that the answer carries the request's id (serve).
        auto version = head.header("MCP-Protocol-Version");
        const auto spoken = version ? supportedVersion(platform::trimBlanks(*version)) : std::nullopt;
        // A stateless request has no session: an id it carries is ignored.
        const bool stateless = spoken && isStateless(*spoken);
        if (auto s = head.header("Mcp-Session-Id");
            s && who && !stateless && !access.ids.read(platform::trimBlanks(*s), *who)) {
            why = "unknown_session";
            return errorResponse(404, -32001, "unknown session: initialize anew");
        }
        acceptable acc = readAccept(head.header("Accept"));
        if (!acc.json && !acc.stream) {
            why = "accept";
            return errorResponse(406, -32000, "Accept must allow application/json or text/event-stream");
        }
        auto type = head.header("Content-Type");
        if (!type || platform::lowerASCII(platform::trimBlanks(type->substr(0, type->find(';')))) !=
                         "application/json") {
            why = "content_type";
            return errorResponse(415, -32000, "Content-Type must be application/json");
        }
        return std::nullopt;
    }

    void serve(httpd::Request req, std::shared_ptr<httpd::Exchange> ex) override {
        // The request runs under the access in force now, to its end, whatever a
        // reload puts in its place meanwhile.
        const std::shared_ptr<const HttpAccess> access = access_.current();
        auto judged = access->auth->authenticate(req.header("Authorization"));
        if (judged.outcome != HttpAuth::Outcome::Pending)
            return judgedNow(judged, *access, std::move(req), std::move(ex));
        auto held = std::make_shared<httpd::Request>(std::move(req));
        // A plain pointer: the waiting request must not keep the access tokens
        // alive, or their own thread could end up destroying them. Every
        // access this transport has served with lives as long as it does
        // (retired_).
        auto later = [this, access = access.get(), held, ex] {
            // Judged before the request is moved on: arguments have no order.
            const HttpAuth::Judged judged = access->auth->authenticate(held->header("Authorization"), true);
            judgedNow(judged, *access, std::move(*held), ex);
        };
        if (!access->auth->whenKeysFetched(later))
            serveAs({HttpAuth::Outcome::Unavailable, {}}, *access, std::move(*held), ex);
    }

    void refused(const httpd::Request& head, int status) override {
        LogEntry entry{head.method.empty() ? "-" : head.method, status, "", "", "", head.received};
        entry.refuse(serverRefusal(status, head.method.empty()));
        log_.write(entry);
    }

    // One request of a POST ended.
    void ended(const LogEntry& post, std::string_view method, const std::optional<RequestOutcome>& what) {
        watch_.ended(post.client, method, what, post.start);
    }
    void log(const LogEntry& e) { log_.write(e); }

private:
    // The identity a request that `who` authenticated is made for: the
    // token's client or subject, or the local user's when nothing is required
    // (no tokens file and no OAuth: the server listens on a loopback address
    // only then).
    client::Identity identityOf(const Identity& who) const {
        if (who.name.empty()) return local_;
        return client::Identity{who.name, who.clientId};
    }
    // What session ids, cancellations and answers are matched under: the
    // identity, an access token's subject apart from a static client of the
    // same name.
    static client::Identity matchedAs(const Identity& who, const client::Identity& identity) {
        if (!who.oauth) return identity;
        return client::Identity{"oauth " + identity.name, identity.clientId};
    }
    static std::string boundKey(const Identity& who, const client::Identity& identity) {
        return client::identityKey(matchedAs(who, identity));
    }

    // The answer to a request refused by `judged`; nothing when allowed.
    static std::optional<httpd::Response> refusal(const HttpAuth& auth, const HttpAuth::Judged& judged) {
        switch (judged.outcome) {
            case HttpAuth::Outcome::Allowed: return std::nullopt;
            case HttpAuth::Outcome::NoCredentials:
            case HttpAuth::Outcome::InvalidToken: {
                httpd::Response r = errorResponse(401, -32000,
                                                  judged.outcome == HttpAuth::Outcome::NoCredentials
                                                      ? "unauthorized: a bearer token is required"
                                                      : "unauthorized: the bearer token is not valid here");
                r.headers.push_back({"WWW-Authenticate", auth.challenge(judged.outcome)});
                return r;
            }
            case HttpAuth::Outcome::InsufficientScope: {
                httpd::Response r = errorResponse(403, -32000, "forbidden: the token lacks a required scope");
                r.headers.push_back({"WWW-Authenticate", auth.challenge(judged.outcome)});
                return r;
            }
            case HttpAuth::Outcome::Unavailable:
            case HttpAuth::Outcome::Pending: {
                httpd::Response r =
                    errorResponse(503, -32000, "the authorization server's keys cannot be fetched now: try again");
                r.headers.push_back({"Retry-After", "5"});
                return r;
            }
        }
        return std::nullopt;
    }

    // Serves a request as `judged` says, after what screen() checks by the
    // identity (the session id), which a request screen() let through
    // unjudged (its key was being fetched) has not had yet.
    void judgedNow(const HttpAuth::Judged& judged, const HttpAccess& access, httpd::Request req,
                   std::shared_ptr<httpd::Exchange> ex) {
        if (judged.outcome == HttpAuth::Outcome::Allowed) {
            std::string_view why;
            if (auto r = checkHead(req, access, boundKey(judged.who, identityOf(judged.who)), why)) {
                LogEntry entry{req.method, r->status, "", "", judged.who.name, req.received};
                entry.clientId = judged.who.clientId;
                entry.refuse(why);
                log_.write(entry);
                ex->respond(std::move(*r));
                return;
            }
        }
        serveAs(judged, access, std::move(req), std::move(ex));
    }

    // Serves a request whose head screen() let through, as `judged` says,
    // under `access`.
    void serveAs(const HttpAuth::Judged& judged, const HttpAccess& access, httpd::Request req,
                 std::shared_ptr<httpd::Exchange> ex);

    void tick(std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        while (!cv.wait_for(lock, st, kKeepAliveEvery, [] { return false; })) {
            if (st.stop_requested()) return;
            std::vector<std::shared_ptr<postExchange>> live;
            {
                platform::MutexLock g(streamsMu_);
                std::erase_if(streams_, [](const std::weak_ptr<postExchange>& w) { return w.expired(); });
                for (auto& w : streams_) {
                    if (auto p = w.lock()) live.push_back(std::move(p));
                }
            }
            for (auto& p : live) p->keepAlive();
        }
    }

    Session& core_;
    const platform::Env& env_;
    HttpAccessCell access_;
    // Every access this transport has put out of force: a request waiting for
    // the issuer's key set holds a plain pointer to the one it began under
    // (serve), so none may go before the transport does.
    platform::Mutex retiredMu_;
    std::vector<std::shared_ptr<const HttpAccess>> retired_ GUARDED_BY(retiredMu_);
    client::Identity local_;
    OriginPolicy own_;  // the address bound
    RequestLog& log_;
    Watch& watch_;
    platform::Mutex streamsMu_;
    std::vector<std::weak_ptr<postExchange>> streams_ GUARDED_BY(streamsMu_);
    std::jthread ticker_;  // last: stopped and joined first
};

void postExchange::finish(const Outgoing* answer, std::string_view method,
                          const std::optional<RequestOutcome>& outcome) {
    platform::MutexLock lock(mu_);
    if (left_ == 0) return;
    --left_;
    if (outcome) log_.add(*outcome);
    else log_.addCancelled();
    t_.ended(log_, method, outcome);
    if (answer) {
        if (stream_) ex_->write(event(answer->text()));
        else if (answer->shared) responses_.push_back(Answer{answer->line, answer->shared, trimLine(answer->tail)});
        else responses_.push_back(Answer{trimLine(answer->line), nullptr, {}});
    }
    if (left_ > 0) return;
    if (stream_) {
        ex_->end();
        log_.status = 200;
    } else if (responses_.empty()) {
        // Every request was stopped: nothing to answer.
        ex_->respond(httpd::Response{202, {}, ""});
        log_.status = 202;
    } else {
        httpd::Response r;
        r.headers.push_back({"Content-Type", "application/json"});
        r.headers.insert(r.headers.end(), headers_.begin(), headers_.end());
        // A kept list (shared bytes) is no error: it goes out as it is.
        if (!batch_ && !responses_.front().shared) r.status = answerStatus(responses_.front().head);
        if (batch_) {
            r.body = "[";
            for (size_t i = 0; i < responses_.size(); ++i) r.body += (i ? "," : "") + responses_[i].text();
            r.body += "]";
        } else {
            r.body = std::move(responses_.front().head);
            r.shared = std::move(responses_.front().shared);
            r.tail = std::move(responses_.front().tail);
        }
        log_.status = r.status;
        ex_->respond(std::move(r));
    }
    t_.log(log_);
}

void transport::serveAs(const HttpAuth::Judged& judged, const HttpAccess& access, httpd::Request req,
                        std::shared_ptr<httpd::Exchange> ex) {
    LogEntry entry{req.method, 0, "", "", "", req.received};
    entry.client = judged.who.name;
    entry.clientId = judged.who.clientId;
    if (auto r = refusal(*access.auth, judged)) {
        // Refused once its key set was fetched: as screen() would have.
        entry.status = r->status;
        entry.refuse(judged.reason);
        log_.write(entry);
        ex->respond(std::move(*r));
        return;
    }
    const client::Identity identity = identityOf(judged.who);
    // The client the tokens file or the access token names, the journal's
    // mcp_client; none when nothing is required.
    const std::string client = access.auth->required() ? identity.name : std::string();
    const std::string bound = boundKey(judged.who, identity);  // what a session id is bound to
    std::string session;
    bool formElicitation = false;  // the session's host can be asked to fill in a form
    auto versionHeader = req.header("MCP-Protocol-Version");
    std::string protocolVersion =
        versionHeader ? std::string(platform::trimBlanks(*versionHeader)) : std::string(kAssumedVersion);
    if (auto sessionHeader = req.header("Mcp-Session-Id")) {
        session = std::string(platform::trimBlanks(*sessionHeader));
        if (auto terms = access.ids.read(session, bound)) {  // screen() refused any other
            if (!versionHeader) protocolVersion = std::string(versionName(terms->version));
            formElicitation = terms->formElicitation;
        }
    }
    // Each request is served under the version its header names (one this server
    // does not speak is refused below, with the request's id) or its session's,
    // and booked under the name it authenticated as (the tokens file's client
    // or the access token's subject).
    RequestTerms terms;
    terms.version = supportedVersion(protocolVersion).value_or(ProtocolVersion::v2025_03_26);
    terms.caller = client;
    terms.authenticated = !client.empty();
    terms.identity = identity;
    // Cancellations and the client's answers reach only requests of the same
    // identity and session.
    std::string owner = ownerOf(matchedAs(judged.who, identity), session);
    auto reject = [&](int status, int64_t code, std::string_view message) {
        entry.status = status;
        entry.add(RequestOutcome{.rpcError = code});
        log_.write(entry);
        ex->respond(errorResponse(status, code, message));
    };

    auto parsed = json::parse(req.body);
    if (!parsed) return reject(400, kParseError, "parse error");
    std::vector<std::string_view> texts;
    const bool batch = parsed->isArray();
    if (batch) {
        // Batches went away after 2025-03-26.
        if (protocolVersion != kAssumedVersion && protocolVersion != "2024-11-05")
            return reject(400, -32600, "a batch is not accepted in protocol version " + protocolVersion);
        if (parsed->asArray().empty()) return reject(400, -32600, "invalid request: empty batch");
        for (const json::Value& v : parsed->asArray()) texts.push_back(json::raw(req.body, v));
    } else {
        texts.push_back(req.body);
    }
    if (versionHeader && !supportedVersion(protocolVersion)) {
        // The request's id, when the body is one request that has one.
        std::string id;
        if (!batch) {
            if (auto one = decodeRequest(req.body); one && one->ID != "null") id = one->ID;
        }
        const rpcError refused = unsupportedVersionError(protocolVersion);
        entry.status = 400;
        entry.add(RequestOutcome{.rpcError = refused.Code});
        log_.write(entry);
        httpd::Response r = errorResponse(400, 0, "");
        r.body = trimLine(id.empty() ? unknownIDResponse(refused)
                                     : encodeResponse(rpcResponse{.ID = id, .Result = {}, .Error = refused}));
        ex->respond(std::move(r));
        return;
    }

    std::vector<rpcRequest> requests, notifications, responses;
    for (std::string_view text : texts) {
        auto one = json::parse(text);
        if (!one || !one->isObject()) return reject(400, -32600, "invalid request: not a JSON-RPC message");
        const json::Object& obj = one->asObject();
        if (obj.findField("method") == nullptr) {
            // A response from the client to one of the server's own requests.
            if (obj.findField("result") == nullptr && obj.findField("error") == nullptr)
                return reject(400, -32600, "invalid request: not a JSON-RPC message");
            auto decoded = decodeRequest(text);
            if (!decoded) return reject(400, -32600, "invalid request: not a JSON-RPC message");
            responses.push_back(std::move(*decoded));
            continue;
        }
        auto decoded = decodeRequest(text);
        if (!decoded || decoded->Method.empty())
            return reject(400, -32600, "invalid request: not a JSON-RPC message");
        if (!entry.rpc.empty()) entry.rpc += ",";
        entry.rpc += decoded->Method;
        if (decoded->Method == "tools/call" && entry.tool.empty()) {
            if (auto p = json::parse(decoded->Params); p && p->isObject()) {
                if (const json::Value* n = p->asObject().findField("name"); n && n->isString())
                    entry.tool = n->asString();
            }
        }
        if (!batch) {
            auto refused = checkHTTPRequest(*decoded, [&req](std::string_view name) -> std::optional<std::string> {
                auto v = req.header(name);
                if (!v) return std::nullopt;
                return std::string(platform::trimBlanks(*v));
            });
            if (refused) {
                entry.status = refused->status;
                entry.add(RequestOutcome{.rpcError = refused->error.Code});
                log_.write(entry);
                httpd::Response r = errorResponse(refused->status, 0, "");
                r.body = trimLine(decoded->ID.empty() || decoded->ID == "null"
                                      ? unknownIDResponse(refused->error)
                                      : encodeResponse(rpcResponse{.ID = decoded->ID, .Result = {}, .Error = refused->error}));
                ex->respond(std::move(r));
                return;
            }
            // A stateless request belongs to no session.
            if (readRequestMeta(*decoded)) owner = ownerOf(identity, "");
        }
        const bool notification = decoded->ID.empty() || decoded->ID == "null";
        (notification ? notifications : requests).push_back(std::move(*decoded));
    }

    // Responses and notifications (cancellations included) have nothing to
    // answer and no stream to ask on.
    for (rpcRequest& r : responses) (void)core_.receive(std::move(r), Route{owner, terms, nullptr});
    for (rpcRequest& n : notifications) (void)core_.receive(std::move(n), Route{owner, terms, nullptr});
    if (requests.empty()) {
        entry.status = 202;
        entry.outcome = "accepted";
        log_.write(entry);
        ex->respond(httpd::Response{202, {}, ""});
        return;
    }

    acceptable acc = readAccept(req.header("Accept"));
    // A call streams its notifications and (in a session) the server's question;
    // a stateless call without progress has neither, and as one JSON object its
    // refusals get their own status (400).
    const bool anyCall = std::any_of(requests.begin(), requests.end(), [](const rpcRequest& r) {
        return r.Method == "tools/call" && (!readRequestMeta(r) || !progressTokenOf(r.Params).empty());
    });
    const bool stream = acc.stream && (anyCall || !acc.json);
    // The answer to initialize names the session it begins.
    std::vector<httpd::Header> headers;
    // Should no id be had (the random generator failed), the session goes on
    // without one, as for a client that sends none.
    if (!batch && requests.size() == 1 && requests[0].Method == "initialize") {
        if (auto id = access.ids.issue(initializeTerms(requests[0].Params), bound))
            headers.push_back({"Mcp-Session-Id", std::move(*id)});
    }
    auto post = std::make_shared<postExchange>(*this, ex, stream, batch, requests.size(), entry, std::move(headers));
    if (stream) {
        platform::MutexLock g(streamsMu_);
        streams_.push_back(post);
    }
    post->open();

    // The person can be asked on the stream of a tool call, when the session's
    // host said it can fill in a form in a version that has it.
    terms.canAsk = formElicitation && hasElicitation(terms.version) && stream;
    std::vector<std::stop_source> sources(requests.size());
    std::vector<std::shared_ptr<requestSink>> sinks;
    for (size_t i = 0; i < requests.size(); ++i)
        sinks.push_back(std::make_shared<requestSink>(post, sources[i], requests[i].Method));
    // Registered after every request, so a client already gone stops them all.
    auto onDrop = std::make_shared<std::stop_callback<stopAll>>(ex->dropped(), stopAll{sources});
    for (size_t i = 0; i < requests.size(); ++i) {
        sinks[i]->keep(onDrop);
        (void)core_.receive(std::move(requests[i]), Route{owner, terms, std::move(sinks[i]), sources[i]});
    }
}

}  // namespace

namespace {

// Where SIGHUP goes: the transport while it serves, nothing before or after.
class reloadTarget {
public:
    // Points SIGHUP at `t` for the scope's life, however it ends.
    class scope {
    public:
        scope(reloadTarget& target, transport& t) : target_(target) { target_.set(&t); }
        ~scope() { target_.set(nullptr); }
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        reloadTarget& target_;
    };

    void set(transport* t) {
        platform::MutexLock lock(mu_);
        t_ = t;
    }
    void fire() {
        platform::MutexLock lock(mu_);
        if (t_ != nullptr) t_->reload();
    }

private:
    platform::Mutex mu_;
    transport* t_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace

bool servesPassedSocket(const platform::Env& env) {
    auto n = platform::countPassedFds(env("LISTEN_PID"), env("LISTEN_FDS"), ::getpid());
    return !n || *n > 0;
}

platform::Result<void> serveMCPHTTP(client::APIClient& api, std::optional<std::string_view> listen,
                                    platform::Writer& diag) {
    const platform::Env& env = api.env();
    // A socket handed over by the service manager takes the place of --listen,
    // which is still checked. Taken before any thread starts: it edits the
    // environment.
    auto passed = platform::takePassedFds(env);
    // SIGHUP asks for a reload: from here on it never ends the process, and until
    // the transport serves it does nothing (nothing was loaded yet to load anew).
    reloadTarget target;
    platform::SignalWatch hangups(SIGHUP, [&target] { target.fire(); });
    if (!passed) return platform::fail(passed.error());
    if (passed->size() > 1)
        return platform::fail("LISTEN_FDS passes " + platform::itoa(int64_t(passed->size())) +
                              " sockets; kavrel mcp serve serves one");
    std::optional<platform::httpd::ListenAddress> address;
    if (listen) {
        auto parsed = platform::httpd::parseListenAddress(*listen);
        if (!parsed) return platform::fail(parsed.error());
        address = *parsed;
    }
    if (passed->empty() && !address) return platform::fail("kavrel mcp serve: no socket passed and no --listen");
    auto access = loadHttpAccess(env, nullptr, [&diag](const std::string& line) {
        (void)diag.write("kavrel mcp http: " + line + "\n");
    });
    if (!access) return platform::fail(access.error());
    const bool authenticates = (*access)->auth->required();
    // Whether `a` may be served without client authentication: only on loopback.
    auto checkAuthentication = [&](const platform::httpd::ListenAddress& a) -> platform::Result<void> {
        auto loopback = platform::httpd::isLoopbackHost(a.host);
        if (!loopback) return platform::fail(loopback.error());
        if (*loopback || authenticates) return {};
        std::string host = a.host.empty() ? "127.0.0.1" : a.host;
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        return platform::fail("refusing to listen on " + host + ":" + platform::itoa(a.port) +
                              " without client authentication: set KAVREL_MCP_HTTP_TOKENS_FILE or "
                              "KAVREL_MCP_OAUTH_ISSUER");
    };
    if (passed->empty()) {
        if (auto ok = checkAuthentication(*address); !ok) return ok;
    }

    platform::httpd::Limits limits;
    auto maxConns = client::envInt(env, "KAVREL_MCP_HTTP_MAX_CONNECTIONS", kDefaultMaxConnections);
    if (!maxConns) return platform::fail(maxConns.error());
    auto idle = client::envInt(env, "KAVREL_MCP_HTTP_IDLE_TIMEOUT_SECONDS", kDefaultIdleSeconds);
    if (!idle) return platform::fail(idle.error());
    if (*maxConns < 1) return platform::fail("KAVREL_MCP_HTTP_MAX_CONNECTIONS must be at least 1");
    if (*idle < 1 || *idle > 86400)
        return platform::fail("KAVREL_MCP_HTTP_IDLE_TIMEOUT_SECONDS must be between 1 and 86400");
    limits.maxConnections = static_cast<size_t>(*maxConns);
    limits.idleTimeout = std::chrono::seconds(*idle);
    limits.threads = kEventLoopThreads;
    auto logFormat = logFormatFrom(env);
    if (!logFormat) return platform::fail(logFormat.error());
    auto watchSettings = WatchSettings::from(env);
    if (!watchSettings) return platform::fail(watchSettings.error());

    useOneHeap();
    // A client that vanishes must not end the process through a write.
    ::signal(SIGPIPE, SIG_IGN);

    // One core for every client and session: KAVREL_MCP_CONCURRENCY tool calls
    // and as many tool lists at once, each worker with a client of its own.
    SessionOptions options = SessionOptions::from(api.cfg());
    options.listWorkers = options.concurrency;
    // The workers' clients share the server's kept documents (catalog, OpenAPI),
    // and their bookings and settlements are written in batches shared by all
    // (state::GroupCommit): one ledger write for the calls that meet there.
    auto group = api.groupLedgerWrites();
    if (!group) return platform::fail(group.error());
    options.clientPerWorker = [cfg = api.cfg(), env, documents = api.documents(), group = *group] {
        auto own = std::make_unique<client::APIClient>(cfg, env);
        own->shareDocuments(documents);
        own->joinLedgerWrites(group);
        return own;
    };
    Session core(api, std::move(options));
    RequestLog log(diag, *logFormat);
    {
        Watch watch(*watchSettings, [cfg = api.cfg(), env] { return std::make_unique<client::APIClient>(cfg, env); });
        if (auto own = watch.serveOwn(*watchSettings, log); !own) return platform::fail(own.error());
        transport t(core, std::move(*access), env, log, watch, api.configuredCallOptions().identity);
        auto server = passed->empty() ? platform::httpd::Server::listen(*address, limits, t)
                                      : platform::httpd::Server::adopt(passed->front().release(), limits, t);
        if (!server) return platform::fail(server.error());
        const platform::httpd::ListenAddress bound = (*server)->address();
        if (!passed->empty()) {
            if (auto ok = checkAuthentication(bound); !ok) return ok;
        }
        std::string host = passed->empty() && address->host.empty() ? "127.0.0.1"
                           : passed->empty()                          ? address->host
                                                                      : bound.host;
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        const std::string origin = "http://" + host + ":" + platform::itoa((*server)->port());
        t.setOwnOrigin(origin);
        (*server)->stopOnSignals();
        reloadTarget::scope reloads(target, t);
        const std::string url = origin + std::string(kEndpoint);
        log.note("kavrel MCP HTTP listening on " + url +
                     (passed->empty() ? "" : " (socket passed by the service manager)"),
                 url);
        (*server)->run();
        // Tool calls sent as notifications have no exchange to wait for.
        (void)core.finish();
    }
    log.note("kavrel MCP HTTP stopped");
    return {};
}

}  // namespace mcp
