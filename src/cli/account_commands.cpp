#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "client/bearer.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "state/private_files.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

constexpr size_t kMaxTokenInput = 4096;

}  // namespace

Result<void> runSession(const Args& args, client::APIClient& api, platform::Reader&,
                        platform::Writer& out, platform::Writer& err) {
    if (args.empty() || args[0] != "create")
        return fail("usage: kavrel session create [--amount 500] [--show-token]");

    int64_t amount = 500;
    bool showToken = false;
    platform::FlagSet flags;
    flags.int64Var(&amount, "amount", 500, "session funding amount in sats");
    flags.boolVar(&showToken, "show-token", false, "print the bearer token instead of saving it");
    if (auto parsed = flags.parse(Args(args.begin() + 1, args.end())); !parsed)
        return fail(parsed.error());
    if (amount <= 0) return fail("--amount must be positive");

    const client::Config& cfg = api.cfg();
    // A paid session whose token cannot be stored is money lost: make sure the
    // token's directory is usable before buying.
    if (!showToken) {
        if (auto dir = state::ensurePrivateDir(platform::dirName(cfg.TokenFile)); !dir)
            return fail(dir.error());
    }

    std::string request = "{\"amount_sats\":" + std::to_string(amount) + "}";
    auto body = api.publicRequest("POST", "/v1/sessions", request);
    if (!body) return fail(body.error());

    auto doc = json::parse(*body);
    if (!doc) return platform::failWrap("session response was not JSON", doc.error());
    if (!doc->isNull() && !doc->isObject())
        return fail("session response was not JSON: cannot decode a JSON value that is not an object into a map");
    json::Object session;
    if (doc->isObject()) session = doc->asObject();

    const json::Value* token = session.find("token");
    // A token of only white space would be stored as an empty line.
    if (token == nullptr || !token->isString() || platform::trimSpace(token->asString()).empty())
        return fail("session response did not contain a token");

    if (!showToken) {
        if (auto stored = client::storeToken(cfg.TokenFile, token->asString()); !stored)
            return fail(stored.error());
        session.erase("token");
        session.set("token_saved", json::Value(true));
        session.set("token_file", json::Value(cfg.TokenFile));
        (void)err.write("Bearer token saved with mode 0600; it was not printed.\n");
    }
    return writeJSON(out, json::Value(std::move(session)));
}

Result<void> runConfig(const Args& args, platform::Reader& in, platform::Writer& out,
                       const client::Config& cfg, const platform::Env& env) {
    if (args.empty() || (args[0] != "show" && args[0] != "set-token"))
        return fail("usage: kavrel config set-token|show");

    if (args[0] == "show") {
        bool configured = client::tokenConfigured(cfg, env);
        return writeJSON(out, [&](json::Writer& w) {
            w.beginObject();
            w.key("auth");
            w.string(cfg.AuthMode);
            w.key("base_url");
            w.string(cfg.BaseURL);
            w.key("daily_budget_sats");
            w.integer(cfg.DailyBudgetSats);
            w.key("max_call_sats");
            w.integer(cfg.MaxCallSats);
            w.key("qel402_auto_pay");
            w.boolean(cfg.Qel402AutoPay);
            w.key("qel402_daily_topup_budget_sats");
            w.integer(cfg.Qel402DailyTopupBudgetSats);
            w.key("qel402_max_topup_sats");
            w.integer(cfg.Qel402MaxTopupSats);
            w.key("token_configured");
            w.boolean(configured);
            w.key("token_file");
            w.string(cfg.TokenFile);
            w.endObject();
        });
    }

    auto input = platform::readAll(in, kMaxTokenInput + 1);
    if (!input) return fail(input.error());
    if (input->size() > kMaxTokenInput) return fail("token input is too large");
    std::string_view token = platform::trimSpace(*input);
    if (token.empty()) return fail("read an empty token from stdin");
    if (auto stored = client::storeToken(cfg.TokenFile, token); !stored) return fail(stored.error());
    (void)out.write("token saved to " + cfg.TokenFile + " with mode 0600\n");
    return {};
}

}  // namespace cli
