// tools.h
// The tool list offered to an agent host: the two built-in tools and one tool
// per catalog endpoint, each under its safe name (client/tool_names.h) with an
// input schema derived from the service's OpenAPI document, less the tools a name
// filter (KAVREL_MCP_TOOLS) hides. A server keeps the list it derived while the
// catalog and the document are unchanged (ToolListCache).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/api_client.h"
#include "base/error.h"
#include "client/name_filter.h"
#include "client/tool_names.h"
#include "json/json.h"
#include "mcp/versions.h"

namespace mcp {

// What a tool does to the world, as MCP's tool annotations tell a host.
struct ToolHints {
    bool readOnly = false;
    bool destructive = false;
    bool idempotent = false;
    bool openWorld = true;
};

// The fields of a tool list entry, by protocol version (session.h).
enum class ToolListForm : uint8_t {
    Today,      // 2024-11-05 and sessions without initialize: name, title, description, inputSchema
    Annotated,  // 2025-03-26: name, description, inputSchema, annotations
    Full,       // 2025-06-18 on: name, title, description, inputSchema, annotations, _meta
};
// Whether the input schemas of `form` are JSON Schema 2020-12 (2025-03-26 on);
// Today has the document's own.
inline bool standardSchemas(ToolListForm form) { return form != ToolListForm::Today; }
inline constexpr size_t kToolListForms = 3;
ToolListForm toolListForm(ProtocolVersion v);

// The key of a tool's price in its "_meta" (outside the prefixes MCP reserves).
inline constexpr std::string_view kCostMetaKey = "com.kavrel/cost_sats";

struct MCPTool {
    std::string Name;
    std::string Title;  // omitted when empty
    std::string Description;
    // Always an object schema, as text in the MCP channel's form (compact, keys
    // sorted, <, > and & escaped): it is written into answers as it stands.
    std::string InputSchema;
    int64_t CostSats = 0;
    ToolHints Hints;

    // Fields in the order of ToolListForm; "annotations" holds title (when not
    // empty), readOnlyHint, destructiveHint, idempotentHint, openWorldHint, in
    // that order; "_meta" holds kCostMetaKey.
    void writeJSON(json::Writer& w, ToolListForm form = ToolListForm::Today) const;
};

// The result of tools/list: {"tools":[...]} in the MCP channel's form.
std::string encodeToolList(const std::vector<MCPTool>& tools, ToolListForm form = ToolListForm::Today);

// The tools `visible` allows, built from an already fetched catalog and
// document (no requests), sorted by name in ascending byte order. A hidden tool
// costs no schema derivation; the document is not read when no catalog tool is
// visible. Catalog tools are paid, additive and open-world; kavrel_balance reads
// the service, kavrel_usage only the local ledger.
std::vector<MCPTool> buildTools(const std::vector<client::CatalogEndpoint>& endpoints,
                                const json::Node& doc, const client::NameFilter& visible = {});
// The same with the catalog's names already derived (ToolNames of `endpoints`).
std::vector<MCPTool> buildTools(const std::vector<client::CatalogEndpoint>& endpoints, const client::ToolNames& names,
                                const json::Node& doc, const client::NameFilter& visible = {});

// `tools` with each input schema rewritten as JSON Schema 2020-12
// (standardInputSchema), for the forms that have standardSchemas.
std::vector<MCPTool> withStandardSchemas(std::vector<MCPTool> tools);

// The tool lists of one server, for every session: a list is derived once from
// one catalog and one OpenAPI document and served again, in each form encoded
// once, while the service sends the same bytes for both. While both documents
// are fresh (APIClient::publicDocument) a list costs no request and no work
// beyond that check: its answer is the bytes kept for the form. Thread-safe.
class ToolListCache {
public:
    // The lists `visible` allows (KAVREL_MCP_TOOLS).
    explicit ToolListCache(client::NameFilter visible = {});

    // The result of tools/list in `form`, as of now: the catalog is asked for
    // first (its error stops here), then the OpenAPI document, unless the filter
    // allows no catalog tool; both with conditional requests
    // (APIClient::publicDocument). Errors: the requests'; "catalog response was
    // invalid: %w"; the document's decoding error, or "cannot decode a JSON %s as
    // an OpenAPI document" for a document that is neither an object nor null
    // (null derives like an empty document).
    platform::Result<std::shared_ptr<const std::string>> list(client::APIClient& api, ToolListForm form);

private:
    struct Derived;
    std::shared_ptr<Derived> current();
    // The list of `catalog` (and `document`, when already fetched) derived anew,
    // or the last one when the bytes are the same.
    platform::Result<std::shared_ptr<const std::string>> derive(client::APIClient& api, ToolListForm form,
                                                                const std::shared_ptr<Derived>& last,
                                                                std::shared_ptr<const std::string> catalog,
                                                                std::shared_ptr<const std::string> document);

    client::NameFilter visible_;
    platform::Mutex mu_;
    std::shared_ptr<Derived> current_ GUARDED_BY(mu_);
};

}  // namespace mcp
