#include "mcp/methods.h"

#include <utility>

#include "kavrel_version.h"
#include "mcp/tools.h"
#include "base/text.h"

namespace mcp {

namespace {

constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
constexpr std::string_view kInstructions =
    "Kavrel tools cost sats. Local per-call and daily budgets are enforced before each paid "
    "request.";

json::Value toolResult(std::string text, bool isError) {
    json::Array content;
    content.push_back(json::makeObject({{"type", "text"}, {"text", std::move(text)}}));
    return json::makeObject({{"content", std::move(content)}, {"isError", isError}});
}

json::Value initializeResult(std::string_view params) {
    std::string version;
    // Unusable parameters are ignored: the default version answers them.
    if (auto p = json::parse(params); p && p->isObject()) {
        const json::Value* v = p->asObject().findField("protocolVersion");
        if (v != nullptr && v->isString()) version = v->asString();
    }
    if (version.empty()) version = kDefaultProtocolVersion;
    json::Object tools = json::makeObject({{"listChanged", false}});
    return json::makeObject({
        {"protocolVersion", std::move(version)},
        {"capabilities", json::makeObject({{"tools", std::move(tools)}})},
        {"serverInfo", json::makeObject({{"name", "kavrel"}, {"version", std::string(kavrel::kVersion)}})},
        {"instructions", kInstructions},
    });
}

struct toolsCallParams {
    std::string name;
    std::optional<json::Object> arguments;
};

std::optional<toolsCallParams> decodeToolsCall(std::string_view params) {
    auto p = json::parse(params);
    if (!p || !(p->isObject() || p->isNull())) return std::nullopt;
    toolsCallParams out;
    if (p->isNull()) return out;
    const json::Object& obj = p->asObject();
    if (const json::Value* n = obj.findField("name"); n != nullptr && !n->isNull()) {
        if (!n->isString()) return std::nullopt;
        out.name = n->asString();
    }
    if (const json::Value* a = obj.findField("arguments"); a != nullptr && !a->isNull()) {
        if (!a->isObject()) return std::nullopt;
        out.arguments = a->asObject();
    }
    return out;
}

rawJSON toolsListResult(const std::vector<MCPTool>& tools) { return rawJSON{encodeToolList(tools)}; }

void appendScalar(std::string& out, const json::Value& v, bool& first) {
    if (v.isArray()) {
        for (const json::Value& e : v.asArray()) appendScalar(out, e, first);
        return;
    }
    if (!first) out += ',';
    first = false;
    out += scalarString(v);
}

}  // namespace

json::Value mcpBodyResult(std::string_view body) {
    json::Value result = toolResult(std::string(platform::trimSpace(body)), false);
    // Hosts accept only an object as structured content; any other JSON body is
    // carried by the text alone.
    if (auto decoded = json::parse(body); decoded && decoded->isObject()) {
        result.asObject().set("structuredContent", std::move(*decoded));
    }
    return result;
}

json::Value mcpSuccessResult(const json::Value& value) { return mcpBodyResult(encodeCompact(value)); }

json::Value mcpErrorResult(const platform::Error& err) { return toolResult(err.message(), true); }

std::string scalarString(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::String: return v.asString();
        case json::Kind::Bool: return v.asBool() ? "true" : "false";
        case json::Kind::Number: return platform::formatGeneral(v.asDouble());
        case json::Kind::Null: return "null";
        case json::Kind::Object: return encodeCompact(v);
        case json::Kind::Array: {
            std::string out;
            bool first = true;
            for (const json::Value& e : v.asArray()) appendScalar(out, e, first);
            return out;
        }
    }
    return {};
}

json::Value mcpCall(client::APIClient& api, std::string_view name,
                    const std::optional<json::Object>& arguments, std::string_view clientName) {
    client::CallOptions opts = api.configuredCallOptions();
    opts.visible = api.cfg().MCPToolFilter;
    opts.clientName = std::string(clientName);
    // A hidden built-in goes on to the catalog like any unknown name, and so gets
    // the unknown tool's answer, whatever the catalog holds or however it fails.
    if (name == "kavrel_usage" && opts.visible.allows(name)) {
        auto usage = api.usage();
        if (!usage) return mcpErrorResult(usage.error());
        return mcpSuccessResult(*usage);
    }
    if (name == "kavrel_balance" && opts.visible.allows(name)) {
        auto body = api.balance();
        if (!body) return mcpErrorResult(body.error());
        return mcpBodyResult(*body);
    }

    // The tool is resolved here to shape its arguments, and once more by callTool;
    // both judge the endpoint they find by the filter.
    auto ep = api.findTool(name, opts.visible);
    if (!ep) return mcpErrorResult(ep.error());
    client::ToolQuery query;
    std::optional<std::string> body;
    if (client::takesQuery(*ep)) {
        if (arguments) {
            for (const json::Member& m : *arguments) query.emplace(m.key, scalarString(m.value));
        }
    } else {
        // Absent arguments are sent as the JSON null, not as an empty object.
        body = arguments ? encodeCompact(json::Value(*arguments)) : std::string("null");
    }
    auto res = api.callTool(name, query, body, opts);
    if (!res) return mcpErrorResult(res.error());
    return mcpBodyResult(*res);
}

mcpAnswer handleMCP(client::APIClient& api, const rpcRequest& req, std::string_view clientName) {
    mcpAnswer ans;
    ans.respond = !req.ID.empty() && req.ID != "null";
    const std::string& m = req.Method;
    if (m == "ping") {
        ans.result = json::Value(json::Object{});
    } else if (m == "initialize") {
        ans.result = initializeResult(req.Params);
    } else if (m == "tools/list") {
        auto tools = mcpTools(api, api.cfg().MCPToolFilter);
        if (tools) {
            ans.result = toolsListResult(*tools);
        } else {
            ans.error = rpcError{kInternalError, tools.error().message()};
        }
    } else if (m == "tools/call") {
        auto params = decodeToolsCall(req.Params);
        if (!params || params->name.empty()) {
            ans.error = rpcError{kInvalidParams, "invalid tools/call parameters"};
        } else {
            ans.result = mcpCall(api, params->name, params->arguments, clientName);
        }
    } else if (m == "notifications/initialized" || m == "notifications/cancelled") {
        ans.respond = false;
    } else {
        ans.error = rpcError{kMethodNotFound, "method not found"};
    }
    return ans;
}

}  // namespace mcp
