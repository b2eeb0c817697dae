#include "client/config.h"

#include <charconv>
#include <string>
#include <utility>

#include "state/open_ledger.h"
#include "os/fs.h"
#include "base/text.h"
#include "base/url.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

// The user's configuration or cache directory by the XDG rules: the variable when
// set (it must then be absolute), else HOME followed by `homeSuffix`.
Result<std::string> userDir(const platform::Env& env, std::string_view var,
                            std::string_view homeSuffix) {
    std::string dir = env(var);
    if (dir.empty()) {
        std::string home = env("HOME");
        if (home.empty())
            return fail("neither $" + std::string(var) + " nor $HOME are defined");
        return home + std::string(homeSuffix);
    }
    if (dir.front() != '/') return fail("path in $" + std::string(var) + " is relative");
    return dir;
}

std::string trimmed(const platform::Env& env, std::string_view name) {
    return std::string(platform::trimSpace(env(name)));
}

}  // namespace

std::string_view authName(Auth mode) { return mode == Auth::Qel402 ? "qel402" : "bearer"; }

std::optional<Auth> parseAuth(std::string_view text) {
    std::string mode = platform::toLower(platform::trimSpace(text));
    if (mode == "bearer") return Auth::Bearer;
    if (mode == "qel402") return Auth::Qel402;
    return std::nullopt;
}

Result<int64_t> envInt(const platform::Env& env, std::string_view name, int64_t def) {
    std::string text = trimmed(env, name);
    if (text.empty()) return def;
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes '-' but not '+'
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    bool whole = ec == std::errc() && end == digits.data() + digits.size() &&
                 !(text.front() == '+' && !digits.empty() && digits.front() == '-');
    if (!whole || value < 0) return fail(std::string(name) + " must be a non-negative integer");
    return value;
}

bool envBool(const platform::Env& env, std::string_view name, bool def) {
    std::string text(platform::trimSpace(platform::toLower(env(name))));
    if (text.empty()) return def;
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

Result<Config> loadConfig(const platform::Env& env) {
    auto configDir = userDir(env, "XDG_CONFIG_HOME", "/.config");
    if (!configDir) return fail(configDir.error());
    auto cacheDir = userDir(env, "XDG_CACHE_HOME", "/.cache");
    if (!cacheDir) return fail(cacheDir.error());

    std::string stateBase = trimmed(env, "XDG_STATE_HOME");
    if (stateBase.empty()) {
        std::string home = env("HOME");
        stateBase = home.empty() ? *cacheDir : platform::joinPath(home, ".local", "state");
    }

    Config cfg;
    auto daily = envInt(env, "KAVREL_DAILY_BUDGET_SATS", 100);
    if (!daily) return fail(daily.error());
    auto maxCall = envInt(env, "KAVREL_MAX_CALL_SATS", 25);
    if (!maxCall) return fail(maxCall.error());
    auto maxTopup = envInt(env, "KAVREL_QEL402_MAX_TOPUP_SATS", 100);
    if (!maxTopup) return fail(maxTopup.error());
    auto dailyTopup = envInt(env, "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", 500);
    if (!dailyTopup) return fail(dailyTopup.error());

    auto timeout = envInt(env, "KAVREL_TIMEOUT_SECONDS", 120);
    if (!timeout || *timeout == 0) return fail("KAVREL_TIMEOUT_SECONDS must be positive");
    // Beyond this the nanosecond count would overflow.
    if (*timeout > kMaxTimeoutSeconds)
        return fail("KAVREL_TIMEOUT_SECONDS must be at most " + std::to_string(kMaxTimeoutSeconds));

    std::string base = trimmed(env, "KAVREL_BASE_URL");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = std::string(kDefaultBaseURL);
    auto url = platform::parseURL(base);
    if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http"))
        return fail("KAVREL_BASE_URL must be an absolute HTTP(S) URL");
    // Request paths are appended to it, so a query or fragment there would swallow them.
    if (base.find_first_of("?#") != std::string::npos)
        return fail("KAVREL_BASE_URL must be an absolute HTTP(S) URL without a query or fragment");

    std::string authText = trimmed(env, "KAVREL_AUTH");
    std::optional<Auth> auth = authText.empty() ? Auth::Bearer : parseAuth(authText);
    if (!auth) return fail("KAVREL_AUTH must be bearer or qel402");

    std::string tokenFile = trimmed(env, "KAVREL_TOKEN_FILE");
    if (tokenFile.empty()) tokenFile = platform::joinPath(*configDir, "kavrel", "token");
    std::string stateDir = trimmed(env, "KAVREL_STATE_DIR");
    if (stateDir.empty()) stateDir = platform::joinPath(stateBase, "kavrel");
    std::string helper = trimmed(env, "KAVREL_QEL402_CLIENT");
    if (helper.empty()) helper = "qel402-client";

    cfg.BaseURL = base;
    cfg.AuthMode = *auth;
    cfg.TokenFile = tokenFile;
    cfg.StateDir = stateDir;
    cfg.DailyBudgetSats = *daily;
    cfg.MaxCallSats = *maxCall;
    cfg.Qel402AutoPay = envBool(env, "KAVREL_QEL402_AUTO_PAY", false);
    cfg.Qel402MaxTopupSats = *maxTopup;
    cfg.Qel402DailyTopupBudgetSats = *dailyTopup;
    cfg.Qel402ClientPath = helper;
    cfg.HTTPTimeout = std::chrono::seconds(*timeout);
    cfg.DailyBudgetSet = !trimmed(env, "KAVREL_DAILY_BUDGET_SATS").empty();
    cfg.MaxCallSet = !trimmed(env, "KAVREL_MAX_CALL_SATS").empty();
    cfg.Qel402MaxTopupSet = !trimmed(env, "KAVREL_QEL402_MAX_TOPUP_SATS").empty();
    cfg.Qel402DailyTopupBudgetSet = !trimmed(env, "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS").empty();

    // Blank counts as unset, as for every other setting: every tool, nothing shown.
    std::string tools = env("KAVREL_MCP_TOOLS");
    auto toolFilter = client::NameFilter::parse(tools);
    if (!toolFilter) return platform::failWrap("invalid KAVREL_MCP_TOOLS", toolFilter.error());
    if (!platform::trimSpace(tools).empty()) cfg.MCPTools = std::move(tools);
    cfg.MCPToolFilter = std::move(*toolFilter);

    auto concurrency = envInt(env, "KAVREL_MCP_CONCURRENCY", kDefaultMCPConcurrency);
    if (!concurrency || *concurrency == 0) return fail("KAVREL_MCP_CONCURRENCY must be positive");
    if (*concurrency > kMaxMCPConcurrency)
        return fail("KAVREL_MCP_CONCURRENCY must be at most " + std::to_string(kMaxMCPConcurrency));
    cfg.MCPConcurrency = *concurrency;

    // Empty: the file ledger. The error never quotes the value: it may hold a password.
    std::string ledgerURL = trimmed(env, "KAVREL_LEDGER_URL");
    if (!ledgerURL.empty()) {
        if (auto checked = state::checkLedgerURL(ledgerURL); !checked)
            return platform::failWrap("invalid KAVREL_LEDGER_URL", checked.error());
    }
    cfg.LedgerURL = std::move(ledgerURL);

    std::string caps = env("KAVREL_TOOL_BUDGETS");
    auto toolCaps = ToolBudgets::parse(caps);
    if (!toolCaps) return platform::failWrap("invalid KAVREL_TOOL_BUDGETS", toolCaps.error());
    if (!platform::trimSpace(caps).empty()) cfg.ToolBudgetsText = std::string(platform::trimSpace(caps));
    cfg.ToolCaps = std::move(*toolCaps);

    std::string identityBudgets = env("KAVREL_CLIENT_BUDGETS");
    auto budgets = ClientBudgets::parse(identityBudgets);
    if (!budgets) return platform::failWrap("invalid KAVREL_CLIENT_BUDGETS", budgets.error());
    if (!platform::trimSpace(identityBudgets).empty())
        cfg.ClientBudgetsText = std::string(platform::trimSpace(identityBudgets));
    cfg.IdentityBudgets = std::move(*budgets);

    if (!trimmed(env, "KAVREL_MCP_CONFIRM_ABOVE_SATS").empty()) {
        auto confirm = envInt(env, "KAVREL_MCP_CONFIRM_ABOVE_SATS", 0);
        if (!confirm) return fail(confirm.error());
        cfg.MCPConfirmAboveSats = *confirm;
    }

    const std::string mode = platform::toLower(trimmed(env, "KAVREL_MCP_TOOL_MODE"));
    if (mode == "all") cfg.MCPToolMode = ToolMode::All;
    else if (mode == "discover") cfg.MCPToolMode = ToolMode::Discover;
    else if (mode.empty() || mode == "auto") cfg.MCPToolMode = ToolMode::Auto;
    else return fail("KAVREL_MCP_TOOL_MODE must be all, discover or auto");
    auto maxTools = envInt(env, "KAVREL_MCP_MAX_TOOLS", kDefaultMCPMaxTools);
    if (!maxTools) return fail(maxTools.error());
    cfg.MCPMaxTools = *maxTools;
    auto pageSize = envInt(env, "KAVREL_MCP_PAGE_SIZE", 0);
    if (!pageSize) return fail(pageSize.error());
    if (!trimmed(env, "KAVREL_MCP_PAGE_SIZE").empty() && *pageSize == 0)
        return fail("KAVREL_MCP_PAGE_SIZE must be positive");
    cfg.MCPPageSize = *pageSize;
    return cfg;
}

platform::Result<std::string> shownLedgerURL(const Config& cfg) {
    if (cfg.LedgerURL.empty()) return std::string();
    return state::shownLedgerURL(cfg.LedgerURL);
}

}  // namespace client
