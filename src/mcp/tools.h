// tools.h
// The tool list offered to an agent host: the two built-in tools and one tool
// per catalog endpoint, each with an input schema derived from the service's
// OpenAPI document, less the tools a name filter (KAVREL_MCP_TOOLS) hides.
// Nothing is cached: every list fetches the catalog and the document anew.
#pragma once

#include <string>
#include <vector>

#include "client/api_client.h"
#include "base/error.h"
#include "client/name_filter.h"
#include "json/json.h"

namespace mcp {

struct MCPTool {
    std::string Name;
    std::string Title;  // omitted when empty
    std::string Description;
    // Always an object schema, as text in the MCP channel's form (compact, keys
    // sorted, <, > and & escaped): it is written into answers as it stands.
    std::string InputSchema;

    // Fields in order: name, title, description, inputSchema.
    void writeJSON(json::Writer& w) const;
};

// GET /openapi.json without credentials, parsed; its root is an object or null
// (which derives like an empty document). Request and decoding errors come
// back unchanged; another kind of value is an error.
platform::Result<json::Document> openAPISpec(client::APIClient& api);

// The catalog (its error stops here, before the document is requested), then
// the document, then the tools `visible` allows, sorted by name in ascending
// byte order. When it allows no catalog tool the document is not requested.
platform::Result<std::vector<MCPTool>> mcpTools(client::APIClient& api,
                                                const client::NameFilter& visible = {});

// The result of tools/list: {"tools":[...]} in the MCP channel's form.
std::string encodeToolList(const std::vector<MCPTool>& tools);

// The tools `visible` allows, built from an already fetched catalog and
// document (no requests). A hidden tool costs no schema derivation; the
// document is not read when no catalog tool is visible.
std::vector<MCPTool> buildTools(const std::vector<client::CatalogEndpoint>& endpoints,
                                const json::Node& doc, const client::NameFilter& visible = {});

}  // namespace mcp
