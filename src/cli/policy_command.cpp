/*
 * Shows and changes the spending limits kept in the ledger, and sets them beside the
 * environment's. runPolicy handles the subcommands through APIClient, while writePolicyView
 * produces the object that runConfig embeds in `config show`. For that view the ledger's settings
 * are gathered into a FleetPolicy and combined with the Config by effectiveConfig. shownKey then
 * picks three values for each key, held as Shown until writeShown turns them into JSON.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "cli/commands.h"
#include "cli/output.h"
#include "client/policy.h"
#include "base/text.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kPolicyUsage = "usage: kavrel policy show|history|set KEY VALUE|unset KEY";

// A stored value as it is shown: sats as an integer, a text as a string.
void writePolicyValue(json::Writer& w, std::string_view key, const std::string& value) {
    // A key that the table does not know gives null here, and its value is then printed as a
    // string.
    const client::PolicyKey* k = client::findPolicyKey(key);
    if (k != nullptr && k->kind == client::PolicyKind::Sats) {
        // std::stoll throws for text such as "abc" and for numbers out of range. Either falls
        // through to the string form, so one malformed setting does not stop the listing.
        try {
            w.integer(std::stoll(value));
            return;
        } catch (const std::exception&) {
        }
    }
    w.string(value);
}

// One limit as config show shows it: a number, a text, the texts of both sides
// (each tool's or identity's lower limit applies), or null.
using Shown = std::variant<std::monostate, int64_t, std::string, std::pair<std::string, std::string>>;

// The last branch assumes the pair, so a new alternative in Shown needs its own test before it;
// otherwise std::get would throw.
void writeShown(json::Writer& w, const Shown& v) {
    if (std::holds_alternative<std::monostate>(v)) w.null();
    else if (const auto* n = std::get_if<int64_t>(&v)) w.integer(*n);
    else if (const auto* t = std::get_if<std::string>(&v)) w.string(*t);
    else {
        const auto& both = std::get<std::pair<std::string, std::string>>(v);
        w.beginArray();
        w.string(both.first);
        w.string(both.second);
        w.endArray();
    }
}

// A missing value becomes null, while 0 is a real limit and stays 0.
Shown sats(std::optional<int64_t> v) { return v ? Shown(*v) : Shown(); }
// Empty text stands for a limit that is not set, and is shown as null.
Shown text(const std::string& v) { return v.empty() ? Shown() : Shown(v); }
// The texts are not merged. With one side empty the other is returned alone; with "X" in the
// environment and "Y" in the ledger, the result is printed as ["X", "Y"], environment first.
Shown stricterText(const std::string& env, const std::string& ledger) {
    if (env.empty()) return text(ledger);
    if (ledger.empty()) return text(env);
    return Shown(std::pair{env, ledger});
}

// shownKey fills this by position and all three fields share a type, so reordering them would swap
// values without a compile error.
struct ShownKey {
    Shown environment, ledger, effective;
};

// What the environment, the ledger and the two together give for `key`.
ShownKey shownKey(const client::PolicyKey& key, const client::Config& cfg, const client::FleetPolicy& fleet, const client::Config& eff) {
    // Config holds a number whether or not the environment gave one, and the flag tells which.
    // With a value of 1000 and the flag false, "environment" is null, while "effective" still
    // shows the number from `eff`.
    auto limit = [](int64_t value, bool set) { return set ? std::optional<int64_t>(value) : std::nullopt; };
    const std::string_view k = key.name;
    if (k == "daily_budget_sats")
        return {sats(limit(cfg.DailyBudgetSats, cfg.DailyBudgetSet)), sats(fleet.dailyBudgetSats), eff.DailyBudgetSats};
    if (k == "max_call_sats")
        return {sats(limit(cfg.MaxCallSats, cfg.MaxCallSet)), sats(fleet.maxCallSats), eff.MaxCallSats};
    if (k == "qel402_daily_topup_budget_sats")
        return {sats(limit(cfg.Qel402DailyTopupBudgetSats, cfg.Qel402DailyTopupBudgetSet)),
                sats(fleet.dailyTopupBudgetSats), eff.Qel402DailyTopupBudgetSats};
    if (k == "qel402_max_topup_sats")
        return {sats(limit(cfg.Qel402MaxTopupSats, cfg.Qel402MaxTopupSet)), sats(fleet.maxTopupSats),
                eff.Qel402MaxTopupSats};
    // This limit is already optional in Config, so it needs no separate flag, and its effective
    // value can be null too.
    if (k == "mcp_confirm_above_sats")
        return {sats(cfg.MCPConfirmAboveSats), sats(fleet.confirmAboveSats), sats(eff.MCPConfirmAboveSats)};
    // For budget texts the effective value is built from the two texts and not taken from `eff`.
    if (k == "tool_budgets")
        return {text(cfg.ToolBudgetsText), text(fleet.toolBudgetsText),
                stricterText(cfg.ToolBudgetsText, fleet.toolBudgetsText)};
    // Any key not matched above ends here and is shown as client_budgets, so a new policy key
    // needs its own branch before this point.
    const std::string envText = cfg.ClientBudgetsText;
    const std::string& ledgerText = fleet.clientBudgetsText;
    return {text(envText), text(ledgerText), stricterText(envText, ledgerText)};
}

}  // namespace

Result<void> writePolicyView(json::Writer& w, client::APIClient& api, platform::Writer& err) {
    const client::Config& cfg = api.cfg();
    // A ledger that cannot be read leaves out its side and the effective value:
    // paid calls are refused then.
    std::optional<client::FleetPolicy> fleet;
    if (auto settings = api.policy(); !settings) {
        (void)err.write(settings.error().message() + "\n");
    } else {
        // Created before the loop so that a ledger without settings still counts as read: its
        // values appear as null instead of being left out.
        fleet.emplace();
        for (const auto& s : *settings) {
            if (auto ok = client::addPolicyValue(*fleet, s.key, s.value); !ok) {
                (void)err.write(ok.error().message() + "\n");
                // One setting that cannot be applied discards the whole ledger side, so a partial
                // policy is not presented as complete. The break is required, because the next
                // pass would dereference the emptied optional.
                fleet.reset();
                break;
            }
        }
    }
    // Takes the ledger's place when it could not be read. The ledger and effective values computed
    // from it are not printed then, and the environment's do not depend on it.
    const client::FleetPolicy none;
    const client::Config eff = client::effectiveConfig(cfg, fleet ? *fleet : none);
    // The pointers are sorted and the table stays as it is, so the table must outlive this
    // function.
    std::vector<const client::PolicyKey*> keys;
    for (const client::PolicyKey& key : client::policyKeys()) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    // The caller has already written the key; this function supplies its value and must close the
    // object on every path.
    w.beginObject();
    for (const client::PolicyKey* k : keys) {
        const client::PolicyKey& key = *k;
        const ShownKey shown = shownKey(key, cfg, fleet ? *fleet : none, eff);
        w.key(key.name);
        w.beginObject();
        // Testing `fleet` here and below makes an unread ledger visible as absent keys, distinct
        // from null, which means a limit that is not set.
        if (fleet) {
            w.key("effective");
            writeShown(w, shown.effective);
        }
        w.key("environment");
        writeShown(w, shown.environment);
        if (fleet) {
            w.key("ledger");
            writeShown(w, shown.ledger);
        }
        w.endObject();
    }
    w.endObject();
    // Ledger trouble has been reported on `err` and is not returned as a failure, so the rest of
    // `config show` still prints.
    return {};
}

Result<void> runPolicy(const Args& args, client::APIClient& api, platform::Writer& out, platform::Writer& err) {
    // Without arguments this is empty, matches no subcommand and ends at the usage error. The
    // exact size tests below send missing or extra words there as well.
    const std::string sub = args.empty() ? "" : args[0];
    if (sub == "show" && args.size() == 1) {
        auto settings = api.policy();
        if (!settings) return fail(settings.error());
        return writeJSON(out, [&](json::Writer& w) {
            w.beginObject();
            for (const auto& s : *settings) {
                w.key(s.key);
                w.beginObject();
                w.key("host");
                w.string(s.host);
                w.key("set_at");
                w.string(s.setAt);
                w.key("set_by");
                w.string(s.setBy);
                w.key("value");
                writePolicyValue(w, s.key, s.value);
                w.endObject();
            }
            w.endObject();
        });
    }
    if (sub == "history" && args.size() == 1) {
        auto changes = api.policyHistory();
        if (!changes) return fail(changes.error());
        return writeJSON(out, [&](json::Writer& w) {
            w.beginArray();
            for (const auto& c : *changes) {
                w.beginObject();
                w.key("by");
                w.string(c.by);
                w.key("host");
                w.string(c.host);
                w.key("key");
                w.string(c.key);
                w.key("time");
                w.string(c.time);
                w.key("value");
                // A change without a value is written as null, so each entry has the same five
                // keys.
                if (c.value) writePolicyValue(w, c.key, *c.value);
                else w.null();
                w.endObject();
            }
            w.endArray();
        });
    }
    if (sub == "set" && args.size() == 3) {
        // The message below uses the key and value that setPolicy returned, not the words typed.
        auto set = api.setPolicy(args[1], args[2]);
        if (!set) return fail(set.error());
        (void)err.write("policy " + set->key + " set to " + set->value + "\n");
        return {};
    }
    if (sub == "unset" && args.size() == 2) {
        // The result has three outcomes: an error, true when a setting was removed, and false when
        // there was none. The last is reported but still counts as success, so repeating the
        // command does no harm.
        auto unset = api.unsetPolicy(args[1]);
        if (!unset) return fail(unset.error());
        (void)err.write("policy " + args[1] + (*unset ? " unset\n" : " was not set\n"));
        return {};
    }
    return fail(std::string(kPolicyUsage));
}

}  // namespace cli
