/*
 * Turns the arguments of the usage, pause and resume commands into calls of APIClient and writes
 * what comes back: results of usage to `out`, notices to `err`. Arguments are checked before the
 * client is asked for anything, so a bad flag or a stray word neither reads nor changes the
 * ledger. Errors travel back as Result values and are not printed here. A failed write to `err` is
 * ignored, because by then the operation itself has succeeded.
 */
#include <optional>
#include <string>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kUsageUsage =
    "usage: kavrel usage [--since DATE] [--until DATE] [--by KEY[,KEY]] [--tool PATTERN] [--format json|csv|table]";

}  // namespace

Result<void> runUsage(const Args& args, client::APIClient& api, platform::Writer& out, platform::Writer& err) {
    // Without flags: today's counters exactly as ever, and a notice while paused.
    if (args.empty()) {
        auto usage = api.usage();
        if (!usage) return fail(usage.error());
        if (auto written = writeJSON(out, [&](json::Writer& w) { usage->writeJSON(w); }); !written) return written;
        // The notice goes to `err` so that `out` holds nothing but the JSON document.
        if (usage->Paused) (void)err.write(usage->Paused->message() + "\n");
        return {};
    }

    std::string since, until, format, tool;
    client::UsageQuery query;
    FlagSet flags;
    flags.stringVar(&since, "since", "", "first UTC day, YYYY-MM-DD (default today)");
    flags.stringVar(&until, "until", "", "last UTC day, included, YYYY-MM-DD (default today)");
    // A key list's error is its own line, not one about a flag's value.
    std::optional<platform::Error> byError;
    flags.funcVar("by", "tool, day, host or client, or two of them (day,tool): totals instead of one row per call",
                  [&](std::string_view v) -> Result<void> {
                      // The callback reports success even for a bad key list, so parsing goes on
                      // and a later flag error is the one returned. Once byError is set, further
                      // --by values are skipped and the first error is kept.
                      if (byError) return {};
                      if (auto added = client::addUsageGroups(v, query.by); !added) byError = added.error();
                      return {};
                  });
    flags.stringVar(&tool, "tool", "", "only the calls of the tools this name or glob holds");
    flags.stringVar(&format, "format", "json", "json, csv or table");
    auto positional = flags.parse(args);
    if (!positional) return fail(positional.error());
    if (byError) return fail(*byError);
    if (!positional->empty()) return fail(std::string(kUsageUsage));

    for (auto [flag, value, into] : {std::tuple{"--since", &since, &query.since}, {"--until", &until, &query.until}}) {
        // A bound left empty stays empty in the query, and usageReport fills it with the ledger's
        // current day.
        if (value->empty()) continue;
        if (!client::isCalendarDate(*value)) return fail(std::string(flag) + " must be a date written YYYY-MM-DD");
        *into = *value;
    }
    query.tool = std::string(platform::trimSpace(tool));
    // An empty query.tool means no filter, so a --tool of only blanks would silently report every
    // tool if it were let through.
    if (!tool.empty() && query.tool.empty()) return fail("--tool must name a tool or a glob");
    // The format is checked before the report is asked for, so a misspelt one costs no ledger
    // read.
    if (format != "json" && format != "csv" && format != "table") return fail("--format must be json, csv or table");

    auto report = api.usageReport(query);
    if (!report) return fail(report.error());
    if (format == "csv") return out.write(report->csv());
    if (format == "table") return out.write(report->table(out.isTerminal()));
    return writeJSON(out, [&](json::Writer& w) { report->writeJSON(w); });
}

Result<void> runPause(const Args& args, client::APIClient& api, platform::Writer& err) {
    std::string reason;
    FlagSet flags;
    flags.stringVar(&reason, "reason", "", "why paid calls are paused, shown in every refusal");
    auto positional = flags.parse(args);
    if (!positional) return fail(positional.error());
    if (!positional->empty()) return fail("usage: kavrel pause [--reason TEXT]");
    // The reason is passed as typed; APIClient::pause trims it and checks its length and
    // characters.
    auto paused = api.pause(reason);
    if (!paused) return fail(paused.error());
    (void)err.write(paused->message() + "\n");
    return {};
}

Result<void> runResume(const Args& args, client::APIClient& api, platform::Writer& err) {
    if (!args.empty()) return fail("usage: kavrel resume");
    auto resumed = api.resume();
    // Two answers are held here: whether the ledger could be asked, and, in *resumed, whether a
    // pause was on. Resuming when nothing was paused is a success with its own message.
    if (!resumed) return fail(resumed.error());
    (void)err.write(*resumed ? "paid calls resumed\n" : "paid calls were not paused\n");
    return {};
}

}  // namespace cli
