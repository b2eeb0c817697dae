#include "mcp/methods.h"

#include <utility>

#include "kavrel_version.h"
#include "mcp/tools.h"
#include "base/text.h"

namespace mcp {

namespace {

constexpr std::string_view kInstructions =
    "Kavrel tools cost sats. Local per-call and daily budgets are enforced before each paid "
    "request.";

json::Value toolResult(std::string text, bool isError) {
    json::Array content;
    content.push_back(json::makeObject({{"type", "text"}, {"text", std::move(text)}}));
    return json::makeObject({{"content", std::move(content)}, {"isError", isError}});
}

// Agrees the session's version and capabilities (initializeTerms).
json::Value initializeResult(SessionState& session, std::string_view params) {
    const InitializeTerms terms = initializeTerms(params);
    const ProtocolVersion version = terms.version;
    session.version.store(version);
    session.formElicitation.store(terms.formElicitation);
    json::Object tools = json::makeObject({{"listChanged", false}});
    return json::makeObject({
        {"protocolVersion", std::string(versionName(version))},
        {"capabilities", json::makeObject({{"tools", std::move(tools)}})},
        {"serverInfo", json::makeObject({{"name", "kavrel"}, {"version", std::string(kavrel::kVersion)}})},
        {"instructions", kInstructions},
    });
}

json::Value receiptMeta(const client::CallReceipt& receipt) {
    json::Object meta = json::makeObject({{std::string(kChargedMetaKey), receipt.chargedSats}});
    if (receipt.ledgerRead) {
        meta.set(std::string(kSpentTodayMetaKey), json::Value(receipt.apiSatsToday));
        meta.set(std::string(kBudgetLeftMetaKey), json::Value(receipt.budgetLeftSats));
    }
    return json::Value(std::move(meta));
}

// The host's name from initialize's clientInfo.name, for the journal; empty
// when it gives none.
std::string clientName(std::string_view params) {
    auto p = json::parse(params);
    if (!p || !p->isObject()) return "";
    const json::Value* info = p->asObject().findField("clientInfo");
    if (info == nullptr || !info->isObject()) return "";
    const json::Value* name = info->asObject().findField("name");
    return name != nullptr && name->isString() ? name->asString() : "";
}

struct toolsCallParams {
    std::string name;
    std::optional<json::Object> arguments;
    platform::TraceContext trace;
};

// The trace context a request carries in params._meta under the keys
// traceparent, tracestate and baggage (exactly so spelt), checked: a value that
// is not a string, or not in its recommendation's form, is dropped.
platform::TraceContext traceContextOf(const json::Object& params) {
    const json::Value* meta = params.findField("_meta");
    if (meta == nullptr || !meta->isObject()) return {};
    auto text = [&](std::string_view key) -> std::optional<std::string_view> {
        const json::Value* v = meta->asObject().find(key);
        if (v == nullptr || !v->isString()) return std::nullopt;
        return v->asString();
    };
    return platform::checkTraceContext(text("traceparent"), text("tracestate"), text("baggage"));
}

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
    out.trace = traceContextOf(obj);
    return out;
}


}  // namespace

InitializeTerms initializeTerms(std::string_view params) {
    InitializeTerms terms;
    auto p = json::parse(params);
    const json::Object* obj = p && p->isObject() ? &p->asObject() : nullptr;
    std::optional<std::string> requested;
    if (obj != nullptr) {
        const json::Value* v = obj->findField("protocolVersion");
        if (v != nullptr && v->isString()) requested = v->asString();
    }
    terms.version = negotiateVersion(requested);
    if (obj == nullptr || !hasElicitation(terms.version)) return terms;
    // params.capabilities.elicitation: an empty object allows a form (as before
    // modes were named); otherwise it must name "form".
    const json::Value* caps = obj->findField("capabilities");
    const json::Value* e = caps != nullptr && caps->isObject() ? caps->asObject().findField("elicitation") : nullptr;
    terms.formElicitation =
        e != nullptr && e->isObject() && (e->asObject().empty() || e->asObject().findField("form") != nullptr);
    return terms;
}

json::Value mcpBodyResult(std::string_view body, ProtocolVersion version) {
    json::Value result = toolResult(std::string(platform::trimSpace(body)), false);
    if (!hasStructuredContent(version)) return result;
    // Hosts accept only an object as structured content; any other JSON body is
    // carried by the text alone.
    if (auto decoded = json::parse(body); decoded && decoded->isObject()) {
        result.asObject().set("structuredContent", std::move(*decoded));
    }
    return result;
}

json::Value mcpSuccessResult(const json::Value& value, ProtocolVersion version) {
    return mcpBodyResult(encodeCompact(value), version);
}

json::Value mcpErrorResult(const platform::Error& err) { return toolResult(err.message(), true); }

namespace {

// mcpCall without the receipt's figures; `receipt` (when given) learns what a
// paid call charged.
json::Value runTool(client::APIClient& api, std::string_view name, const std::optional<json::Object>& arguments,
                    ProtocolVersion version, const CallContext& call, client::CallReceipt* receipt) {
    client::CallOptions opts = api.configuredCallOptions();
    opts.visible = api.cfg().MCPToolFilter;
    opts.approve = call.approve;
    opts.caller = call.caller;
    opts.trace = call.trace;
    // A hidden built-in goes on to the catalog like any unknown name, and so gets
    // the unknown tool's answer, whatever the catalog holds or however it fails.
    if (name == "kavrel_usage" && opts.visible.allows(name)) {
        auto usage = api.usage();
        if (!usage) return mcpErrorResult(usage.error());
        json::Writer w(json::WriteOptions{.indent = false, .escapeHTML = true});
        usage->writeDetailJSON(w);
        return mcpBodyResult(w.str(), version);
    }
    if (name == "kavrel_balance" && opts.visible.allows(name)) {
        auto body = api.balance();
        if (!body) return mcpErrorResult(body.error());
        return mcpBodyResult(*body, version);
    }

    auto res = api.callTool(
        {.tool = std::string(name), .arguments = client::HostArguments{arguments}, .options = std::move(opts)},
        call.stop, call.onStage, receipt);
    if (!res) return mcpErrorResult(res.error());
    return mcpBodyResult(*res, version);
}

}  // namespace

json::Value mcpCall(client::APIClient& api, std::string_view name, const std::optional<json::Object>& arguments,
                    ProtocolVersion version, const CallContext& call) {
    if (!hasMetaAndTitles(version)) return runTool(api, name, arguments, version, call, nullptr);
    client::CallReceipt receipt;
    json::Value result = runTool(api, name, arguments, version, call, &receipt);
    api.completeReceipt(receipt);
    result.asObject().set("_meta", receiptMeta(receipt));
    return result;
}

mcpAnswer handleMCP(client::APIClient& api, ToolListCache& lists, SessionState& session, const rpcRequest& req,
                    const CallContext& call) {
    mcpAnswer ans;
    ans.respond = !req.ID.empty() && req.ID != "null";
    const std::string& m = req.Method;
    if (m == "ping") {
        ans.result = json::Value(json::Object{});
    } else if (m == "initialize") {
        ans.result = initializeResult(session, req.Params);
        session.caller = clientName(req.Params);
    } else if (m == "tools/list") {
        if (!ans.respond) return ans;
        auto list = lists.list(api, toolListForm(session.version.load()));
        if (list) {
            ans.result = rawJSON{std::move(*list)};
        } else {
            ans.error = rpcError{kInternalError, list.error().message()};
        }
    } else if (m == "tools/call") {
        auto params = decodeToolsCall(req.Params);
        if (!params || params->name.empty()) {
            ans.error = rpcError{kInvalidParams, "invalid tools/call parameters"};
        } else {
            CallContext booked = call;
            booked.caller = session.caller;
            booked.trace = std::move(params->trace);
            ans.result = mcpCall(api, params->name, params->arguments, session.version.load(), booked);
        }
    } else if (m == "notifications/initialized" || m == "notifications/cancelled") {
        ans.respond = false;
    } else {
        ans.error = rpcError{kMethodNotFound, "method not found"};
    }
    return ans;
}

bool reachesService(const rpcRequest& req) {
    const bool respond = !req.ID.empty() && req.ID != "null";
    return req.Method == "tools/call" || (req.Method == "tools/list" && respond);
}

std::optional<std::string> outOfMemoryAnswer(const rpcRequest& req) {
    if (req.ID.empty() || req.ID == "null") return std::nullopt;
    const std::string what = "out of memory while running " + req.Method;
    if (req.Method == "tools/call")
        return encodeResponse(
            rpcResponse{.ID = req.ID, .Result = mcpErrorResult(platform::Error(what)), .Error = std::nullopt});
    return encodeResponse(rpcResponse{.ID = req.ID, .Result = std::nullopt, .Error = rpcError{kInternalError, what}});
}

}  // namespace mcp
