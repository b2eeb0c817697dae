#include "client/policy.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

Result<int64_t> sats(std::string_view text) {
    std::string_view digits = platform::trimSpace(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
        digits.front() == '-')
        return fail("must be a non-negative integer");
    return value;
}

std::string keyList() {
    std::string out;
    for (const PolicyKey& k : policyKeys()) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

}  // namespace

const std::vector<PolicyKey>& policyKeys() {
    static const std::vector<PolicyKey> keys = {
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", PolicyKind::Sats},
        {"max_call_sats", "KAVREL_MAX_CALL_SATS", PolicyKind::Sats},
        {"qel402_daily_topup_budget_sats", "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", PolicyKind::Sats},
        {"qel402_max_topup_sats", "KAVREL_QEL402_MAX_TOPUP_SATS", PolicyKind::Sats},
        {"tool_budgets", "KAVREL_TOOL_BUDGETS", PolicyKind::ToolBudgets},
        {"client_budgets", "KAVREL_CLIENT_BUDGETS", PolicyKind::ClientBudgets},
        {"mcp_confirm_above_sats", "KAVREL_MCP_CONFIRM_ABOVE_SATS", PolicyKind::Sats},
    };
    return keys;
}

const PolicyKey* findPolicyKey(std::string_view name) {
    for (const PolicyKey& k : policyKeys())
        if (k.name == name) return &k;
    return nullptr;
}

Result<void> checkClientBudgetsText(std::string_view text) {
    if (platform::trimSpace(text).empty()) return fail("empty text");
    auto parsed = ClientBudgets::parse(text);
    if (!parsed) return fail(parsed.error());
    return {};
}

Result<std::string> checkPolicyValue(std::string_view key, std::string_view value) {
    const PolicyKey* k = findPolicyKey(key);
    if (k == nullptr) return fail("unknown policy key " + platform::quote(key) + " (one of: " + keyList() + ")");
    const std::string name(k->name);
    const std::string_view text = platform::trimSpace(value);
    switch (k->kind) {
        case PolicyKind::Sats: {
            auto v = sats(text);
            if (!v) return fail("policy " + name + " " + v.error().message());
            return std::to_string(*v);
        }
        case PolicyKind::ToolBudgets: {
            if (text.empty()) return fail("policy " + name + " must not be empty (unset it instead)");
            auto parsed = ToolBudgets::parse(text);
            if (!parsed) return platform::failWrap("invalid policy " + name, parsed.error());
            return std::string(text);
        }
        case PolicyKind::ClientBudgets: {
            if (text.empty()) return fail("policy " + name + " must not be empty (unset it instead)");
            if (auto ok = checkClientBudgetsText(text); !ok) return platform::failWrap("invalid policy " + name, ok.error());
            return std::string(text);
        }
    }
    return fail("unknown policy key " + platform::quote(key));
}

bool FleetPolicy::empty() const {
    return !dailyBudgetSats && !maxCallSats && !dailyTopupBudgetSats && !maxTopupSats && !confirmAboveSats &&
           !toolCaps && !clientBudgets;
}

Result<void> addPolicyValue(FleetPolicy& into, std::string_view key, std::string_view value) {
    if (findPolicyKey(key) == nullptr) return fail("the fleet policy holds an unknown key " + platform::quote(key));
    if (key == "tool_budgets") {
        auto caps = ToolBudgets::parse(value);
        if (!caps || caps->empty())
            return fail("the fleet policy's tool_budgets is not valid" + (caps ? std::string() : ": " + caps.error().message()));
        into.toolCaps = std::move(*caps);
        into.toolBudgetsText = std::string(platform::trimSpace(value));
        return {};
    }
    auto checked = checkPolicyValue(key, value);
    if (!checked) return platform::failWrap("the fleet policy's " + std::string(key) + " is not valid", checked.error());
    if (key == "client_budgets") {
        auto budgets = ClientBudgets::parse(*checked);
        if (!budgets) return platform::failWrap("the fleet policy's client_budgets is not valid", budgets.error());
        into.clientBudgets = std::move(*budgets);
        into.clientBudgetsText = *checked;
        return {};
    }
    const int64_t v = *sats(*checked);
    if (key == "daily_budget_sats") into.dailyBudgetSats = v;
    else if (key == "max_call_sats") into.maxCallSats = v;
    else if (key == "qel402_daily_topup_budget_sats") into.dailyTopupBudgetSats = v;
    else if (key == "qel402_max_topup_sats") into.maxTopupSats = v;
    else if (key == "mcp_confirm_above_sats") into.confirmAboveSats = v;
    return {};
}

std::optional<int64_t> stricterLimit(std::optional<int64_t> a, std::optional<int64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

int64_t effectiveLimit(int64_t value, bool set, std::optional<int64_t> policy) {
    if (!policy) return value;
    return set ? std::min(value, *policy) : *policy;
}

Config effectiveConfig(const Config& env, const FleetPolicy& policy) {
    Config cfg = env;
    cfg.DailyBudgetSats = effectiveLimit(env.DailyBudgetSats, env.DailyBudgetSet, policy.dailyBudgetSats);
    cfg.MaxCallSats = effectiveLimit(env.MaxCallSats, env.MaxCallSet, policy.maxCallSats);
    cfg.Qel402DailyTopupBudgetSats =
        effectiveLimit(env.Qel402DailyTopupBudgetSats, env.Qel402DailyTopupBudgetSet, policy.dailyTopupBudgetSats);
    cfg.Qel402MaxTopupSats = effectiveLimit(env.Qel402MaxTopupSats, env.Qel402MaxTopupSet, policy.maxTopupSats);
    cfg.MCPConfirmAboveSats = stricterLimit(env.MCPConfirmAboveSats, policy.confirmAboveSats);
    if (policy.toolCaps) cfg.FleetToolCaps = *policy.toolCaps;
    if (policy.clientBudgets) cfg.FleetClientBudgets = *policy.clientBudgets;
    return cfg;
}

std::optional<int64_t> effectiveToolCap(const Config& cfg, const ToolSpellings& tool) {
    return stricterLimit(cfg.ToolCaps.capFor(tool), cfg.FleetToolCaps.capFor(tool));
}

std::optional<int64_t> effectiveClientBudget(const Config& cfg, std::string_view identity) {
    if (identity.empty()) return std::nullopt;
    return stricterLimit(cfg.IdentityBudgets.budgetFor(identity), cfg.FleetClientBudgets.budgetFor(identity));
}

std::string localPolicyAuthor(const platform::Env& env) { return localIdentity(env).name; }

}  // namespace client
