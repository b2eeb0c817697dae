#include "mcp/discover.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "client/tool_names.h"
#include "mcp/schema.h"

namespace mcp {

namespace {

constexpr ToolHints kLookupHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false};

constexpr std::string_view kSearchSchema =
    R"json({"additionalProperties":false,"properties":{"cursor":{"description":"nextCursor of the previous page (empty query only)","type":"string"},"limit":{"description":"Most tools to return (default 10)","maximum":50,"minimum":1,"type":"integer"},"query":{"description":"What you want to do, in your own words; empty lists every tool","type":"string"}},"required":["query"],"type":"object"})json";
constexpr std::string_view kDescribeSchema =
    R"json({"additionalProperties":false,"properties":{"name":{"description":"The tool's name, as kavrel_search_tools gives it","type":"string"}},"required":["name"],"type":"object"})json";
constexpr std::string_view kCallSchema =
    R"json({"additionalProperties":false,"properties":{"arguments":{"description":"The tool's arguments, as its input schema (kavrel_describe_tool) says","type":"object"},"name":{"description":"The tool's name","type":"string"}},"required":["name"],"type":"object"})json";

MCPTool metaTool(std::string_view name, std::string title, std::string description, std::string_view schema,
                 ToolHints hints) {
    return MCPTool{std::string(name), std::move(title), std::move(description), std::string(schema), 0, hints};
}

// What kavrel_call_tool may do: the most of what any tool it reaches may do.
ToolHints reachHints(const ToolSet& set) {
    ToolHints h{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false};
    for (const ToolSet::Entry& e : set.entries()) {
        const ToolHints& t = set.tools()[e.tool].Hints;
        h.readOnly = h.readOnly && t.readOnly;
        h.destructive = h.destructive || t.destructive;
        h.idempotent = h.idempotent && t.idempotent;
        h.openWorld = h.openWorld || t.openWorld;
    }
    return h;
}

void writeHints(json::Writer& w, const ToolHints& h) {
    w.beginObject();
    writeHintFields(w, h);
    w.endObject();
}

const json::Value* argument(const std::optional<json::Object>& arguments, std::string_view key) {
    return arguments ? arguments->find(key) : nullptr;
}

json::Value parsedValue(const std::string& text) {
    auto v = json::parse(text);
    return v ? std::move(*v) : json::Value();
}

std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The fields that open every tool object discover answers with, in an object
// already begun: a search hit's with the summary, a description's with the whole
// description.
void writeToolHead(json::Writer& w, const MCPTool& t, const std::string& description, const std::string& method) {
    w.key("name");
    w.string(t.Name);
    if (!t.Title.empty()) {
        w.key("title");
        w.string(t.Title);
    }
    w.key("description");
    w.string(description);
    if (!method.empty()) {
        w.key("method");
        w.string(method);
    }
    w.key("cost_sats");
    w.integer(t.CostSats);
}

void writeEntry(json::Writer& w, const ToolSet& set, const ToolSet::Entry& e, const double* score) {
    const MCPTool& t = set.tools()[e.tool];
    w.beginObject();
    writeToolHead(w, t, e.summary, e.method);
    if (score != nullptr) {
        w.key("score");
        w.number(std::round(*score * 1000) / 1000);
    }
    w.endObject();
}

}  // namespace

bool isDiscoverTool(std::string_view name) {
    return name == kSearchToolsName || name == kDescribeToolName || name == kCallToolName;
}

bool discovering(const client::Config& cfg, const ToolSet& set) {
    switch (cfg.MCPToolMode) {
        case client::ToolMode::All: return false;
        case client::ToolMode::Discover: return true;
        case client::ToolMode::Auto: return static_cast<int64_t>(set.tools().size()) > cfg.MCPMaxTools;
    }
    return false;
}

std::string discoverToolList(const ToolSet& set, ToolListForm form) {
    std::vector<MCPTool> tools;
    for (const ToolSet::Entry& e : set.entries())
        if (e.method.empty()) tools.push_back(set.tools()[e.tool]);
    tools.push_back(metaTool(kSearchToolsName, "Search Kavrel tools",
                             "Find the paid Kavrel tools for a task, best first: name, price, score. "
                             "Then describe one and call it with kavrel_call_tool.",
                             kSearchSchema, kLookupHints));
    tools.push_back(metaTool(kDescribeToolName, "Describe a Kavrel tool",
                             "A tool's full input schema, price and annotations. Free.", kDescribeSchema, kLookupHints));
    tools.push_back(metaTool(kCallToolName, "Call a Kavrel tool",
                             "Call a tool by name with its arguments. Costs the tool's price on success, "
                             "within the local budgets.",
                             kCallSchema, reachHints(set)));
    std::sort(tools.begin(), tools.end(), [](const MCPTool& a, const MCPTool& b) { return a.Name < b.Name; });
    return encodeToolList(tools, form);
}

std::string listCursor(const ToolSet& set, size_t offset) {
    return platform::itoa(static_cast<int64_t>(offset)) + "." + hex16(set.digest());
}

std::optional<size_t> cursorOffset(const ToolSet& set, std::string_view cursor) {
    const size_t dot = cursor.find('.');
    if (dot == std::string_view::npos || cursor.substr(dot + 1) != hex16(set.digest())) return std::nullopt;
    size_t offset = 0;
    auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + dot, offset);
    if (ec != std::errc() || end != cursor.data() + dot || dot == 0) return std::nullopt;
    return offset;
}

platform::Result<json::Value> searchTools(const ToolSet& set, const std::optional<json::Object>& arguments) {
    const json::Value* q = argument(arguments, "query");
    if (q != nullptr && !q->isNull() && !q->isString()) return platform::fail("query must be a string");
    const std::string query = q != nullptr && q->isString() ? std::string(platform::trimSpace(q->asString())) : "";
    size_t limit = kDefaultSearchLimit;
    if (const json::Value* l = argument(arguments, "limit"); l != nullptr && !l->isNull()) {
        const double d = l->isNumber() ? l->asNumber().value : 0;
        if (!l->isNumber() || d != std::floor(d) || d < 1 || d > static_cast<double>(kMaxSearchLimit))
            return platform::fail("limit must be an integer from 1 to 50");
        limit = static_cast<size_t>(d);
    }
    size_t offset = 0;
    if (const json::Value* c = argument(arguments, "cursor"); c != nullptr && !c->isNull()) {
        auto at = c->isString() ? cursorOffset(set, c->asString()) : std::nullopt;
        if (!at || !query.empty()) return platform::fail("invalid cursor");
        offset = *at;
    }
    json::Writer w(kSchemaForm);
    w.beginObject();
    if (query.empty()) {
        const std::vector<ToolSet::Entry>& entries = set.entries();
        const size_t end = std::min(entries.size(), offset + limit);
        if (end < entries.size()) {
            w.key("next_cursor");
            w.string(listCursor(set, end));
        }
        w.key("tools");
        w.beginArray();
        for (size_t i = std::min(offset, end); i < end; ++i) writeEntry(w, set, entries[i], nullptr);
        w.endArray();
    } else {
        w.key("tools");
        w.beginArray();
        for (const SearchHit& hit : set.index().search(query, limit))
            writeEntry(w, set, set.entries()[hit.tool], &hit.score);
        w.endArray();
    }
    w.endObject();
    return parsedValue(w.take());
}

platform::Result<json::Value> describeTool(const ToolSet& set, const std::optional<json::Object>& arguments,
                                           ToolListForm form) {
    const json::Value* n = argument(arguments, "name");
    if (n == nullptr || !n->isString() || n->asString().empty()) return platform::fail("name must be a non-empty string");
    const ToolSet::Entry* e = set.find(n->asString());
    if (e == nullptr) return platform::fail("unknown Kavrel tool " + platform::quote(n->asString()));
    const MCPTool& t = set.tools(form)[e->tool];
    json::Writer w(kSchemaForm);
    w.beginObject();
    writeToolHead(w, t, t.Description, e->method);
    w.key("inputSchema");
    w.encodedValue(t.InputSchema, kSchemaForm);
    w.key("annotations");
    writeHints(w, t.Hints);
    w.endObject();
    return parsedValue(w.take());
}

platform::Result<CallTarget> callTarget(const std::optional<json::Object>& arguments) {
    const json::Value* n = argument(arguments, "name");
    if (n == nullptr || !n->isString() || n->asString().empty()) return platform::fail("name must be a non-empty string");
    CallTarget t{n->asString(), std::nullopt};
    if (const json::Value* a = argument(arguments, "arguments"); a != nullptr && !a->isNull()) {
        if (!a->isObject()) return platform::fail("arguments must be an object");
        t.arguments = a->asObject();
    }
    return t;
}

std::string searchReport(const ToolSet& set, std::string_view query, size_t limit) {
    std::string out;
    const std::vector<SearchHit> hits = set.index().search(query, limit);
    size_t nameWidth = 4;
    for (const SearchHit& h : hits) nameWidth = std::max(nameWidth, set.tools()[set.entries()[h.tool].tool].Name.size());
    auto pad = [](std::string s, size_t width) {
        if (s.size() < width) s.append(width - s.size(), ' ');
        return s;
    };
    out += pad("RANK", 5) + pad("SCORE", 8) + pad("TOOL", nameWidth + 2) + pad("SATS", 6) + pad("METHOD", 8) +
           "DESCRIPTION\n";
    size_t rank = 0;
    for (const SearchHit& h : hits) {
        const ToolSet::Entry& e = set.entries()[h.tool];
        const MCPTool& t = set.tools()[e.tool];
        char score[32];
        std::snprintf(score, sizeof score, "%.3f", h.score);
        out += pad(platform::itoa(static_cast<int64_t>(++rank)), 5) + pad(score, 8) + pad(t.Name, nameWidth + 2) +
               pad(platform::itoa(t.CostSats), 6) + pad(e.method.empty() ? "-" : e.method, 8) + e.summary + "\n";
    }
    return out;
}

}  // namespace mcp
