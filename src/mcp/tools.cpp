#include "mcp/tools.h"

#include <algorithm>
#include <utility>

#include "mcp/schema.h"
#include "base/text.h"

namespace mcp {

namespace {

MCPTool builtin(std::string name, std::string title, std::string description) {
    return MCPTool{std::move(name), std::move(title), std::move(description), std::string(kEmptySchema)};
}

std::string kindName(json::Kind k) {
    switch (k) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return "boolean";
        case json::Kind::Number: return "number";
        case json::Kind::String: return "string";
        case json::Kind::Array: return "array";
        case json::Kind::Object: return "object";
    }
    return "value";
}

}  // namespace

void MCPTool::writeJSON(json::Writer& w) const {
    w.beginObject();
    w.key("name");
    w.string(Name);
    if (!Title.empty()) {
        w.key("title");
        w.string(Title);
    }
    w.key("description");
    w.string(Description);
    w.key("inputSchema");
    w.encodedValue(InputSchema, kSchemaForm);
    w.endObject();
}

std::string encodeToolList(const std::vector<MCPTool>& tools) {
    json::Writer w(kSchemaForm);
    // The list runs to megabytes: size it once (escapes may still grow it).
    size_t bytes = 16;
    for (const MCPTool& t : tools) bytes += 64 + t.Name.size() + t.Title.size() + t.Description.size() + t.InputSchema.size();
    w.reserve(bytes);
    w.beginObject();
    w.key("tools");
    w.beginArray();
    for (const MCPTool& t : tools) t.writeJSON(w);
    w.endArray();
    w.endObject();
    return w.take();
}

platform::Result<json::Document> openAPISpec(client::APIClient& api) {
    auto body = api.publicRequest("GET", "/openapi.json", std::nullopt);
    if (!body) return platform::fail(body.error());
    auto doc = json::Document::parseOwned(std::move(*body));
    if (!doc) return platform::fail(doc.error());
    const json::Node& root = doc->root();
    if (!root.isNull() && !root.isObject()) {
        return platform::fail("cannot decode a JSON " + kindName(root.kind()) +
                              " as an OpenAPI document");
    }
    return doc;
}

std::vector<MCPTool> buildTools(const std::vector<client::CatalogEndpoint>& endpoints,
                                const json::Node& doc, const client::NameFilter& visible) {
    std::vector<MCPTool> tools;
    tools.reserve(endpoints.size() + 2);
    if (visible.allows("kavrel_balance"))
        tools.push_back(builtin("kavrel_balance", "Kavrel balance",
                                "Read the current Bearer-session balance. Free."));
    if (visible.allows("kavrel_usage"))
        tools.push_back(builtin("kavrel_usage", "Kavrel local usage",
                                "Read the client's local daily API and Qel-402 top-up spending "
                                "counters. Free and local."));
    // One budget for the whole list bounds what a hostile document can cost.
    size_t budget = kMaxSchemaValues;
    for (const client::CatalogEndpoint& ep : endpoints) {
        // Filtered before the schema is derived: that derivation is the list's cost.
        std::string name = client::toolName(ep);
        if (!visible.allows(name)) continue;
        std::string_view shortPath = ep.Path;
        if (shortPath.starts_with("/api/")) shortPath.remove_prefix(5);
        tools.push_back(MCPTool{std::move(name), std::string(shortPath),
                                ep.Description + " Costs " + platform::itoa(ep.CostSats) +
                                    " sats on success.",
                                schemaForEndpoint(doc, ep, budget)});
    }
    std::stable_sort(tools.begin(), tools.end(),
                     [](const MCPTool& a, const MCPTool& b) { return a.Name < b.Name; });
    return tools;
}

platform::Result<std::vector<MCPTool>> mcpTools(client::APIClient& api, const client::NameFilter& visible) {
    auto catalog = api.catalog();
    if (!catalog) return platform::fail(catalog.error());
    static const std::vector<client::CatalogEndpoint> kNone;
    const std::vector<client::CatalogEndpoint>& endpoints = catalog->Endpoints ? *catalog->Endpoints : kNone;
    bool anyVisible = visible.allowsAll() ||
                      std::any_of(endpoints.begin(), endpoints.end(), [&](const client::CatalogEndpoint& ep) {
                          return visible.allows(client::toolName(ep));
                      });
    if (!anyVisible) return buildTools(endpoints, json::Node(), visible);
    auto doc = openAPISpec(api);
    if (!doc) return platform::fail(doc.error());
    return buildTools(endpoints, doc->root(), visible);
}

}  // namespace mcp
