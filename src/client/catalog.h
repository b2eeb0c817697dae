// catalog.h
// The service's catalog of tools: its records, its decoding, and how a tool name
// resolves to one endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "base/error.h"

namespace client {

struct CatalogEndpoint {
    std::string Path;    // begins with "/", appended to BaseURL
    std::string Method;  // as the service spells it
    int64_t CostSats = 0;
    std::string Description;
    void writeJSON(json::Writer& w) const;  // path, method, cost_sats, description
};

struct Catalog {
    std::optional<json::Value> Auth;     // absent or null: omitted when written
    std::optional<json::Value> Session;  // the same
    std::optional<std::vector<CatalogEndpoint>> Endpoints;  // absent/null: written as null
    void writeJSON(json::Writer& w) const;
};

// Decodes a catalog body (unknown keys ignored, missing or null members left at
// their zero value, "cost_sats" an integer within 64 bits); fails with the
// decoder's message.
platform::Result<Catalog> decodeCatalog(std::string_view body);

// Resolves a tool name to an endpoint, unchanged, as ToolNames::find does
// (tool_names.h): its safe name exactly, else the first endpoint the name reaches
// as kavrel_some_tool, some-tool, SOME_TOOL or /api/some-tool, else the first
// whose catalog path, short name or kavrel_ name it is exactly; "unknown Kavrel
// tool %q" when none matches.
platform::Result<CatalogEndpoint> resolveEndpoint(std::string_view name,
                                                  const std::vector<CatalogEndpoint>& endpoints);

// The name an agent knows the endpoint by: "kavrel_", then the path without a
// leading "/api/", each "-" written "_" (/api/dns-lookup: kavrel_dns_lookup).
std::string toolName(const CatalogEndpoint& ep);

// The endpoint's method as it goes on the wire: upper-cased.
std::string requestMethod(const CatalogEndpoint& ep);
// Whether a call of the endpoint carries its arguments as a query string (a GET)
// rather than as a JSON body.
bool takesQuery(const CatalogEndpoint& ep);

}  // namespace client
