#include "mcp/tools.h"

#include <algorithm>
#include <utility>

#include "client/tool_names.h"
#include "mcp/schema.h"
#include "base/text.h"

namespace mcp {

namespace {

constexpr ToolHints kCatalogHints{.readOnly = false, .destructive = false, .idempotent = false, .openWorld = true};
// Reading changes nothing, so reading again has no further effect.
constexpr ToolHints kBalanceHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = true};
constexpr ToolHints kUsageHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false};

MCPTool builtin(std::string name, std::string title, std::string description, ToolHints hints) {
    return MCPTool{std::move(name), std::move(title), std::move(description), std::string(kEmptySchema), 0, hints};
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

bool sameBytes(const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
    return a == b || (a && b && *a == *b);
}

}  // namespace

ToolListForm toolListForm(ProtocolVersion v) {
    if (hasMetaAndTitles(v)) return ToolListForm::Full;
    if (hasToolAnnotations(v)) return ToolListForm::Annotated;
    return ToolListForm::Today;
}

void writeHintFields(json::Writer& w, const ToolHints& hints) {
    w.key("readOnlyHint");
    w.boolean(hints.readOnly);
    w.key("destructiveHint");
    w.boolean(hints.destructive);
    w.key("idempotentHint");
    w.boolean(hints.idempotent);
    w.key("openWorldHint");
    w.boolean(hints.openWorld);
}

void MCPTool::writeJSON(json::Writer& w, ToolListForm form) const {
    w.beginObject();
    w.key("name");
    w.string(Name);
    if (!Title.empty() && form != ToolListForm::Annotated) {
        w.key("title");
        w.string(Title);
    }
    w.key("description");
    w.string(Description);
    w.key("inputSchema");
    w.encodedValue(InputSchema, kSchemaForm);
    if (form != ToolListForm::Today) {
        w.key("annotations");
        w.beginObject();
        if (!Title.empty()) {
            w.key("title");
            w.string(Title);
        }
        writeHintFields(w, Hints);
        w.endObject();
    }
    if (form == ToolListForm::Full) {
        w.key("_meta");
        w.beginObject();
        w.key(kCostMetaKey);
        w.integer(CostSats);
        w.endObject();
    }
    w.endObject();
}

std::string encodeToolList(const std::vector<MCPTool>& tools, ToolListForm form) {
    json::Writer w(kSchemaForm);
    // The list runs to megabytes: size it once (escapes may still grow it).
    size_t bytes = 16;
    for (const MCPTool& t : tools)
        bytes += 200 + t.Name.size() + 2 * t.Title.size() + t.Description.size() + t.InputSchema.size();
    w.reserve(bytes);
    w.beginObject();
    w.key("tools");
    w.beginArray();
    for (const MCPTool& t : tools) t.writeJSON(w, form);
    w.endArray();
    w.endObject();
    return w.take();
}

std::vector<MCPTool> buildTools(const std::vector<client::CatalogEndpoint>& endpoints,
                                const json::Node& doc, const client::NameFilter& visible) {
    return buildTools(endpoints, client::ToolNames(endpoints), doc, visible);
}

std::vector<MCPTool> buildTools(const std::vector<client::CatalogEndpoint>& endpoints, const client::ToolNames& names,
                                const json::Node& doc, const client::NameFilter& visible) {
    std::vector<MCPTool> tools;
    tools.reserve(endpoints.size() + 2);
    if (visible.allows("kavrel_balance"))
        tools.push_back(builtin("kavrel_balance", "Kavrel balance",
                                "Read the current Bearer-session balance. Free.", kBalanceHints));
    if (visible.allows("kavrel_usage"))
        tools.push_back(builtin("kavrel_usage", "Kavrel local usage",
                                "Read the client's local daily API and Qel-402 top-up spending "
                                "counters. Free and local.",
                                kUsageHints));
    // One budget for the whole list bounds what a hostile document can cost.
    size_t budget = kMaxSchemaValues;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const client::CatalogEndpoint& ep = endpoints[i];
        // Filtered before the schema is derived: that derivation is the list's cost.
        if (!client::toolVisible(visible, names.spellings(i))) continue;
        std::string_view shortPath = ep.Path;
        if (shortPath.starts_with("/api/")) shortPath.remove_prefix(5);
        tools.push_back(MCPTool{names.safeName(i), std::string(shortPath),
                                ep.Description + " Costs " + platform::itoa(ep.CostSats) + " sats on success.",
                                schemaForEndpoint(doc, ep, budget), ep.CostSats, kCatalogHints});
    }
    std::stable_sort(tools.begin(), tools.end(),
                     [](const MCPTool& a, const MCPTool& b) { return a.Name < b.Name; });
    return tools;
}

std::vector<MCPTool> withStandardSchemas(std::vector<MCPTool> tools) {
    for (MCPTool& t : tools) t.InputSchema = standardInputSchema(t.InputSchema);
    return tools;
}

ToolSet::ToolSet(std::vector<MCPTool> tools, std::vector<Entry> entries, std::vector<ToolText> texts)
    : tools_(std::move(tools)), entries_(std::move(entries)), texts_(std::move(texts)) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the names, each ended by a zero byte
    for (const MCPTool& t : tools_) {
        for (unsigned char c : t.Name) h = (h ^ c) * 1099511628211ull;
        h = h * 1099511628211ull;
    }
    digest_ = h;
}

const std::vector<MCPTool>& ToolSet::tools(ToolListForm form) const {
    if (!standardSchemas(form)) return tools_;
    std::call_once(standardOnce_, [&] { standardTools_ = withStandardSchemas(tools_); });
    return standardTools_;
}

const ToolIndex& ToolSet::index() const {
    std::call_once(indexOnce_, [&] { index_ = ToolIndex(texts_); });
    return index_;
}

std::shared_ptr<const std::string> ToolSet::encoded(ToolListForm form) const {
    const auto i = static_cast<size_t>(form);
    std::call_once(encodedOnce_[i],
                   [&] { encoded_[i] = std::make_shared<const std::string>(encodeToolList(tools(form), form)); });
    return encoded_[i];
}

const ToolSet::Entry* ToolSet::find(std::string_view name) const {
    auto it = std::lower_bound(tools_.begin(), tools_.end(), name,
                               [](const MCPTool& t, std::string_view n) { return t.Name < n; });
    if (it == tools_.end() || it->Name != name) return nullptr;
    const size_t at = static_cast<size_t>(it - tools_.begin());
    for (const Entry& e : entries_)
        if (e.tool == at) return &e;
    return nullptr;
}

std::string encodeToolListPage(const std::vector<MCPTool>& tools, ToolListForm form, size_t offset, size_t size,
                               const std::string& nextCursor) {
    json::Writer w(kSchemaForm);
    const size_t end = std::min(tools.size(), offset + size);
    w.beginObject();
    if (end < tools.size()) {
        w.key("nextCursor");
        w.string(nextCursor);
    }
    w.key("tools");
    w.beginArray();
    for (size_t i = std::min(offset, end); i < end; ++i) tools[i].writeJSON(w, form);
    w.endArray();
    w.endObject();
    return w.take();
}

namespace {

// The first line of a description, for a list of search results.
std::string firstLine(std::string_view text) {
    text = platform::trimSpace(text);
    return std::string(platform::trimSpace(text.substr(0, text.find('\n'))));
}

}  // namespace

std::shared_ptr<ToolSet> deriveToolSet(const std::vector<client::CatalogEndpoint>& endpoints,
                                       const client::ToolNames& names, const json::Node& doc,
                                       const client::NameFilter& visible) {
    std::vector<MCPTool> tools = buildTools(endpoints, names, doc, visible);
    std::vector<ToolSet::Entry> entries;
    std::vector<ToolText> texts;
    auto place = [&](std::string_view name) {
        auto it = std::lower_bound(tools.begin(), tools.end(), name,
                                   [](const MCPTool& t, std::string_view n) { return t.Name < n; });
        return static_cast<size_t>(it - tools.begin());
    };
    for (std::string_view builtin : client::kBuiltinToolNames) {
        const size_t at = place(builtin);
        if (at >= tools.size() || tools[at].Name != builtin) continue;
        entries.push_back({at, "", tools[at].Description});
        texts.push_back(ToolText{.name = tools[at].Name, .summary = tools[at].Title + " " + tools[at].Description});
    }
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (!client::toolVisible(visible, names.spellings(i))) continue;
        ToolText text = toolTextOf(doc, endpoints[i], names.safeName(i));
        // The catalog's words first; where it has none, the document's.
        std::string summary = firstLine(text.summary);
        if (summary.empty()) summary = firstLine(text.description);
        entries.push_back({place(names.safeName(i)), client::requestMethod(endpoints[i]), std::move(summary)});
        texts.push_back(std::move(text));
    }
    return std::make_shared<ToolSet>(std::move(tools), std::move(entries), std::move(texts));
}

// One derivation: the bytes it came from and the tools (with each form's
// answer, encoded when first asked for).
struct ToolListCache::Derived {
    std::shared_ptr<const std::string> catalog;
    std::shared_ptr<const std::string> document;  // null when no catalog tool was visible
    std::shared_ptr<const std::vector<client::CatalogEndpoint>> endpoints;
    std::shared_ptr<const client::ToolNames> names;  // of `endpoints`
    bool needsDocument = false;
    std::shared_ptr<ToolSet> set;

    std::shared_ptr<const std::string> answer(ToolListForm form) { return set->encoded(form); }
};

ToolListCache::ToolListCache(client::NameFilter visible) : visible_(std::move(visible)) {}

std::shared_ptr<ToolListCache::Derived> ToolListCache::current() {
    platform::MutexLock lock(mu_);
    return current_;
}

platform::Result<std::shared_ptr<const std::string>> ToolListCache::list(client::APIClient& api, ToolListForm form) {
    auto derived = derive(api);
    if (!derived) return platform::fail(derived.error());
    return (*derived)->answer(form);
}

platform::Result<std::shared_ptr<const ToolSet>> ToolListCache::toolSet(client::APIClient& api) {
    auto derived = derive(api);
    if (!derived) return platform::fail(derived.error());
    return std::shared_ptr<const ToolSet>((*derived)->set);
}

platform::Result<std::shared_ptr<ToolListCache::Derived>> ToolListCache::derive(client::APIClient& api) {
    auto catalog = api.publicDocument("/v1/catalog");
    if (!catalog) return platform::fail(catalog.error());
    std::shared_ptr<Derived> last = current();
    // The warm path: documents still fresh (or answered 304) are the very
    // copies the list was derived from, and its tools and answers are kept.
    std::shared_ptr<const std::string> document;
    if (last && last->catalog == *catalog) {
        if (!last->needsDocument) return last;
        auto fetched = api.publicDocument("/openapi.json");
        if (!fetched) return platform::fail(fetched.error());
        if (last->document == *fetched) return last;
        document = std::move(*fetched);
    }

    auto next = std::make_shared<Derived>();
    next->catalog = *catalog;
    if (last && sameBytes(last->catalog, *catalog)) {
        next->endpoints = last->endpoints;
        next->names = last->names;
        next->needsDocument = last->needsDocument;
    } else {
        auto decoded = client::decodeCatalog(**catalog);
        if (!decoded) return platform::failWrap("catalog response was invalid", decoded.error());
        auto endpoints = std::make_shared<std::vector<client::CatalogEndpoint>>();
        if (decoded->Endpoints) *endpoints = std::move(*decoded->Endpoints);
        // Without a filter the document is always asked for, as it always was.
        next->needsDocument = visible_.allowsAll();
        auto names = std::make_shared<const client::ToolNames>(*endpoints);
        for (size_t i = 0; i < names->size() && !next->needsDocument; ++i)
            next->needsDocument = client::toolVisible(visible_, names->spellings(i));
        next->endpoints = std::move(endpoints);
        next->names = std::move(names);
    }

    if (next->needsDocument) {
        if (!document) {
            auto fetched = api.publicDocument("/openapi.json");
            if (!fetched) return platform::fail(fetched.error());
            document = std::move(*fetched);
        }
        next->document = std::move(document);
    }
    if (last && sameBytes(last->catalog, next->catalog) && sameBytes(last->document, next->document)) return last;

    if (next->needsDocument) {
        auto doc = json::Document::parse(*next->document);
        if (!doc) return platform::fail(doc.error());
        const json::Node& root = doc->root();
        if (!root.isNull() && !root.isObject())
            return platform::fail("cannot decode a JSON " + kindName(root.kind()) + " as an OpenAPI document");
        next->set = deriveToolSet(*next->endpoints, *next->names, root, visible_);
    } else {
        next->set = deriveToolSet(*next->endpoints, *next->names, json::Node(), visible_);
    }
    {
        platform::MutexLock lock(mu_);
        current_ = next;
    }
    return next;
}

}  // namespace mcp
