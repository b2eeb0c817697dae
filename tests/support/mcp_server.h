// mcp_server.h
// `kavrel mcp serve --listen` as a test runs it, with its log in a file, and a
// client for it: one request on a fresh connection, over libcurl.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "net/http.h"

namespace testing_support {

// build/kavrel mcp serve --listen 127.0.0.1:0 with exactly `env`; standard error
// goes to a file of its own. Killed and reaped on destruction.
class MCPServer {
public:
    explicit MCPServer(const std::map<std::string, std::string>& env, const std::string& listen = "127.0.0.1:0");
    // The port of "listening on http://127.0.0.1:PORT" and, with
    // KAVREL_MCP_METRICS_LISTEN, of "metrics on http://127.0.0.1:PORT"; 0 when not
    // (yet) logged.
    int port() const { return port_; }
    int metricsPort() const { return metricsPort_; }
    Child& child() { return *child_; }
    // The log so far.
    std::string log() const;
    // Its lines after the first `skip`.
    std::vector<std::string> lines(size_t skip = 0) const;
    // Waits until the log holds `needle` (true) or `limit` passes (false).
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    int metricsPort_ = 0;
};

// `kavrel mcp serve` over standard input and output with exactly `env`, its
// input written by the test while it runs; killed after three minutes.
ChildOptions stdioServerOptions(Environment env);

// A JSON-RPC tools/call of tool `name` with `args` (a JSON object's text).
std::string toolCall(int id, const std::string& name, const std::string& args = "{}");

// The headers of an MCP POST in JSON (protocol 2025-06-18), with the bearer
// `token` unless it is empty.
std::vector<platform::HttpHeader> mcpHeaders(const std::string& token);

// One request to 127.0.0.1:`port`, never through a proxy; status 0 when no
// answer came.
platform::HttpResponse httpExchange(int port, const std::string& method, const std::string& path,
                                    const std::vector<platform::HttpHeader>& headers = {},
                                    std::optional<std::string> body = std::nullopt);

// POST `body` to /mcp on 127.0.0.1:`port` with mcpHeaders(`token`).
platform::HttpResponse mcpCall(int port, const std::string& token, const std::string& body);

}  // namespace testing_support
