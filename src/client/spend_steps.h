// spend_steps.h
// The steps of a paid call that apply the spending policy through the ledger:
// the first look at the pause switch, a person's approval above a price, the
// booking with the tool's cap and the journal record, and the journal's view of
// a failed payment. For the sources of client only: it reaches into state,
// which the layers above cannot see.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "client/call_tool.h"
#include "client/policy.h"
#include "state/ledger.h"

namespace client {

// The journal record of a call of `ep` as it starts (a new random id, the
// tool's short name, its price, the payment mode, this host and process, the
// MCP client, the identity), after the ledger's first check: while paid calls are paused the
// call is refused ("paid calls are paused since %s[: %s]") and that refusal
// journaled. Errors: the ledger's.
platform::Result<state::CallRecord> admitPaidCall(const PaidCallContext& run, const CatalogEndpoint& ep,
                                                  const CallOptions& opts);

// The fleet policy the ledger holds now (Ledger::readPolicy), read once per
// paid call. Errors: "cannot read the fleet policy: <the ledger's>";
// fleetPolicyOf's.
platform::Result<FleetPolicy> readFleetPolicy(state::Ledger& ledger);
// The policy's values as limits (addPolicyValue for each key).
platform::Result<FleetPolicy> fleetPolicyOf(const state::Policy& policy);
// The policy as a call read it, stored and as limits.
struct PolicySnapshot {
    state::Policy stored;
    FleetPolicy fleet;
};
// readFleetPolicy, keeping what the ledger holds beside it.
platform::Result<PolicySnapshot> readPolicySnapshot(state::Ledger& ledger);

// A fleet policy as one client last read it: what the ledger held, decoded, and
// the configuration it makes of the client's own (effectiveConfig). A call
// that reads the same values again (compared whole, not by who set them or
// when) is given the same, decoded once; any other values replace it.
class PolicyCache {
public:
    struct Entry {
        PolicySnapshot snapshot;
        std::shared_ptr<const Config> effective;  // null when the policy sets nothing
    };
    // The entry for `stored`, just read from the ledger, over `env` (always the
    // same configuration for one cache). Errors: fleetPolicyOf's.
    platform::Result<std::shared_ptr<const Entry>> forPolicy(const Config& env, state::Policy stored);

private:
    platform::Mutex mu_;
    std::shared_ptr<const Entry> last_ GUARDED_BY(mu_);
};
// The limits the ledger books a call of the tool with these names against, for
// the policy it reads inside the booking's atomic step: the daily budgets, the
// tool's cap and the budget of `identity` (none for an empty one), each the
// stricter of `env`'s and the policy's. A policy whose values are those of
// `known` is not parsed again. `env`, `tool` and `known` must outlive the
// booking.
state::BookingLimitsFn fleetLimits(const Config& env, const ToolSpellings& tool, std::string identity,
                                   const PolicySnapshot* known = nullptr);

// A person's approval of a call priced above the approval threshold: for an MCP
// call (opts.mcp) the lower of opts.confirmAboveSats and cfg.MCPConfirmAboveSats
// (the fleet policy's, when cfg is effectiveConfig's), else
// opts.confirmAboveSats; nothing to do at or below it, or without it. Asks opts.approve with today's spend and the
// budget left before this call (ledger.readToday). Errors, nothing reserved or
// sent in any case:
//   "paying %d sats for %s needs a person's approval (above
//     KAVREL_MCP_CONFIRM_ABOVE_SATS=%d), but this MCP host cannot ask: it did
//     not declare the elicitation capability"          (no hook)
//   "paying %d sats for %s was declined"               (Declined)
//   "paying %d sats for %s was cancelled"              (Cancelled)
//   "paying %d sats for %s was not approved within %d s" (NoAnswer)
//   "asking to approve paying %d sats for %s failed: %w" (the hook's error)
//   the ledger's read errors.
// The question names the tool by its short name and by the name the agent sees
// (its safe name).
platform::Result<void> approvePrice(state::Ledger& ledger, const Config& cfg, const ResolvedTool& tool,
                                    const CallOptions& opts);

// What a call of `tool` books: its price against the daily budget and the
// tool's cap (effectiveToolCap, matched against every name the tool answers
// to, counted under its short name), against the budget of the record's identity
// (effectiveClientBudget, counted under its name), `topupSats` against the
// top-up budget, and its record.
state::BookingRequest bookingFor(const Config& cfg, const ResolvedTool& tool, int64_t topupSats,
                                 state::CallRecord record);

// The settlement of a failed payment: given back when definite, else uncertain;
// the service's status when it answered.
state::Settlement failedSettlement(const platform::Error& err, bool definite, int64_t durationMs);

}  // namespace client
