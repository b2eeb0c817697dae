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
#include "mcp/tool_search.h"
#include "mcp/versions.h"

namespace mcp {

// What a tool does to the world, as MCP's tool annotations tell a host.
struct ToolHints {
    bool readOnly = false;
    bool destructive = false;
    bool idempotent = false;
    bool openWorld = true;
};

// The four hints as fields (readOnlyHint, destructiveHint, idempotentHint,
// openWorldHint), in an object already begun.
void writeHintFields(json::Writer& w, const ToolHints& hints);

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

// One derived tool list with what finding its tools needs: the tools in catalog
// order (the built-ins first), each one's method and the first line of its
// description, and a search index over their words (tool_search.h), built when
// first asked for and then shared. Read-only once made; thread-safe.
class ToolSet {
public:
    struct Entry {
        size_t tool = 0;       // its place in tools()
        std::string method;    // upper-cased; empty for a built-in
        std::string summary;   // the first line of the catalog's description
    };

    // `tools` sorted by name as buildTools gives them; `entries` in catalog
    // order, `texts` the words of each entry.
    ToolSet(std::vector<MCPTool> tools, std::vector<Entry> entries, std::vector<ToolText> texts);

    const std::vector<MCPTool>& tools() const { return tools_; }
    // The tools with input schemas in `form`'s dialect (withStandardSchemas,
    // made once when first asked for).
    const std::vector<MCPTool>& tools(ToolListForm form) const;
    const std::vector<Entry>& entries() const { return entries_; }
    const ToolIndex& index() const;
    // The entry of the tool named exactly `name`, among these (visible) tools.
    const Entry* find(std::string_view name) const;
    // What a later page of the list must match: a digest of the tool names.
    uint64_t digest() const { return digest_; }
    // The result of tools/list of every tool in `form` (encodeToolList),
    // encoded once when first asked for.
    std::shared_ptr<const std::string> encoded(ToolListForm form) const;

private:
    std::vector<MCPTool> tools_;
    std::vector<Entry> entries_;
    std::vector<ToolText> texts_;
    uint64_t digest_ = 0;
    mutable std::once_flag standardOnce_;
    mutable std::vector<MCPTool> standardTools_;
    mutable std::once_flag indexOnce_;
    mutable ToolIndex index_;
    mutable std::array<std::once_flag, kToolListForms> encodedOnce_;
    mutable std::array<std::shared_ptr<const std::string>, kToolListForms> encoded_;
};

// The tools `visible` allows (buildTools) with the words of each for search:
// the catalog's and the document's (toolTextOf). No requests.
std::shared_ptr<ToolSet> deriveToolSet(const std::vector<client::CatalogEndpoint>& endpoints,
                                       const client::ToolNames& names, const json::Node& doc,
                                       const client::NameFilter& visible = {});

// The result of tools/list for `tools[offset, offset + size)` in `form`, with
// "nextCursor" (`cursor` of the next offset) when tools are left.
std::string encodeToolListPage(const std::vector<MCPTool>& tools, ToolListForm form, size_t offset, size_t size,
                               const std::string& nextCursor);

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

    // The tools of the list as of now, with their search index: the same
    // requests and errors as list().
    platform::Result<std::shared_ptr<const ToolSet>> toolSet(client::APIClient& api);

private:
    struct Derived;
    std::shared_ptr<Derived> current();
    // The derivation of the catalog and document as of now: the last one while
    // both are the very copies (or the same bytes) it came from.
    platform::Result<std::shared_ptr<Derived>> derive(client::APIClient& api);

    client::NameFilter visible_;
    platform::Mutex mu_;
    std::shared_ptr<Derived> current_ GUARDED_BY(mu_);
};

}  // namespace mcp
