#include "mcp/watch.h"

#include "base/text.h"

namespace mcp {

namespace httpd = platform::httpd;

namespace {

httpd::Response plain(int status, std::string body) {
    httpd::Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.headers.push_back({"Cache-Control", "no-store"});
    r.body = std::move(body);
    return r;
}

bool readOnly(std::string_view method) { return method == "GET" || method == "HEAD"; }

httpd::Response notAllowed() {
    httpd::Response r = plain(405, "method not allowed\n");
    r.headers.push_back({"Allow", "GET, HEAD"});
    return r;
}

// A HEAD is answered with GET's headers, without the body.
httpd::Response forMethod(std::string_view method, httpd::Response r) {
    if (method == "HEAD") r.body.clear();
    return r;
}

}  // namespace

platform::Result<WatchSettings> WatchSettings::from(const platform::Env& env) {
    WatchSettings out;
    const std::string metrics(platform::trimSpace(env("KAVREL_MCP_METRICS")));
    if (metrics == "off") out.counting = false;
    else if (!metrics.empty() && metrics != "on") return platform::fail("KAVREL_MCP_METRICS must be on or off");
    const std::string listen(platform::trimSpace(env("KAVREL_MCP_METRICS_LISTEN")));
    if (!listen.empty()) {
        auto address = httpd::parseListenAddress(listen);
        if (!address) return platform::failWrap("KAVREL_MCP_METRICS_LISTEN", address.error());
        out.metricsListen = *address;
    }
    return out;
}

// The metrics listener's: /metrics and the probes, without credentials.
class Watch::ownHandler final : public httpd::Handler {
public:
    explicit ownHandler(Watch& w) : w_(w) {}
    std::optional<httpd::Response> screen(const httpd::Request& head) override {
        std::string_view path = head.target;
        path = path.substr(0, path.find('?'));
        if (auto probe = w_.probe(head.method, path)) return probe;
        if (path != kMetricsPath) return plain(404, "not found\n");
        if (auto answer = w_.metrics(head)) return answer;
        return notAllowed();
    }
    void serve(httpd::Request, std::shared_ptr<httpd::Exchange> ex) override { ex->respond(notAllowed()); }
    void refused(const httpd::Request&, int) override {}

private:
    Watch& w_;
};

Watch::Watch(const WatchSettings& settings, std::function<std::unique_ptr<client::APIClient>()> makeClient)
    : counting_(settings.counting),
      health_(std::move(makeClient)),
      own_(std::make_unique<ownHandler>(*this)) {}

std::optional<httpd::Response> Watch::probe(std::string_view method, std::string_view path) const {
    if (path != "/healthz" && path != "/readyz") return std::nullopt;
    if (!readOnly(method)) return notAllowed();
    if (path == "/healthz") return forMethod(method, plain(200, "ok\n"));
    if (health_.ready()) return forMethod(method, plain(200, "ok\n"));
    return forMethod(method, plain(503, "not ready\n"));
}

std::optional<httpd::Response> Watch::metrics(const httpd::Request& head) const {
    if (!readOnly(head.method)) return std::nullopt;
    if (!counting_) return plain(404, "not found\n");
    auto accept = head.header("Accept");
    const MetricsFormat format = metricsFormatFor(accept ? std::optional<std::string_view>(*accept) : std::nullopt);
    httpd::Response r;
    r.headers.push_back({"Content-Type", std::string(metricsContentType(format))});
    r.headers.push_back({"Cache-Control", "no-store"});
    r.body = metrics_.expose(format, health_.ledger());
    return forMethod(head.method, std::move(r));
}

void Watch::ended(std::string_view identity, std::string_view method, const std::optional<RequestOutcome>& what,
                  std::chrono::steady_clock::time_point arrived) {
    if (!counting_) return;
    metrics_.observe(method, std::chrono::steady_clock::now() - arrived);
    if (method != "tools/call") return;
    if (!what) return metrics_.countCall("", identity, "cancelled", 0);
    if (what->rpcError || !what->call) return metrics_.countCall("", identity, "rpc_error", 0);
    const CallReport& call = *what->call;
    const std::string_view outcome =
        call.failure == client::CallFailure::None ? std::string_view("ok") : client::failureName(call.failure);
    metrics_.countCall(call.tool, identity, outcome, call.chargedSats);
}

platform::Result<void> Watch::serveOwn(const WatchSettings& settings, RequestLog& log) {
    if (!settings.metricsListen) return {};
    httpd::Limits limits;
    limits.maxBodyBytes = 0;
    limits.maxConnections = 64;
    limits.idleTimeout = std::chrono::seconds(30);
    auto server = httpd::Server::listen(*settings.metricsListen, limits, *own_);
    if (!server) return platform::failWrap("KAVREL_MCP_METRICS_LISTEN", server.error());
    ownServer_ = std::move(*server);
    std::string host = settings.metricsListen->host.empty() ? "127.0.0.1" : settings.metricsListen->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string url = "http://" + host + ":" + platform::itoa(ownServer_->port()) + std::string(kMetricsPath);
    ownLoop_ = std::jthread([s = ownServer_.get()] { s->run(); });
    log.note("kavrel MCP HTTP metrics on " + url, url);
    return {};
}

Watch::~Watch() {
    if (ownServer_) ownServer_->stop();
    if (ownLoop_.joinable()) ownLoop_.join();
}

}  // namespace mcp
