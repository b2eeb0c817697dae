// api_client.h
// The one handle on the Kavrel service for a run: every exchange with the service,
// and the payment helper call, is one of its operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport.h"
#include "platform/env.h"
#include "platform/error.h"
#include "json/json.h"
#include "state/config.h"

namespace client {

using platform::Result;
using state::Config;

// A service response outside 200-299. Found by type anywhere in an error chain.
struct HTTPStatusError {
    int Status = 0;
    std::string Message;  // trimmed body, first 2000 bytes
};

// "Kavrel returned HTTP %d: %s", carrying an HTTPStatusError.
platform::Error apiError(int status, std::string_view body);

struct CatalogEndpoint {
    std::string Path;
    std::string Method;
    int64_t CostSats = 0;
    std::string Description;
    void writeJSON(json::Writer& w) const;
};

struct Catalog {
    std::optional<json::Value> Auth;     // absent or null: omitted when written
    std::optional<json::Value> Session;  // the same
    std::optional<std::vector<CatalogEndpoint>> Endpoints;  // absent/null: written as null
    void writeJSON(json::Writer& w) const;
};

// Decodes a catalog body; fails with the decoder's message.
Result<Catalog> decodeCatalog(std::string_view body);

// The result of a paid call.
struct PaidCallResult {
    std::string Body;
    int Status = 0;
    std::optional<HeaderMap> Headers;  // bearer path only
    int64_t PaidSats = 0;              // helper path only
};

struct CallOptions {
    std::string auth;  // the auth text as given
    bool autoPay = false;
    bool dryRun = false;
};

class APIClient {
public:
    // The program's client: libcurl transport with the configuration's time-out.
    APIClient(Config cfg, platform::Env env);
    // A client over any transport (tests, fuzzing).
    APIClient(Config cfg, platform::Env env, std::unique_ptr<Transport> transport);

    const Config& cfg() const { return cfg_; }
    const platform::Env& env() const { return env_; }

    Result<std::string> request(std::string_view method, std::string_view path,
                                const std::optional<std::string>& body,
                                std::string_view authorization);
    Result<std::string> publicRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body);
    Result<Catalog> catalog();

    // Requests that carry the bearer token.
    Result<std::string> bearerRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body);
    Result<PaidCallResult> callBearer(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body);

    // One paid call through the external payment helper.
    Result<PaidCallResult> callQel402(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body, bool autoPay);

    // One tool call from the tool's name to the response body, with budget
    // reservation and settlement by outcome.
    Result<PaidCallResult> callTool(std::string_view tool,
                                    const std::map<std::string, std::string>& query,
                                    const std::optional<std::string>& body,
                                    const CallOptions& opts);

private:
    Config cfg_;
    platform::Env env_;
    std::unique_ptr<Transport> transport_;
};

// Resolves a tool name (kavrel_some_tool, some-tool, /api/some-tool, ...) to the
// first matching endpoint; "unknown Kavrel tool %q" when none matches.
Result<CatalogEndpoint> resolveEndpoint(std::string_view name,
                                        const std::vector<CatalogEndpoint>& endpoints);

}  // namespace client
