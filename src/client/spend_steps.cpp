/*
 * Applies spending limits to one paid call and turns its outcome into ledger terms. Admission
 * builds the call record that a booking request later carries, and the client name in that record
 * picks the client budget. Fleet policy starts as the ledger's stored keys and values and becomes
 * typed limits in fleetPolicyOf; the cache and the booking-time limits both compare stored values
 * first, so an unchanged policy is not decoded again. Ledger and policy errors go back to the
 * caller as failed results, while a failed payment becomes a settlement.
 */
#include "client/spend_steps.h"

#include <unistd.h>

#include <algorithm>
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
    // Two 32-bit draws, each zero-padded to 8 digits, keep the length at 16: 0x1f and 0xa give
    // "0000001f0000000a".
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
    // A mode that parseAuth does not recognise is not refused here; its trimmed text goes into the
    // record instead.
    record.payment = mode ? std::string(authName(*mode)) : std::string(platform::trimSpace(opts.auth));
    record.host = platform::hostName();
    record.pid = ::getpid();
    record.mcpClient = opts.caller;
    record.client = opts.identity.name;
    record.clientId = opts.identity.clientId;

    auto ledger = run.ledger();
    if (!ledger) return fail(ledger.error());
    // The record must be complete by now, because a refusal is journaled from it.
    if (auto admitted = (*ledger)->admit(record); !admitted) return fail(admitted.error());
    return record;
}

Result<void> approvePrice(state::Ledger& ledger, const Config& cfg, const ResolvedTool& tool,
                          const CallOptions& opts) {
    const CatalogEndpoint& ep = tool.endpoint;
    const std::optional<int64_t> above =
        opts.mcp ? stricterLimit(opts.confirmAboveSats, cfg.MCPConfirmAboveSats) : opts.confirmAboveSats;
    // Tests whether a limit is present, not whether it is nonzero: a limit of 0 still asks about a
    // call costing 1 sat, and a limit of 100 lets a price of 100 through but asks at 101.
    if (!above || ep.CostSats <= *above) return {};
    if (!opts.approve) {
        return fail(paying(ep) + " needs a person's approval (above KAVREL_MCP_CONFIRM_ABOVE_SATS=" +
                    std::to_string(*above) +
                    "), but this MCP host cannot ask: it did not declare the elicitation capability");
    }
    // Read only once a question is certain, so calls under the limit or without a hook cost no
    // ledger read.
    auto today = ledger.readToday();
    if (!today) return fail(today.error());

    ApprovalQuestion q;
    q.tool = shortToolName(ep);
    q.toolName = tool.names.safeName();
    q.priceSats = ep.CostSats;
    q.spentTodaySats = today->APISats;
    q.budgetLeftSats = state::budgetLeft(cfg.DailyBudgetSats, today->APISats);
    if (auto cap = effectiveToolCap(cfg, tool.names)) {
        // The cap is matched against all the tool's names, but spending is looked up by short
        // name, the same key bookingFor books under. No entry means nothing spent today.
        auto spent = today->ToolSats.find(q.tool);
        q.toolBudgetLeftSats = state::budgetLeft(*cap, spent == today->ToolSats.end() ? 0 : spent->second);
    }
    q.timeout = cfg.HTTPTimeout;
    q.confirmAboveSats = *above;
    // The message is made from the question itself, so the fields above have to be set first.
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
    // Reached only by a value outside the four cases. It counts as a refusal, so a priced call
    // goes ahead only on Accepted.
    return fail(paying(ep) + " was declined");
}

state::BookingRequest bookingFor(const Config& cfg, const ResolvedTool& tool, int64_t topupSats,
                                 state::CallRecord record) {
    // Copied because the record is moved into the request below; the budget is likewise looked up
    // before this copy is moved.
    std::string client = record.client;
    std::optional<int64_t> clientBudget = effectiveClientBudget(cfg, client);
    return state::BookingRequest{.apiSats = tool.endpoint.CostSats,
                                 .topupSats = topupSats,
                                 .tool = shortToolName(tool.endpoint),
                                 .toolCap = effectiveToolCap(cfg, tool.names),
                                 .client = std::move(client),
                                 .clientBudget = clientBudget,
                                 .call = std::move(record)};
}

Result<FleetPolicy> fleetPolicyOf(const state::Policy& policy) {
    FleetPolicy out;
    // The first entry that cannot be added ends the loop, and the limits gathered so far are
    // dropped with the error.
    for (const auto& [key, entry] : policy)
        if (auto ok = addPolicyValue(out, key, entry.value); !ok) return fail(ok.error());
    return out;
}

Result<FleetPolicy> readFleetPolicy(state::Ledger& ledger) {
    auto policy = ledger.readPolicy();
    if (!policy) return platform::failWrap("cannot read the fleet policy", policy.error());
    return fleetPolicyOf(*policy);
}

Result<PolicySnapshot> readPolicySnapshot(state::Ledger& ledger) {
    // One read feeds both halves of the snapshot, so the stored values and the limits cannot come
    // from different policies.
    auto policy = ledger.readPolicy();
    if (!policy) return platform::failWrap("cannot read the fleet policy", policy.error());
    auto fleet = fleetPolicyOf(*policy);
    if (!fleet) return fail(fleet.error());
    return PolicySnapshot{std::move(*policy), std::move(*fleet)};
}

namespace {

// Whether two readings of the policy hold the same values (who and when aside:
// the booking's reading may leave them out).
bool sameValues(const state::Policy& a, const state::Policy& b) {
    // Passing both end iterators makes a difference in length count as a difference, so an added
    // or removed key is noticed.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.value == y.second.value;
    });
}

}  // namespace

Result<std::shared_ptr<const PolicyCache::Entry>> PolicyCache::forPolicy(const Config& env, state::Policy stored) {
    {
        // Held only for the comparison; decoding runs unlocked. Two threads that miss together may
        // both decode: each returns its own entry, and the later store stays cached.
        platform::MutexLock lock(mu_);
        if (last_ && sameValues(last_->snapshot.stored, stored)) return last_;
    }
    auto fleet = fleetPolicyOf(stored);
    if (!fleet) return fail(fleet.error());
    auto entry = std::make_shared<Entry>();
    // Must come before the next line, which moves the decoded limits away.
    if (!fleet->empty()) entry->effective = std::make_shared<const Config>(effectiveConfig(env, *fleet));
    entry->snapshot = PolicySnapshot{std::move(stored), std::move(*fleet)};
    std::shared_ptr<const Entry> made = std::move(entry);
    platform::MutexLock lock(mu_);
    // Reached only after a successful decode, so a bad policy leaves the previous entry in place.
    // Callers still holding that entry keep it alive through their shared pointer.
    last_ = made;
    return made;
}

state::BookingLimitsFn fleetLimits(const Config& env, const ToolSpellings& tool, std::string identity,
                                   const PolicySnapshot* known) {
    return [&env, &tool, identity = std::move(identity), known](const state::Policy& policy)
               -> Result<state::BookingLimits> {
        std::optional<FleetPolicy> parsed;
        // The policy may have changed since `known` was read, so the values are compared again at
        // booking time.
        if (known == nullptr || !sameValues(policy, known->stored)) {
            auto fresh = fleetPolicyOf(policy);
            if (!fresh) return fail(fresh.error());
            parsed = std::move(*fresh);
        }
        // `known` is not null when `parsed` is empty, since the branch above parses whenever it is
        // null. `parsed` sits outside that branch so that this pointer stays valid.
        const FleetPolicy* fleet = parsed ? &*parsed : &known->fleet;
        // Limits from both sources are combined here: a tool cap of 500 in `env` and 300 in the
        // policy holds the tool to 300.
        return state::BookingLimits{
            .budgets = {.apiSats = effectiveLimit(env.DailyBudgetSats, env.DailyBudgetSet, fleet->dailyBudgetSats),
                        .topupSats = effectiveLimit(env.Qel402DailyTopupBudgetSats, env.Qel402DailyTopupBudgetSet,
                                                    fleet->dailyTopupBudgetSats)},
            .toolCap = stricterLimit(env.ToolCaps.capFor(tool), fleet->toolCaps ? fleet->toolCaps->capFor(tool)
                                                                                 : std::nullopt),
            .clientBudget = identity.empty()
                                ? std::nullopt
                                : stricterLimit(env.IdentityBudgets.budgetFor(identity),
                                                fleet->clientBudgets ? fleet->clientBudgets->budgetFor(identity)
                                                                     : std::nullopt)};
    };
}

state::Settlement failedSettlement(const platform::Error& err, bool definite, int64_t durationMs) {
    // Null when the error carries no HTTP status, as when no answer came; the settlement then
    // records status 0.
    const auto* status = err.find<HTTPStatusError>();
    return state::Settlement{.outcome = definite ? state::CallOutcome::GivenBack : state::CallOutcome::Uncertain,
                             .paidTopupSats = 0,
                             .httpStatus = status ? status->Status : 0,
                             .durationMs = durationMs};
}

}  // namespace client
