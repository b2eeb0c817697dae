// watch.h
// What an operator watches of the MCP HTTP server: the probes, the metrics and
// their own listener.
//
//   GET /healthz  200 "ok" while the process serves.
//   GET /readyz   200 "ok" while ready (health.h), else 503 "not ready".
//   GET /metrics  the metrics (metrics.h), in the format the Accept header asks for.
//
// The probes need no credentials and say nothing more; HEAD is answered as GET,
// any other method gets 405. /metrics is authenticated as /mcp is; on its own
// listener (KAVREL_MCP_METRICS_LISTEN), which serves the probes too, it is
// served without credentials. Probes and scrapes are not logged (a refused
// scrape is). With KAVREL_MCP_METRICS=off nothing is counted and /metrics is
// not served.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "client/api_client.h"
#include "httpd/server.h"
#include "mcp/health.h"
#include "mcp/metrics.h"
#include "mcp/request_log.h"
#include "mcp/session.h"

namespace mcp {

inline constexpr std::string_view kMetricsPath = "/metrics";

// The watch settings from the environment. Errors: "KAVREL_MCP_METRICS must be
// on or off"; KAVREL_MCP_METRICS_LISTEN's (httpd::parseListenAddress).
struct WatchSettings {
    bool counting = true;                                        // KAVREL_MCP_METRICS, on by default
    std::optional<platform::httpd::ListenAddress> metricsListen;  // KAVREL_MCP_METRICS_LISTEN
    static platform::Result<WatchSettings> from(const platform::Env& env);
};

class Watch {
public:
    // Starts the health checks with a client made by `makeClient`.
    Watch(const WatchSettings& settings, std::function<std::unique_ptr<client::APIClient>()> makeClient);
    ~Watch();  // stops its own listener, if any, and the health checks
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The answer to a probe (/healthz, /readyz), or nothing for another path.
    std::optional<platform::httpd::Response> probe(std::string_view method, std::string_view path) const;
    // Whether /metrics is served (with credentials) on the main listener.
    bool metricsHere() const { return counting_; }
    // The metrics for GET or HEAD; nothing for another method.
    std::optional<platform::httpd::Response> metrics(const platform::httpd::Request& head) const;

    // One request of a POST ended: counted under `identity` (the authenticated
    // client), with what came of it (nothing when it ended without running).
    void ended(std::string_view identity, std::string_view method, const std::optional<RequestOutcome>& what,
               std::chrono::steady_clock::time_point arrived);

    // Serves on KAVREL_MCP_METRICS_LISTEN when set, on a thread of its own until
    // this Watch ends: /metrics and the probes without credentials, 404 for
    // anything else; logs "kavrel MCP HTTP metrics on http://HOST:PORT/metrics".
    // Nothing when unset. Errors: "KAVREL_MCP_METRICS_LISTEN: listen HOST:PORT: <reason>".
    platform::Result<void> serveOwn(const WatchSettings& settings, RequestLog& log);

private:
    class ownHandler;

    const bool counting_;
    Metrics metrics_;
    Health health_;
    std::unique_ptr<platform::httpd::Handler> own_;
    std::unique_ptr<platform::httpd::Server> ownServer_;
    // Last: on destruction the server is stopped (~Watch) and this joined first.
    std::jthread ownLoop_;
};

}  // namespace mcp
