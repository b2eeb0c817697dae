// policy.h
// The fleet policy: limits kept in the ledger for every client that shares it
// (`kavrel policy set|unset|show`), and the rule that joins them with each
// process's environment: the stricter of the two wins, so one machine may be
// tighter than the fleet but never looser.
//
//   key                              environment variable                   the stricter
//   daily_budget_sats                KAVREL_DAILY_BUDGET_SATS               the lower
//   max_call_sats                    KAVREL_MAX_CALL_SATS                   the lower
//   qel402_daily_topup_budget_sats   KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS  the lower
//   qel402_max_topup_sats            KAVREL_QEL402_MAX_TOPUP_SATS           the lower
//   tool_budgets                     KAVREL_TOOL_BUDGETS                    per tool, the lower cap
//   client_budgets                   KAVREL_CLIENT_BUDGETS                  per identity, the lower
//   mcp_confirm_above_sats           KAVREL_MCP_CONFIRM_ABOVE_SATS          the lower
//
// A side that does not set a limit leaves it to the other; a variable left
// blank counts as not set, its default applying only when the policy does not
// set the key either. callTool reads the policy once per paid call, right after
// the pause check, for the limits it checks itself (the per-call limit, the
// top-up per payment, the approval threshold), and the ledger reads it again
// inside the atomic step that books, for the limits it enforces (the budgets
// and the tool caps), so a change made in between is never looser. A policy
// that cannot be read, or holds a value that is not valid, refuses the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/config.h"
#include "client/identity.h"
#include "client/spend_policy.h"
#include "client/tool_names.h"

namespace client {

// How a key's value is written and which of two values is the stricter.
enum class PolicyKind {
    Sats,           // a non-negative integer; the lower is the stricter
    ToolBudgets,    // KAVREL_TOOL_BUDGETS's text (ToolBudgets::parse)
    ClientBudgets,  // KAVREL_CLIENT_BUDGETS's text (checkClientBudgetsText)
};

struct PolicyKey {
    std::string_view name;      // daily_budget_sats
    std::string_view variable;  // KAVREL_DAILY_BUDGET_SATS
    PolicyKind kind;
};

// Every key, in the order of the table above.
const std::vector<PolicyKey>& policyKeys();
// The key named exactly so; none for any other text.
const PolicyKey* findPolicyKey(std::string_view name);

// The value to store for `key` given `value`: trimmed, an integer written
// without sign or leading zeros. Errors (nothing is stored then):
//   "unknown policy key %q (one of: daily_budget_sats, ...)"
//   "policy daily_budget_sats must be a non-negative integer"
//   "invalid policy tool_budgets: <ToolBudgets::parse's error>"
//   "invalid policy client_budgets: <checkClientBudgetsText's error>"
//   "policy tool_budgets must not be empty (unset it instead)"
platform::Result<std::string> checkPolicyValue(std::string_view key, std::string_view value);

// The check of a KAVREL_CLIENT_BUDGETS text for the policy key client_budgets:
// ClientBudgets::parse's, so that the policy accepts exactly the texts the
// variable accepts (and not a blank one: unset the key instead).
platform::Result<void> checkClientBudgetsText(std::string_view text);

// The policy's values as the limits they set; nothing for a key not set.
struct FleetPolicy {
    std::optional<int64_t> dailyBudgetSats;
    std::optional<int64_t> maxCallSats;
    std::optional<int64_t> dailyTopupBudgetSats;
    std::optional<int64_t> maxTopupSats;
    std::optional<int64_t> confirmAboveSats;
    std::optional<ToolBudgets> toolCaps;
    std::string toolBudgetsText;             // as stored; empty when not set
    std::optional<ClientBudgets> clientBudgets;
    std::string clientBudgetsText;  // as stored; empty when not set
    bool empty() const;
};

// A key and its stored value, one by one, into `into`. Errors: "the fleet
// policy holds an unknown key %q"; "the fleet policy's %s is not valid: <why>".
platform::Result<void> addPolicyValue(FleetPolicy& into, std::string_view key, std::string_view value);

// The lower of two limits, either of which may be unset.
std::optional<int64_t> stricterLimit(std::optional<int64_t> a, std::optional<int64_t> b);
// A limit of the environment (`set` whether it gave it, `value` else the
// default) joined with the policy's.
int64_t effectiveLimit(int64_t value, bool set, std::optional<int64_t> policy);

// `env` with the policy applied: every limit the stricter of the two, the
// policy's tool caps in FleetToolCaps, the approval threshold the lower of the
// two (callTool applies it to MCP calls alone, CallOptions::mcp).
Config effectiveConfig(const Config& env, const FleetPolicy& policy);
// The daily cap of a tool with these names: the lower of cfg.ToolCaps' and
// cfg.FleetToolCaps'.
std::optional<int64_t> effectiveToolCap(const Config& cfg, const ToolSpellings& tool);
// The daily budget of an identity: the lower of cfg.IdentityBudgets' and
// cfg.FleetClientBudgets'; none for no identity.
std::optional<int64_t> effectiveClientBudget(const Config& cfg, std::string_view identity);

// For the command line: one key's value in the ledger, with who set it, from
// which host and when (RFC 3339).
struct PolicySetting {
    std::string key;
    std::string value;
    std::string setBy;
    std::string host;
    std::string setAt;
};
// One change of the policy history; no value when the key was unset.
struct PolicyChangeEntry {
    std::string time;
    std::string key;
    std::optional<std::string> value;
    std::string by;
    std::string host;
};

// Who is changing the policy from this process: "cli:" and the login name of
// the effective user (its number when it has no name).
std::string localPolicyAuthor(const platform::Env& env);

}  // namespace client
