/*
 * Runs the commands that set up an account: funding a new session, and showing the configuration
 * or storing a bearer token. Each handler checks its subcommand word first, then leaves ledger,
 * session and token-file work to APIClient and the client helpers, and returns failures as a
 * Result. The session notice and trouble with the pause switch or policy go to `err`, so the JSON
 * on `out` can still be parsed. `config show` gathers its values from the configuration, the
 * environment and the ledger into one object.
 */
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "client/bearer.h"
#include "cli/flags.h"
#include "os/fs.h"
#include "base/text.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

// In bytes, counted before trimming, so white space around the token uses up part of it.
constexpr size_t kMaxTokenInput = 4096;

}  // namespace

Result<void> runSession(const Args& args, client::APIClient& api, platform::Writer& out,
                        platform::Writer& err) {
    if (args.empty() || args[0] != "create")
        return fail("usage: kavrel session create [--amount 500] [--show-token]");

    int64_t amount = 500;
    bool showToken = false;
    cli::FlagSet flags;
    flags.int64Var(&amount, "amount", 500, "session funding amount in sats");
    flags.boolVar(&showToken, "show-token", false, "print the bearer token instead of saving it");
    // The parser stops at the first word without a dash, so "create" has to be dropped or no flag
    // would be read. The check above guarantees that there is an element to skip.
    if (auto parsed = flags.parse(Args(args.begin() + 1, args.end())); !parsed)
        return fail(parsed.error());
    // Zero and negative numbers parse as valid integers, so the range is checked here, before a
    // session is created.
    if (amount <= 0) return fail("--amount must be positive");

    auto session =
        api.createSession(amount, showToken ? client::TokenHandling::Show : client::TokenHandling::Store);
    if (!session) return fail(session.error());
    // A failed notice is ignored: the session exists by now and its JSON must still be printed.
    if (!showToken) (void)err.write("Bearer token saved with mode 0600; it was not printed.\n");
    return writeJSON(out, json::Value(std::move(*session)));
}

Result<void> runConfig(const Args& args, client::APIClient& api, platform::Reader& in,
                       platform::Writer& out, platform::Writer& err) {
    if (args.empty() || (args[0] != "show" && args[0] != "set-token"))
        return fail("usage: kavrel config set-token|show");

    const client::Config& cfg = api.cfg();
    if (args[0] == "show") {
        // Read once and used for both token_configured and token_source, so the two cannot
        // disagree within one report.
        bool configured = client::tokenConfigured(cfg, api.env());
        // Shown without its password; loadConfig has checked it already.
        auto shown = client::shownLedgerURL(cfg);
        if (!shown) return fail(shown.error());
        const std::string& ledgerURL = *shown;
        // The pause switch lives in the ledger; a ledger that cannot be read does
        // not keep the configuration from being shown.
        auto paused = api.pauseState();
        // A failed read and a ledger that is not paused both leave out the "paused" key; this line
        // on `err` is what tells them apart.
        if (!paused) (void)err.write("cannot read the pause switch: " + paused.error().message() + "\n");
        // The keys are written by hand in alphabetical order, so a new one belongs in its sorted
        // place.
        return writeJSON(out, [&](json::Writer& w) {
            w.beginObject();
            w.key("auth");
            w.string(client::authName(cfg.AuthMode));
            w.key("base_url");
            w.string(cfg.BaseURL);
            if (!cfg.ClientBudgetsText.empty()) {
                w.key("client_budgets");
                w.string(cfg.ClientBudgetsText);
            }
            w.key("daily_budget_sats");
            w.integer(cfg.DailyBudgetSats);
            if (!ledgerURL.empty()) {
                w.key("ledger_url");
                w.string(ledgerURL);
            }
            w.key("max_call_sats");
            w.integer(cfg.MaxCallSats);
            // This tests whether a threshold is present, not its value, so a threshold of 0 is
            // still shown.
            if (cfg.MCPConfirmAboveSats) {
                w.key("mcp_confirm_above_sats");
                w.integer(*cfg.MCPConfirmAboveSats);
            }
            if (!cfg.MCPTools.empty()) {
                w.key("mcp_tools");
                w.string(cfg.MCPTools);
            }
            if (paused && *paused) {
                w.key("paused");
                (*paused)->writeJSON(w);
            }
            w.key("policy");
            (void)writePolicyView(w, api, err);
            w.key("qel402_auto_pay");
            w.boolean(cfg.Qel402AutoPay);
            w.key("qel402_daily_topup_budget_sats");
            w.integer(cfg.Qel402DailyTopupBudgetSats);
            w.key("qel402_max_topup_sats");
            w.integer(cfg.Qel402MaxTopupSats);
            w.key("state_dir");
            w.string(cfg.StateDir);
            w.key("timeout_seconds");
            w.integer(cfg.HTTPTimeout.count());
            w.key("token_configured");
            w.boolean(configured);
            w.key("token_file");
            w.string(cfg.TokenFile);
            if (configured) {
                w.key("token_source");
                w.string(client::describeTokenOrigin(client::tokenOrigin(cfg, api.env())));
            }
            if (!cfg.ToolBudgetsText.empty()) {
                w.key("tool_budgets");
                w.string(cfg.ToolBudgetsText);
            }
            w.endObject();
        });
    }

    // The cap is one byte above the limit so that the size test below can catch longer input: 4096
    // bytes pass, 4097 are refused.
    auto input = platform::readAll(in, kMaxTokenInput + 1);
    if (!input) return fail(input.error());
    if (input->size() > kMaxTokenInput) return fail("token input is too large");
    // The token is held as a view, so `input` must stay alive and unchanged until storeToken has
    // run. Trimming before the empty test means that a lone newline is refused and never reaches
    // the token file.
    std::string_view token = platform::trimSpace(*input);
    if (token.empty()) return fail("read an empty token from stdin");
    if (auto stored = client::storeToken(cfg.TokenFile, token); !stored) return fail(stored.error());
    (void)out.write("token saved to " + cfg.TokenFile + " with mode 0600\n");
    return {};
}

}  // namespace cli
