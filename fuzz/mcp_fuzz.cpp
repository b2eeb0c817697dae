// Feeds arbitrary input to the MCP server: JSON-RPC lines, and optionally the
// catalog and OpenAPI bodies the in-process service answers with.
//
// Input: LINES, or OPENAPI \0 LINES, or CATALOG \0 OPENAPI \0 LINES. Tool
// endpoints echo the request body (or, for GET, the query string). Whatever
// arrives, the server must answer and end normally: the input always ends and
// the output never fails, so any error is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fake_service.h"
#include "files.h"
#include "mcp/stdio.h"
#include "base/io.h"
#include "support/fakes.h"

namespace {

constexpr std::string_view kCatalog = R"({"endpoints":[
  {"path":"/api/echo","method":"POST","cost_sats":1,"description":"Echo."},
  {"path":"/api/search","method":"GET","cost_sats":0,"description":"Search."},
  {"path":"/api/put-it","method":"PUT","cost_sats":2,"description":"Put."}]})";

constexpr std::string_view kOpenAPI = R"({"paths":{
  "/api/search":{"get":{"parameters":[{"in":"query","name":"q","required":true,"schema":{"$ref":"#/c/Q"}}]}},
  "/api/echo":{"post":{"requestBody":{"content":{"application/json":{"schema":{"$ref":"#/c/E"}}}}}}},
  "c":{"Q":{"type":"string"},"E":{"properties":{"self":{"$ref":"#/c/E"},"q":{"$ref":"#/c/Q"}}}}})";

// Answers the catalog and the document from the input; echoes everything else.
class EchoService final : public client::Transport {
public:
    std::string catalog, openapi;

    platform::Result<client::TransportResponse> send(const client::TransportRequest& req) override {
        std::string path = mcptest::FakeService::pathOf(req.url);
        if (path == "/v1/catalog") return ok(catalog);
        if (path == "/openapi.json") return ok(openapi);
        if (path == "/v1/balance") return ok(R"({"balance_sats":1})");
        if (req.body) return ok(*req.body);
        size_t q = path.find('?');
        return ok(q == std::string::npos ? "" : path.substr(q + 1));
    }

private:
    static client::TransportResponse ok(std::string body) { return client::TransportResponse{200, std::move(body)}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testing_support::TempDir dir;
    std::string_view in(reinterpret_cast<const char*>(data), size);

    auto svc = std::make_unique<EchoService>();
    svc->catalog = kCatalog;
    svc->openapi = kOpenAPI;
    size_t first = in.find('\0');
    if (first != std::string_view::npos) {
        size_t second = in.find('\0', first + 1);
        if (second == std::string_view::npos) {
            svc->openapi = in.substr(0, first);
            in.remove_prefix(first + 1);
        } else {
            svc->catalog = in.substr(0, first);
            svc->openapi = in.substr(first + 1, second - first - 1);
            in.remove_prefix(second + 1);
        }
    }

    client::Config cfg = mcptest::testConfig(dir.path());
    cfg.DailyBudgetSats = int64_t{1} << 40;
    client::APIClient api(cfg, platform::fakeEnv({{"KAVREL_TOKEN", "fuzz-token"}}), std::move(svc));
    platform::StringReader reader{std::string(in)};
    platform::StringWriter out, diag;
    auto r = mcp::serveMCP(api, reader, out, diag);
    if (!r || diag.text != "kavrel MCP stdio closed\n") std::abort();
    return 0;
}
