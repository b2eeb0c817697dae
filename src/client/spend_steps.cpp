#include "client/spend_steps.h"

#include <unistd.h>

#include <cstdio>

#include "base/text.h"
#include "client/service.h"
#include "os/fs.h"
#include "os/process.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

// 16 hexadecimal digits from the kernel's randomness.
Result<std::string> newCallID() {
    auto hi = platform::randomU32();
    if (!hi) return fail(hi.error());
    auto lo = platform::randomU32();
    if (!lo) return fail(lo.error());
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x%08x", *hi, *lo);
    return std::string(buf);
}

std::string paying(const CatalogEndpoint& ep) {
    return "paying " + std::to_string(ep.CostSats) + " sats for " + shortToolName(ep);
}

}  // namespace

Result<state::CallRecord> admitPaidCall(const PaidCallContext& run, const CatalogEndpoint& ep,
                                        const CallOptions& opts) {
    auto id = newCallID();
    if (!id) return fail(id.error());
    state::CallRecord record;
    record.id = std::move(*id);
    record.tool = shortToolName(ep);
    record.priceSats = ep.CostSats;
    const auto mode = parseAuth(opts.auth);
    record.payment = mode ? std::string(authName(*mode)) : std::string(platform::trimSpace(opts.auth));
    record.host = platform::hostName();
    record.pid = ::getpid();
    record.mcpClient = opts.caller;
    record.client = opts.identity.name;
    record.clientId = opts.identity.clientId;

    auto ledger = run.ledger();
    if (!ledger) return fail(ledger.error());
    if (auto admitted = (*ledger)->admit(record); !admitted) return fail(admitted.error());
    return record;
}

Result<void> approvePrice(state::Ledger& ledger, const Config& cfg, const ResolvedTool& tool,
                          const CallOptions& opts) {
    const CatalogEndpoint& ep = tool.endpoint;
    if (!opts.confirmAboveSats || ep.CostSats <= *opts.confirmAboveSats) return {};
    if (!opts.approve) {
        return fail(paying(ep) + " needs a person's approval (above KAVREL_MCP_CONFIRM_ABOVE_SATS=" +
                    std::to_string(*opts.confirmAboveSats) +
                    "), but this MCP host cannot ask: it did not declare the elicitation capability");
    }
    auto today = ledger.readToday();
    if (!today) return fail(today.error());

    ApprovalQuestion q;
    q.tool = shortToolName(ep);
    q.toolName = tool.names.safeName();
    q.priceSats = ep.CostSats;
    q.spentTodaySats = today->APISats;
    q.budgetLeftSats = state::budgetLeft(cfg.DailyBudgetSats, today->APISats);
    if (auto cap = cfg.ToolCaps.capFor(tool.names)) {
        auto spent = today->ToolSats.find(q.tool);
        q.toolBudgetLeftSats = state::budgetLeft(*cap, spent == today->ToolSats.end() ? 0 : spent->second);
    }
    q.timeout = cfg.HTTPTimeout;
    q.message = approvalMessage(q);

    auto answer = opts.approve(q);
    if (!answer) return platform::failWrap("asking to approve " + paying(ep) + " failed", answer.error());
    switch (*answer) {
        case Approval::Accepted: return {};
        case Approval::Declined: return fail(paying(ep) + " was declined");
        case Approval::Cancelled: return fail(paying(ep) + " was cancelled");
        case Approval::NoAnswer:
            return fail(paying(ep) + " was not approved within " + std::to_string(q.timeout.count()) + " s");
    }
    return fail(paying(ep) + " was declined");
}

state::BookingRequest bookingFor(const Config& cfg, const ResolvedTool& tool, int64_t topupSats,
                                 state::CallRecord record) {
    return state::BookingRequest{.apiSats = tool.endpoint.CostSats,
                                 .topupSats = topupSats,
                                 .tool = shortToolName(tool.endpoint),
                                 .toolCap = cfg.ToolCaps.capFor(tool.names),
                                 .client = record.client,
                                 .clientBudget = cfg.IdentityBudgets.budgetFor(record.client),
                                 .call = std::move(record)};
}

state::Settlement failedSettlement(const platform::Error& err, bool definite, int64_t durationMs) {
    const auto* status = err.find<HTTPStatusError>();
    return state::Settlement{.outcome = definite ? state::CallOutcome::GivenBack : state::CallOutcome::Uncertain,
                             .paidTopupSats = 0,
                             .httpStatus = status ? status->Status : 0,
                             .durationMs = durationMs};
}

}  // namespace client
