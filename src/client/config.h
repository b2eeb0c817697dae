// config.h
// The application's configuration: every setting read once per run from the
// environment, validated in a fixed order, and held as one plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "client/name_filter.h"
#include "client/spend_policy.h"

namespace client {

// How paid calls are made: with the bearer token, or through the payment helper.
enum class Auth { Bearer, Qel402 };

// "bearer" or "qel402", the mode's name at the edges (config show, flag defaults).
std::string_view authName(Auth mode);
// The mode a text names, in any case and with white space around it; nothing for
// any other text.
std::optional<Auth> parseAuth(std::string_view text);

// KAVREL_MCP_CONCURRENCY: its default and largest value.
inline constexpr int64_t kDefaultMCPConcurrency = 4;
inline constexpr int64_t kMaxMCPConcurrency = 64;

// KAVREL_MCP_TOOL_MODE: how the MCP server offers the catalog: every tool in
// tools/list (All), or the built-ins and three tools to search, describe and
// call the rest (Discover); Auto is Discover when the offered tools are more
// than KAVREL_MCP_MAX_TOOLS.
enum class ToolMode { All, Discover, Auto };
// KAVREL_MCP_MAX_TOOLS: its default.
inline constexpr int64_t kDefaultMCPMaxTools = 64;

struct Config {
    std::string BaseURL;  // absolute http(s) URL without a trailing "/"
    Auth AuthMode = Auth::Bearer;
    std::string TokenFile;
    std::string StateDir;
    int64_t DailyBudgetSats = 0;
    int64_t MaxCallSats = 0;
    bool Qel402AutoPay = false;
    int64_t Qel402MaxTopupSats = 0;
    int64_t Qel402DailyTopupBudgetSats = 0;
    std::string Qel402ClientPath;
    std::chrono::seconds HTTPTimeout{};  // of each exchange with the service
    // KAVREL_MCP_TOOLS as given (empty when unset or blank) and the tools it lets
    // the MCP server offer and call; the command line is never filtered.
    std::string MCPTools;
    NameFilter MCPToolFilter;
    // KAVREL_MCP_CONCURRENCY: the MCP server's tool calls that run at once.
    int64_t MCPConcurrency = kDefaultMCPConcurrency;
    std::string LedgerURL;    // PostgreSQL connection string of a shared ledger; empty: the file ledger
    // KAVREL_TOOL_BUDGETS as given (empty when unset or blank) and the daily caps
    // per tool it sets.
    std::string ToolBudgetsText;
    ToolBudgets ToolCaps;
    // KAVREL_CLIENT_BUDGETS as given (empty when unset or blank) and the daily
    // budgets per identity it sets.
    std::string ClientBudgetsText;
    ClientBudgets IdentityBudgets;
    // The fleet policy's identity budgets (policy.h: effectiveConfig); empty
    // when it sets none.
    ClientBudgets FleetClientBudgets;
    // KAVREL_MCP_CONFIRM_ABOVE_SATS: MCP calls priced above it need a person's
    // approval; none when unset or blank.
    std::optional<int64_t> MCPConfirmAboveSats;
    // Which of the four limits above the environment gave itself (not blank): a
    // limit left to its default gives way to the fleet policy's (policy.h).
    bool DailyBudgetSet = false;
    bool MaxCallSet = false;
    bool Qel402MaxTopupSet = false;
    bool Qel402DailyTopupBudgetSet = false;
    // The fleet policy's tool caps, applied beside ToolCaps (the lower cap of a
    // tool wins); none in the configuration as loaded (effectiveConfig sets them).
    ToolBudgets FleetToolCaps;
    ToolMode MCPToolMode = ToolMode::Auto;
    int64_t MCPMaxTools = kDefaultMCPMaxTools;
    // KAVREL_MCP_PAGE_SIZE: the tools of one tools/list page; 0 (unset): one page.
    int64_t MCPPageSize = 0;
};

inline constexpr std::string_view kDefaultBaseURL = "https://api.kavrel.com";
// The largest whole number of seconds whose count in nanoseconds fits int64, so
// that the time-out converts to any finer duration the layers below use.
inline constexpr int64_t kMaxTimeoutSeconds = 9223372036;

// Reads every setting once, applies defaults and validates in a fixed order; the
// first invalid setting is the error.
platform::Result<Config> loadConfig(const platform::Env& env);

// A non-negative decimal integer with optional sign, or `def` when blank.
// Fails with "<NAME> must be a non-negative integer".
platform::Result<int64_t> envInt(const platform::Env& env, std::string_view name, int64_t def);
// "1", "true", "yes", "on" (any case, trimmed) are true; other text false; blank is `def`.
bool envBool(const platform::Env& env, std::string_view name, bool def);

// The configured ledger URL for display, without any password; empty when the
// ledger is the file ledger.
platform::Result<std::string> shownLedgerURL(const Config& cfg);

}  // namespace client
