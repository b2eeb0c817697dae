// tools.h
// The tool list offered to an agent host: the two built-in tools and one tool
// per catalog endpoint, each with an input schema derived from the service's
// OpenAPI document. Nothing is cached: every list fetches the catalog and the
// document anew.
#pragma once

#include <string>
#include <vector>

#include "client/api_client.h"
#include "platform/error.h"
#include "json/json.h"

namespace mcp {

struct MCPTool {
    std::string Name;
    std::string Title;  // omitted when empty
    std::string Description;
    json::Value InputSchema;  // always an object schema

    // Fields in order: name, title, description, inputSchema.
    void writeJSON(json::Writer& w) const;
};

// GET /openapi.json without credentials, decoded as an object; a body that is
// the JSON null gives an empty document. Request and decoding errors come back
// unchanged.
platform::Result<json::Value> openAPISpec(client::APIClient& api);

// The catalog (its error stops here, before the document is requested), then
// the document, then the tools sorted by name in ascending byte order.
platform::Result<std::vector<MCPTool>> mcpTools(client::APIClient& api);

// The tools built from an already fetched catalog and document (no requests).
std::vector<MCPTool> buildTools(const std::vector<client::CatalogEndpoint>& endpoints,
                                const json::Value& doc);

}  // namespace mcp
