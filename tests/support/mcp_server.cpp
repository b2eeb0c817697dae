#include "mcp_server.h"

#include <thread>

namespace testing_support {

namespace {

int portAfter(const std::string& log, const std::string& marker) {
    auto p = log.find(marker);
    if (p == std::string::npos) return 0;
    return std::atoi(log.c_str() + p + marker.size());
}

}  // namespace

MCPServer::MCPServer(const std::map<std::string, std::string>& env, const std::string& listen) {
    child_ = std::make_unique<Child>(ChildOptions{
        .argv = {KAVREL_BINARY, "mcp", "serve", "--listen", listen},
        .env = Environment(env.begin(), env.end()),
        .in = Stream::Null,
        .out = Stream::Null,
        .err = Stream::Null,
        .logFile = dir_.file("log"),
        .ownSession = true,
        .deathSignal = SIGKILL,
    });
    if (!child_->started()) return;
    if (!waitFor("listening on http://", std::chrono::seconds(60))) return;
    const std::string text = log();
    port_ = portAfter(text, "listening on http://127.0.0.1:");
    metricsPort_ = portAfter(text, "metrics on http://127.0.0.1:");
}

std::string MCPServer::log() const { return readFileText(dir_.file("log")); }

std::vector<std::string> MCPServer::lines(size_t skip) const {
    std::vector<std::string> out;
    const std::string text = log();
    size_t p = 0;
    while (p < text.size()) {
        size_t eol = text.find('\n', p);
        if (eol == std::string::npos) break;
        out.push_back(text.substr(p, eol - p));
        p = eol + 1;
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip, out.size())));
    return out;
}

bool MCPServer::waitFor(const std::string& needle, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (log().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until || !child_->running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

platform::HttpResponse httpExchange(int port, const std::string& method, const std::string& path,
                                    const std::vector<platform::HttpHeader>& headers, std::optional<std::string> body) {
    platform::HttpClient client(std::chrono::seconds(60), [](std::string_view) { return std::string(); });
    auto r = client.send(platform::HttpRequest{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port) + path, .headers = headers, .body = body});
    return r ? *r : platform::HttpResponse{};
}

ChildOptions stdioServerOptions(Environment env) {
    return ChildOptions{.argv = {KAVREL_BINARY, "mcp", "serve"}, .env = std::move(env),
                        .timeout = std::chrono::minutes(3)};
}

std::string toolCall(int id, const std::string& name, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           name + R"(","arguments":)" + args + "}}";
}

std::vector<platform::HttpHeader> mcpHeaders(const std::string& token) {
    std::vector<platform::HttpHeader> h{{"Content-Type", "application/json"},
                                        {"Accept", "application/json, text/event-stream"},
                                        {"MCP-Protocol-Version", "2025-06-18"}};
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    return h;
}

platform::HttpResponse mcpCall(int port, const std::string& token, const std::string& body) {
    return httpExchange(port, "POST", "/mcp", mcpHeaders(token), body);
}

}  // namespace testing_support
