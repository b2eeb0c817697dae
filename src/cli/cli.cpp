/*
 * Picks a command by the first word and runs it against one APIClient built from the environment's
 * configuration. Short commands are answered in place; the others go to their own handlers, which
 * receive the words after the command. The `mcp` command also chooses between HTTP and the
 * standard streams. Errors travel back through the returned Result instead of being written here.
 */
#include "cli/cli.h"

#include <string_view>

#include "cli/commands.h"
#include "cli/output.h"
#include "client/api_client.h"
#include "client/config.h"
#include "kavrel_version.h"
#include "mcp/http_transport.h"
#include "mcp/stdio.h"
#include "base/text.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

// This is fixed text, not generated from the dispatch in runCLI or from the policy key table, so a
// new command or key has to be added here by hand.
constexpr std::string_view kUsage =
    "Kavrel official agent client\n"
    "\n"
    "Usage:\n"
    "  kavrel catalog\n"
    "  kavrel session create [--amount 500]\n"
    "  kavrel balance\n"
    "  kavrel call TOOL [--data JSON|@file|@-] [--query key=value]\n"
    "  kavrel tools search QUERY [--limit N]\n"
    "  kavrel usage [--since DATE] [--until DATE] [--by KEY[,KEY]] [--tool PATTERN] [--format json|csv|table]\n"
    "  kavrel pause [--reason TEXT]\n"
    "  kavrel resume\n"
    "  kavrel policy show|history\n"
    "  kavrel policy set KEY VALUE\n"
    "  kavrel policy unset KEY\n"
    "  kavrel config set-token < token-file\n"
    "  kavrel config show\n"
    "  kavrel mcp serve [--listen HOST:PORT]\n"
    "  kavrel version\n"
    "\n"
    "Authentication is selected with KAVREL_AUTH=bearer|qel402. Bearer tokens are\n"
    "read from KAVREL_TOKEN or a private token file and are never accepted as a\n"
    "command-line flag. Qel-402 automatic payments are disabled unless explicitly\n"
    "enabled with --auto-pay or KAVREL_QEL402_AUTO_PAY=1.\n"
    "\n"
    "Policy keys, kept in the ledger for every client that shares it (the stricter\n"
    "of a key and its environment variable applies): daily_budget_sats,\n"
    "max_call_sats, qel402_daily_topup_budget_sats, qel402_max_topup_sats,\n"
    "tool_budgets, client_budgets, mcp_confirm_above_sats.\n";

void printUsage(platform::Writer& out) { (void)out.write(kUsage); }

// `args` must not be empty, since stepping past the first element of an empty vector is undefined.
// runCLI returns early in that case.
Args rest(const Args& args) { return Args(args.begin() + 1, args.end()); }

}  // namespace

Result<void> runCLI(const Args& args, platform::Reader& in, platform::Writer& out,
                    platform::Writer& err, const platform::Env& env) {
    // Handled before the configuration is loaded, so a bare `kavrel` prints its help even when the
    // settings are invalid.
    if (args.empty()) {
        printUsage(out);
        return {};
    }
    auto cfg = client::loadConfig(env);
    if (!cfg) return fail(cfg.error());
    // `cfg` is declared before `api` and therefore outlives it.
    client::APIClient api(*cfg, env);

    const std::string& cmd = args[0];
    if (cmd == "help" || cmd == "-h" || cmd == "--help") {
        printUsage(out);
        return {};
    }
    if (cmd == "version" || cmd == "--version" || cmd == "-V") {
        (void)out.write("kavrel client " + std::string(kavrel::kVersion) + "\n");
        return {};
    }
    if (cmd == "catalog") {
        auto cat = api.catalog();
        if (!cat) return fail(cat.error());
        // Capturing `cat` by reference works because writeJSON runs the callback before it
        // returns.
        return writeJSON(out, [&](json::Writer& w) { cat->writeJSON(w); });
    }
    if (cmd == "balance") {
        auto body = api.balance();
        if (!body) return fail(body.error());
        return writeBody(out, *body, true);
    }
    // Handlers get just the streams they use: `call` and `config` take `in` for bodies and tokens,
    // while `pause` and `resume` have no `out`.
    if (cmd == "usage") return runUsage(rest(args), api, out, err);
    if (cmd == "pause") return runPause(rest(args), api, err);
    if (cmd == "resume") return runResume(rest(args), api, err);
    if (cmd == "policy") return runPolicy(rest(args), api, out, err);
    if (cmd == "call") return runCall(rest(args), api, in, out);
    if (cmd == "tools") return runTools(rest(args), api, out);
    if (cmd == "session") return runSession(rest(args), api, out, err);
    if (cmd == "config") return runConfig(rest(args), api, in, out, err);
    if (cmd == "mcp") {
        // A bare `mcp` means serve. Options need the word, though: in `mcp --listen :8080` the
        // second word is "--listen", which gives the usage error.
        if (args.size() > 1 && args[1] != "serve") return fail("usage: kavrel mcp [serve]");
        // With --listen the server speaks HTTP and standard input is not read.
        for (size_t i = 2; i < args.size(); ++i) {
            // The scan starts after "mcp serve", and the first --listen found starts the server,
            // so it takes precedence over a passed socket.
            if (args[i] == "--listen") {
                if (i + 1 >= args.size()) return fail("--listen needs HOST:PORT");
                return mcp::serveMCPHTTP(api, args[i + 1], err);
            }
            // 9 is the length of "--listen=", so "--listen=:8080" yields ":8080".
            if (args[i].starts_with("--listen=")) return mcp::serveMCPHTTP(api, args[i].substr(9), err);
        }
        // A socket passed by the service manager is served over HTTP.
        if (mcp::servesPassedSocket(api.env())) return mcp::serveMCPHTTP(api, std::nullopt, err);
        // Reached when neither --listen nor a passed socket applies; this is the one mode that is
        // given `in` and `out`.
        return mcp::serveMCP(api, in, out, err);
    }
    return fail("unknown command " + platform::quote(cmd) + " (run `kavrel help`)");
}

}  // namespace cli
