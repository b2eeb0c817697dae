#include "mcp/approval.h"

#include "json/json.h"

namespace mcp {

std::string approvalRequest(const client::ApprovalQuestion& q, bool withMode) {
    json::Object field = json::makeObject({
        {"type", "boolean"},
        {"title", "Approve paying " + std::to_string(q.priceSats) + " sats"},
        {"description", "Tick to let this call of " + q.tool + " spend " + std::to_string(q.priceSats) + " sats."},
        {"default", false},
    });
    json::Object schema = json::makeObject({
        {"type", "object"},
        {"properties", json::makeObject({{"approve", std::move(field)}})},
        {"required", json::Array{json::Value("approve")}},
    });
    json::Object params = json::makeObject({{"message", q.message}, {"requestedSchema", std::move(schema)}});
    if (withMode) params.set("mode", json::Value("form"));
    return encodeCompact(json::Value(std::move(params)));
}

platform::Result<client::Approval> approvalOf(std::string_view result) {
    auto doc = json::parse(result);
    const json::Value* action = doc && doc->isObject() ? doc->asObject().find("action") : nullptr;
    if (action == nullptr || !action->isString()) return platform::fail("elicitation/create: the answer has no action");
    const std::string& a = action->asString();
    if (a == "decline") return client::Approval::Declined;
    if (a == "cancel") return client::Approval::Cancelled;
    if (a != "accept") return platform::fail("elicitation/create: unknown action \"" + a + "\"");
    const json::Value* content = doc->asObject().find("content");
    const json::Value* yes = content != nullptr && content->isObject() ? content->asObject().find("approve") : nullptr;
    return yes != nullptr && yes->isBool() && yes->asBool() ? client::Approval::Accepted : client::Approval::Declined;
}

platform::Result<client::Approval> askApproval(ClientRequests& requests, std::string_view owner,
                                               const ClientRequests::Send& send,
                                               const client::ApprovalQuestion& question, std::stop_token stop) {
    auto answer = requests.ask(owner, "elicitation/create", approvalRequest(question),
                               std::chrono::duration_cast<std::chrono::milliseconds>(question.timeout), stop, send);
    if (answer) return approvalOf(*answer);
    if (const NoResponse* none = answer.error().find<NoResponse>()) {
        if (*none == NoResponse::TimedOut) return client::Approval::NoAnswer;
        if (*none == NoResponse::Stopped) return client::Approval::Cancelled;
    }
    return platform::fail(answer.error());
}

}  // namespace mcp
