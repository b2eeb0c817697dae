// The fleet policy's rule as every process applies it: for each key the stricter
// of the environment and the ledger's policy, a side that does not set it
// leaving it to the other; the same limits before the booking (effectiveConfig)
// and inside it (fleetLimits); values checked before they are stored and again
// when read, so a bad one is refused, never applied.
#include "client/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/env.h"
#include "client/config.h"
#include "client/spend_steps.h"
#include "client/tool_names.h"
#include "state/policy.h"
#include "support/fakes.h"

namespace {

using client::Config;

std::optional<std::string> none() { return std::nullopt; }

TEST(FleetPolicy, TheStricterOfEnvironmentAndLedgerForEveryKey) {
    const client::CatalogEndpoint dns{"/api/dns-lookup", "GET", 3, ""}, echo{"/api/echo", "POST", 1, ""};
    const client::ToolNames names({dns, echo});
    // What the effective configuration gives for a key (the cap: of dns-lookup;
    // the echo tool's, which only the environment's caps name, after it).
    const std::map<std::string, std::function<std::optional<int64_t>(const Config&)>> effective = {
        {"daily_budget_sats", [](const Config& c) { return c.DailyBudgetSats; }},
        {"max_call_sats", [](const Config& c) { return c.MaxCallSats; }},
        {"qel402_daily_topup_budget_sats", [](const Config& c) { return c.Qel402DailyTopupBudgetSats; }},
        {"qel402_max_topup_sats", [](const Config& c) { return c.Qel402MaxTopupSats; }},
        {"mcp_confirm_above_sats", [](const Config& c) { return c.MCPConfirmAboveSats; }},
        {"tool_budgets", [&](const Config& c) { return client::effectiveToolCap(c, names.spellings(0)); }},
        {"client_budgets", [](const Config& c) { return client::effectiveClientBudget(c, "alice"); }},
    };
    const struct {
        std::string key, variable;
        std::optional<std::string> env, ledger;
        std::optional<int64_t> want;
    } cases[] = {
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", "40", "30", 30},  // the ledger tighter
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", "20", "30", 20},  // the environment tighter
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", none(), "1000", 1000},  // above the default
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", " ", "7", 7},     // blank is unset
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", "40", none(), 40},
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", none(), none(), 100},
        {"daily_budget_sats", "KAVREL_DAILY_BUDGET_SATS", "0", "30", 0},
        {"max_call_sats", "KAVREL_MAX_CALL_SATS", "10", "5", 5},
        {"max_call_sats", "KAVREL_MAX_CALL_SATS", "3", "5", 3},
        {"max_call_sats", "KAVREL_MAX_CALL_SATS", none(), "50", 50},
        {"max_call_sats", "KAVREL_MAX_CALL_SATS", "10", none(), 10},
        {"max_call_sats", "KAVREL_MAX_CALL_SATS", none(), none(), 25},
        {"qel402_daily_topup_budget_sats", "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", "300", "200", 200},
        {"qel402_daily_topup_budget_sats", "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", "100", "200", 100},
        {"qel402_daily_topup_budget_sats", "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", none(), "900", 900},
        {"qel402_daily_topup_budget_sats", "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", "300", none(), 300},
        {"qel402_daily_topup_budget_sats", "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", none(), none(), 500},
        {"qel402_max_topup_sats", "KAVREL_QEL402_MAX_TOPUP_SATS", "80", "60", 60},
        {"qel402_max_topup_sats", "KAVREL_QEL402_MAX_TOPUP_SATS", "40", "60", 40},
        {"qel402_max_topup_sats", "KAVREL_QEL402_MAX_TOPUP_SATS", none(), "150", 150},
        {"qel402_max_topup_sats", "KAVREL_QEL402_MAX_TOPUP_SATS", "80", none(), 80},
        {"qel402_max_topup_sats", "KAVREL_QEL402_MAX_TOPUP_SATS", none(), none(), 100},
        {"mcp_confirm_above_sats", "KAVREL_MCP_CONFIRM_ABOVE_SATS", "10", "5", 5},
        {"mcp_confirm_above_sats", "KAVREL_MCP_CONFIRM_ABOVE_SATS", "2", "5", 2},
        {"mcp_confirm_above_sats", "KAVREL_MCP_CONFIRM_ABOVE_SATS", none(), "5", 5},
        {"mcp_confirm_above_sats", "KAVREL_MCP_CONFIRM_ABOVE_SATS", "10", none(), 10},
        {"mcp_confirm_above_sats", "KAVREL_MCP_CONFIRM_ABOVE_SATS", none(), none(), std::nullopt},
        // Caps per tool: each tool's lower cap, whichever list gives it.
        {"tool_budgets", "KAVREL_TOOL_BUDGETS", "dns-lookup=30,echo=9", "kavrel_dns_*=20", 20},
        {"tool_budgets", "KAVREL_TOOL_BUDGETS", "dns-lookup=10,echo=9", "*=20", 10},
        {"tool_budgets", "KAVREL_TOOL_BUDGETS", "echo=9", "DNS_LOOKUP=20", 20},
        {"tool_budgets", "KAVREL_TOOL_BUDGETS", none(), "dns-lookup=20", 20},
        {"tool_budgets", "KAVREL_TOOL_BUDGETS", "dns-lookup=30,echo=9", none(), 30},
        {"tool_budgets", "KAVREL_TOOL_BUDGETS", none(), none(), std::nullopt},
        // Budgets per identity: each identity's lower budget, whichever list gives it.
        {"client_budgets", "KAVREL_CLIENT_BUDGETS", "alice=30,*=50", "alice=20", 20},
        {"client_budgets", "KAVREL_CLIENT_BUDGETS", "alice=10", "*=20", 10},
        {"client_budgets", "KAVREL_CLIENT_BUDGETS", "bob=5", "al*=20", 20},
        {"client_budgets", "KAVREL_CLIENT_BUDGETS", none(), "alice=20", 20},
        {"client_budgets", "KAVREL_CLIENT_BUDGETS", "alice=30", none(), 30},
        {"client_budgets", "KAVREL_CLIENT_BUDGETS", none(), none(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " env " + c.env.value_or("unset") + " ledger " + c.ledger.value_or("unset"));
        std::map<std::string, std::string, std::less<>> vars = {{"HOME", "/h"}};
        if (c.env) vars[c.variable] = *c.env;
        if (c.key == "tool_budgets" && !c.env) vars["KAVREL_TOOL_BUDGETS"] = "";
        auto env = client::loadConfig(platform::fakeEnv(vars));
        ASSERT_TRUE(env) << env.error().message();
        state::Policy stored;
        if (c.ledger) stored[c.key] = {*c.ledger, "cli:ops", "desk", "2027-01-04T10:00:00Z"};
        auto fleet = client::fleetPolicyOf(stored);
        ASSERT_TRUE(fleet) << fleet.error().message();
        const Config eff = client::effectiveConfig(*env, *fleet);
        EXPECT_EQ(effective.at(c.key)(eff), c.want);

        // The ledger's side of the booking comes to the same budgets and cap.
        auto limits = client::fleetLimits(*env, names.spellings(0), "alice")(stored);
        ASSERT_TRUE(limits) << limits.error().message();
        EXPECT_EQ(limits->clientBudget, client::effectiveClientBudget(eff, "alice"));
        EXPECT_EQ(limits->budgets.apiSats, eff.DailyBudgetSats);
        EXPECT_EQ(limits->budgets.topupSats, eff.Qel402DailyTopupBudgetSats);
        EXPECT_EQ(limits->toolCap, client::effectiveToolCap(eff, names.spellings(0)));
        // A tool the policy's caps leave alone keeps the environment's cap.
        EXPECT_EQ(client::effectiveToolCap(eff, names.spellings(1)), env->ToolCaps.capFor(names.spellings(1)));
    }
}

TEST(FleetPolicy, BadValuesAreRefusedBeforeAnythingIsStored) {
    const struct {
        std::string key, value, want;  // want: the stored text, or the error
        bool ok;
    } cases[] = {
        {"daily_budget_sats", " +30 ", "30", true},
        {"daily_budget_sats", "0", "0", true},
        {"mcp_confirm_above_sats", "007", "7", true},
        {"tool_budgets", "  dns-lookup=5, *=50 ", "dns-lookup=5, *=50", true},
        {"client_budgets", " laptop=100 ", "laptop=100", true},
        {"daily_budget_sats", "-1", "policy daily_budget_sats must be a non-negative integer", false},
        {"daily_budget_sats", "", "policy daily_budget_sats must be a non-negative integer", false},
        {"max_call_sats", "1e3", "policy max_call_sats must be a non-negative integer", false},
        {"qel402_max_topup_sats", "99999999999999999999", "policy qel402_max_topup_sats must be a non-negative integer",
         false},
        {"qel402_daily_topup_budget_sats", "+-2", "policy qel402_daily_topup_budget_sats must be a non-negative integer",
         false},
        {"tool_budgets", "dns-lookup=", "invalid policy tool_budgets: entry \"dns-lookup=\" has no amount", false},
        {"tool_budgets", "a=1,a=2", "invalid policy tool_budgets: duplicate pattern \"a\"", false},
        {"tool_budgets", " ", "policy tool_budgets must not be empty (unset it instead)", false},
        {"client_budgets", "", "policy client_budgets must not be empty (unset it instead)", false},
        {"client_budgets", "a=1\x01", "invalid policy client_budgets: amount of \"a\" must be a non-negative integer", false},
        {"client_budgets", "a=1,a=2", "invalid policy client_budgets: duplicate pattern \"a\"", false},
        {"DAILY_BUDGET_SATS", "5",
         "unknown policy key \"DAILY_BUDGET_SATS\" (one of: daily_budget_sats, max_call_sats, "
         "qel402_daily_topup_budget_sats, qel402_max_topup_sats, tool_budgets, client_budgets, mcp_confirm_above_sats)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        auto got = client::checkPolicyValue(c.key, c.value);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.want);
        }
    }
}

// What the ledger holds is data: a value edited by hand, or a key this version
// does not know, refuses every paid call rather than being skipped.
TEST(FleetPolicy, AStoredValueThatIsNotValidFailsClosed) {
    const std::pair<state::Policy, std::string> cases[] = {
        {{{"daily_budget_sats", {"lots", "", "", ""}}},
         "the fleet policy's daily_budget_sats is not valid: policy daily_budget_sats must be a non-negative integer"},
        {{{"tool_budgets", {"x=", "", "", ""}}},
         "the fleet policy's tool_budgets is not valid: entry \"x=\" has no amount"},
        {{{"tool_budgets", {"", "", "", ""}}}, "the fleet policy's tool_budgets is not valid"},
        {{{"client_budgets", {"alice", "", "", ""}}},
         "the fleet policy's client_budgets is not valid: invalid policy client_budgets: entry \"alice\" has no amount"},
        {{{"hourly_budget_sats", {"5", "", "", ""}}}, "the fleet policy holds an unknown key \"hourly_budget_sats\""},
    };
    auto env = client::loadConfig(platform::fakeEnv({{"HOME", "/h"}}));
    ASSERT_TRUE(env);
    const client::CatalogEndpoint dns{"/api/dns-lookup", "GET", 3, ""};
    const client::ToolNames names({dns});
    for (const auto& [stored, want] : cases) {
        SCOPED_TRACE(want);
        auto fleet = client::fleetPolicyOf(stored);
        ASSERT_FALSE(fleet);
        EXPECT_EQ(fleet.error().message(), want);
        auto limits = client::fleetLimits(*env, names.spellings(0), "alice")(stored);
        ASSERT_FALSE(limits);
        EXPECT_EQ(limits.error().message(), want);
    }
}

// A client decodes the policy once for the values it holds: the same values
// read again give the same decoding, any change a new one at once.
TEST(FleetPolicy, AClientDecodesEachPolicyOnceAndSeesEveryChange) {
    auto env = client::loadConfig(platform::fakeEnv({{"HOME", "/h"}, {"KAVREL_DAILY_BUDGET_SATS", "40"}}));
    ASSERT_TRUE(env) << env.error().message();
    client::PolicyCache cache;
    auto policyOf = [](const std::string& budget, const std::string& when) {
        return state::Policy{{"daily_budget_sats", {budget, "cli:ops", "desk", when}}};
    };
    auto first = cache.forPolicy(*env, policyOf("30", "2027-01-04T10:00:00Z"));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE((*first)->effective);
    EXPECT_EQ((*first)->effective->DailyBudgetSats, 30);
    // Set again later to the same value: the same decoding.
    auto again = cache.forPolicy(*env, policyOf("30", "2027-01-04T11:00:00Z"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
    auto changed = cache.forPolicy(*env, policyOf("20", "2027-01-04T11:00:01Z"));
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)->effective->DailyBudgetSats, 20);
    auto none = cache.forPolicy(*env, {});
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->effective, nullptr);
    EXPECT_FALSE(cache.forPolicy(*env, policyOf("lots", "2027-01-04T11:00:02Z")));
}

}  // namespace
