#include "mcp/methods.h"

#include <chrono>
#include <utility>

#include "kavrel_version.h"
#include "mcp/approval.h"
#include "mcp/discover.h"
#include "mcp/request_state.h"
#include "mcp/stateless.h"
#include "mcp/tools.h"
#include "base/mutex.h"
#include "base/text.h"

namespace mcp {

namespace {

constexpr std::string_view kInstructions =
    "Kavrel tools cost sats. Local per-call and daily budgets are enforced before each paid "
    "request.";

// Success and failure share this shape, one text block plus isError. It is always an object, which
// lets mcpBodyResult and mcpCall call asObject() on it unchecked to add fields.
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
    // Tells the host to expect no notification when the tool list changes.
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
    if (!receipt.identity.name.empty()) {
        meta.set(std::string(kClientMetaKey), json::Value(receipt.identity.name));
        if (!receipt.identity.clientId.empty())
            meta.set(std::string(kClientIdMetaKey), json::Value(receipt.identity.clientId));
        if (receipt.clientBudgetLeftSats)
            meta.set(std::string(kClientBudgetLeftMetaKey), json::Value(*receipt.clientBudgetLeftSats));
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
    // A retried stateless call: what the server asked for and the answers.
    std::optional<std::string> requestState;
    std::optional<json::Object> inputResponses;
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

// The retry members are read only for a stateless call (`stateless`).
std::optional<toolsCallParams> decodeToolsCall(std::string_view params, bool stateless = false) {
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
    if (!stateless) return out;
    if (const json::Value* st = obj.find("requestState"); st != nullptr && !st->isNull()) {
        if (!st->isString()) return std::nullopt;
        out.requestState = st->asString();
    }
    if (const json::Value* in = obj.find("inputResponses"); in != nullptr && !in->isNull()) {
        if (!in->isObject()) return std::nullopt;
        out.inputResponses = in->asObject();
    }
    return out;
}


}  // namespace

InitializeTerms initializeTerms(std::string_view params) {
    InitializeTerms terms;
    auto p = json::parse(params);
    // Points into p, so p has to stay alive and unmoved for as long as obj is used.
    const json::Object* obj = p && p->isObject() ? &p->asObject() : nullptr;
    std::optional<std::string> requested;
    if (obj != nullptr) {
        const json::Value* v = obj->findField("protocolVersion");
        // A version that is not a string counts as not requested, and negotiateVersion still
        // chooses one.
        if (v != nullptr && v->isString()) requested = v->asString();
    }
    terms.version = negotiateVersion(requested);
    // The version is already set here, so unreadable params still yield usable terms, with the
    // form flag left false.
    if (obj == nullptr || !hasElicitation(terms.version)) return terms;
    // params.capabilities.elicitation: an empty object allows a form (as before
    // modes were named); otherwise it must name "form".
    const json::Value* caps = obj->findField("capabilities");
    const json::Value* e = caps != nullptr && caps->isObject() ? caps->asObject().findField("elicitation") : nullptr;
    // For example, {} and {"form":{}} give true; {"url":{}}, true or a missing field give false.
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
        // A body of {"a":1} appears both as text and here; [1,2] appears as text only.
        result.asObject().set("structuredContent", std::move(*decoded));
    }
    return result;
}

json::Value mcpSuccessResult(const json::Value& value, ProtocolVersion version) {
    // Encoding first and going through mcpBodyResult keeps a single rule for when structured
    // content is added.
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
    if (call.identity) opts.identity = *call.identity;
    CallReport* report = call.report;
    if (report != nullptr && (name == "kavrel_usage" || name == "kavrel_balance") && opts.visible.allows(name))
        report->tool = std::string(name);
    // A hidden built-in goes on to the catalog like any unknown name, and so gets
    // the unknown tool's answer, whatever the catalog holds or however it fails.
    if (name == "kavrel_usage" && opts.visible.allows(name)) {
        auto usage = api.usage();
        if (!usage) {
            if (report != nullptr) report->failure = client::CallFailure::Ledger;
            return mcpErrorResult(usage.error());
        }
        json::Writer w(json::WriteOptions{.indent = false, .escapeHTML = true});
        usage->writeDetailJSON(w);
        return mcpBodyResult(w.str(), version);
    }
    if (name == "kavrel_balance" && opts.visible.allows(name)) {
        auto body = api.balance();
        if (!body) {
            if (report != nullptr) report->failure = client::CallFailure::Payment;
            return mcpErrorResult(body.error());
        }
        return mcpBodyResult(*body, version);
    }
    if (call.lists != nullptr && isDiscoverTool(name) && api.cfg().MCPToolMode != client::ToolMode::All) {
        auto set = call.lists->toolSet(api);
        if (!set) return mcpErrorResult(set.error());
        if (discovering(api.cfg(), **set)) {
            if (name == kCallToolName) {
                auto target = callTarget(arguments);
                if (!target) return mcpErrorResult(target.error());
                CallContext inner = call;
                inner.lists = nullptr;
                return runTool(api, target->name, target->arguments, version, inner, receipt);
            }
            auto found = name == kSearchToolsName ? searchTools(**set, arguments)
                                                  : describeTool(**set, arguments, toolListForm(version));
            if (!found) return mcpErrorResult(found.error());
            return mcpSuccessResult(*found, version);
        }
    }

    auto res = api.callTool(
        {.tool = std::string(name), .arguments = client::HostArguments{arguments}, .options = std::move(opts)},
        call.stop, call.onStage, receipt);
    if (report != nullptr && receipt != nullptr) {
        report->tool = receipt->tool;
        report->failure = receipt->failure;
        report->chargedSats = receipt->chargedSats;
    }
    if (!res) return mcpErrorResult(res.error());
    return mcpBodyResult(*res, version);
}

}  // namespace

json::Value mcpCall(client::APIClient& api, std::string_view name, const std::optional<json::Object>& arguments,
                    ProtocolVersion version, const CallContext& call) {
    client::CallReceipt receipt;
    receipt.identity = call.identity.value_or(api.configuredCallOptions().identity);
    if (!hasMetaAndTitles(version)) {
        // Only the report wants the receipt then: no ledger read for figures nothing shows.
        receipt.readFigures = false;
        return runTool(api, name, arguments, version, call, call.report != nullptr ? &receipt : nullptr);
    }
    json::Value result = runTool(api, name, arguments, version, call, &receipt);
    api.completeReceipt(receipt);
    result.asObject().set("_meta", receiptMeta(receipt));
    return result;
}

namespace {

// The key of the approval question in an input_required result's inputRequests,
// and of the person's answer in the retry's inputResponses.
constexpr std::string_view kApprovalInput = "kavrel_approval";

// What a stateless call's approval needs from the host instead of an answer now.
struct pendingApproval {
    enum class Kind { None, Ask, MissingCapability } kind = Kind::None;
    client::ApprovalQuestion question;
    std::string state;
};

json::Value inputRequiredResult(const pendingApproval& p) {
    auto params = json::parse(approvalRequest(p.question, true));
    json::Object ask = json::makeObject({{"method", "elicitation/create"}, {"params", std::move(*params)}});
    return json::Value(json::makeObject({
        {"resultType", "input_required"},
        {"inputRequests", json::makeObject({{std::string(kApprovalInput), std::move(ask)}})},
        {"requestState", p.state},
        {"_meta", json::makeObject({{std::string(kServerInfoKey), serverInfo()}})},
    }));
}

rpcError missingElicitation(const client::APIClient&, const client::ApprovalQuestion& q) {
    const int64_t above = q.confirmAboveSats;
    return rpcError{kMissingClientCapability,
                    "paying " + std::to_string(q.priceSats) + " sats for " + q.tool +
                        " needs a person's approval (above KAVREL_MCP_CONFIRM_ABOVE_SATS=" + std::to_string(above) +
                        "), but this request did not declare the elicitation capability (form)",
                    R"({"requiredCapabilities":{"elicitation":{"form":{}}}})"};
}

// A stateless tools/call. Above the confirmation price the person's yes comes
// with a retry: a call without a state (or whose answer is missing) is answered
// input_required with the question and a fresh state, nothing reserved; a
// retry's state must be genuine, for this very call and client and unexpired
// (request_state.h), else the call is refused with nothing reserved; its answer
// then decides as over elicitation/create.
mcpAnswer statelessCall(client::APIClient& api, const rpcRequest& req, const CallContext& call,
                        const std::string& caller, bool canAsk) {
    mcpAnswer ans;
    ans.respond = !req.ID.empty() && req.ID != "null";
    auto params = decodeToolsCall(req.Params, true);
    if (!params || params->name.empty()) {
        ans.error = rpcError{kInvalidParams, "invalid tools/call parameters"};
        return ans;
    }
    const std::string digest = argumentsDigest(params->arguments);
    pendingApproval pending;
    CallContext booked = call;
    booked.caller = caller;
    booked.trace = std::move(params->trace);
    booked.approve = [&](const client::ApprovalQuestion& q) -> platform::Result<client::Approval> {
        const ApprovalClaim claim{q.toolName, digest, q.priceSats, caller,
                                  client::identityKey(call.identity.value_or(api.configuredCallOptions().identity))};
        const auto now = std::chrono::system_clock::now();
        if (params->requestState) {
            auto key = api.signingKey();
            if (!key) return platform::fail(key.error());
            if (auto genuine = checkRequestState(*key, *params->requestState, claim, now); !genuine)
                return platform::fail(genuine.error());
            const json::Value* answer =
                params->inputResponses ? params->inputResponses->find(kApprovalInput) : nullptr;
            if (answer != nullptr) return approvalOf(encodeCompact(*answer));
        }
        pending.question = q;
        if (!canAsk) {
            pending.kind = pendingApproval::Kind::MissingCapability;
            return platform::fail("the request did not declare the elicitation capability");
        }
        auto key = api.signingKey();
        if (!key) return platform::fail(key.error());
        auto state = mintRequestState(*key, claim, now + q.timeout);
        if (!state) return platform::fail(state.error());
        pending.kind = pendingApproval::Kind::Ask;
        pending.state = std::move(*state);
        return platform::fail("the person's answer is asked for");
    };
    json::Value result = mcpCall(api, params->name, params->arguments, kStatelessVersion, booked);
    switch (pending.kind) {
        case pendingApproval::Kind::Ask: ans.result = inputRequiredResult(pending); return ans;
        case pendingApproval::Kind::MissingCapability: ans.error = missingElicitation(api, pending.question); return ans;
        case pendingApproval::Kind::None: break;
    }
    completeResult(result);
    ans.result = std::move(result);
    return ans;
}

// The stateless form of a kept tool list (statelessToolList), made once per kept
// list instead of once per request: the list of a large document runs to
// megabytes, and copying it for every stateless tools/list cost the server a
// tenth more processor time per list than a session's. It keeps the last list
// it was given, so a pointer equal to that one is that very list, unchanged.
class StatelessLists {
public:
    std::shared_ptr<const std::string> of(std::shared_ptr<const std::string> list, bool filtered) {
        platform::MutexLock lock(mu_);
        if (list != list_ || filtered != filtered_ || out_ == nullptr) {
            out_ = std::make_shared<const std::string>(statelessToolList(*list, filtered));
            list_ = std::move(list);
            filtered_ = filtered;
        }
        return out_;
    }

private:
    platform::Mutex mu_;
    std::shared_ptr<const std::string> list_ GUARDED_BY(mu_);
    std::shared_ptr<const std::string> out_ GUARDED_BY(mu_);
    bool filtered_ GUARDED_BY(mu_) = false;
};

StatelessLists& statelessLists() {
    static StatelessLists lists;
    return lists;
}

// The cursor of a tools/list request: nothing when it gives none; a cursor
// that is not a string is no cursor of any list.
std::optional<std::string> listCursorOf(const rpcRequest& req) {
    auto p = json::parse(req.Params);
    if (!p || !p->isObject()) return std::nullopt;
    const json::Value* c = p->asObject().find("cursor");
    if (c == nullptr || c->isNull()) return std::nullopt;
    return c->isString() ? c->asString() : std::string("\x01");
}

// The result of tools/list in `form`: in discover mode the short list
// (discover.h); else the whole list, or with KAVREL_MCP_PAGE_SIZE the page the
// request's cursor names, where an unknown cursor is invalid parameters. A
// list of one page ignores the cursor, as it always did.
std::expected<std::shared_ptr<const std::string>, rpcError> toolListAnswer(client::APIClient& api, ToolListCache& lists,
                                                                            const rpcRequest& req, ToolListForm form) {
    const client::Config& cfg = api.cfg();
    if (cfg.MCPToolMode == client::ToolMode::All && cfg.MCPPageSize == 0) {
        auto list = lists.list(api, form);
        if (!list) return std::unexpected(rpcError{kInternalError, list.error().message()});
        return *list;
    }
    auto set = lists.toolSet(api);
    if (!set) return std::unexpected(rpcError{kInternalError, set.error().message()});
    if (discovering(cfg, **set)) return std::make_shared<const std::string>(discoverToolList(**set, form));
    if (cfg.MCPPageSize == 0) return (*set)->encoded(form);
    size_t offset = 0;
    if (const std::optional<std::string> cursor = listCursorOf(req)) {
        auto at = cursorOffset(**set, *cursor);
        if (!at) return std::unexpected(rpcError{kInvalidParams, "invalid cursor"});
        offset = *at;
    }
    const size_t size = static_cast<size_t>(cfg.MCPPageSize);
    return std::make_shared<const std::string>(
        encodeToolListPage((*set)->tools(form), form, offset, size, listCursor(**set, offset + size)));
}

// A request that names its version in params._meta (stateless.h).
mcpAnswer handleStateless(client::APIClient& api, ToolListCache& lists, const SessionState& session,
                          const rpcRequest& req, const CallContext& call, const RequestMeta& meta) {
    mcpAnswer ans;
    ans.respond = !req.ID.empty() && req.ID != "null";
    if (auto refused = refuseStateless(req, meta)) {
        ans.error = std::move(*refused);
        return ans;
    }
    // Over HTTP with client tokens the journal books the authenticated client;
    // otherwise the name the request gives.
    const std::string caller = session.authenticated ? session.caller : meta.clientName;
    const std::string& m = req.Method;
    if (m == "server/discover") {
        ans.result = discoverResult(kInstructions);
    } else if (m == "tools/list") {
        if (!ans.respond) return ans;
        auto list = toolListAnswer(api, lists, req, toolListForm(kStatelessVersion));
        if (!list) {
            ans.error = list.error();
            return ans;
        }
        ans.result = rawJSON{statelessLists().of(std::move(*list), !api.cfg().MCPToolFilter.allowsAll())};
    } else if (m == "tools/call") {
        CallContext withLists = call;
        withLists.lists = &lists;
        return statelessCall(api, req, withLists, caller, meta.formElicitation);
    } else {
        ans.respond = false;  // notifications/cancelled: the transport's
    }
    return ans;
}

}  // namespace

mcpAnswer handleMCP(client::APIClient& api, ToolListCache& lists, SessionState& session, const rpcRequest& req,
                    const CallContext& call) {
    if (auto meta = readRequestMeta(req)) return handleStateless(api, lists, session, req, call, *meta);
    mcpAnswer ans;
    ans.respond = !req.ID.empty() && req.ID != "null";
    const std::string& m = req.Method;
    if (m == "server/discover") {
        ans.result = discoverResult(kInstructions);
    } else if (m == "ping") {
        ans.result = json::Value(json::Object{});
    } else if (m == "initialize") {
        ans.result = initializeResult(session, req.Params);
        session.caller = clientName(req.Params);
    } else if (m == "tools/list") {
        if (!ans.respond) return ans;
        auto list = toolListAnswer(api, lists, req, toolListForm(session.version.load()));
        if (list) {
            ans.result = rawJSON{std::move(*list)};
        } else {
            ans.error = list.error();
        }
    } else if (m == "tools/call") {
        auto params = decodeToolsCall(req.Params);
        if (!params || params->name.empty()) {
            ans.error = rpcError{kInvalidParams, "invalid tools/call parameters"};
        } else {
            CallContext booked = call;
            booked.caller = session.caller;
            booked.trace = std::move(params->trace);
            booked.lists = &lists;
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

// Repeats handleMCP's test for a due response, since it has only the request to go by and no
// mcpAnswer.
std::optional<std::string> outOfMemoryAnswer(const rpcRequest& req) {
    if (req.ID.empty() || req.ID == "null") return std::nullopt;
    const std::string what = "out of memory while running " + req.Method;
    if (req.Method == "tools/call")
        return encodeResponse(
            rpcResponse{.ID = req.ID, .Result = mcpErrorResult(platform::Error(what)), .Error = std::nullopt});
    return encodeResponse(rpcResponse{.ID = req.ID, .Result = std::nullopt, .Error = rpcError{kInternalError, what}});
}

}  // namespace mcp
