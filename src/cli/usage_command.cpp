/*
 * Runs the usage, pause and resume subcommands: each checks its arguments, asks the APIClient for
 * the work and prints the outcome. Results go to `out` as JSON or CSV, while notices go to `err`,
 * so redirected output holds only data. Argument errors found here are returned before the client
 * is called.
 */
#include <string>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kUsageUsage =
    "usage: kavrel usage [--since DATE] [--until DATE] [--by tool|day|host] [--format json|csv]";

}  // namespace

Result<void> runUsage(const Args& args, client::APIClient& api, platform::Writer& out, platform::Writer& err) {
    // Without flags: today's counters exactly as ever, and a notice while paused.
    if (args.empty()) {
        auto usage = api.usage();
        if (!usage) return fail(usage.error());
        // A failed write of the counters returns its error at once, so the pause notice follows
        // only a complete result.
        if (auto written = writeJSON(out, [&](json::Writer& w) { usage->writeJSON(w); }); !written) return written;
        if (usage->Paused) (void)err.write(usage->Paused->message() + "\n");
        return {};
    }

    // Any argument at all leads here: `--format json` alone prints the report for today, not the
    // short counters above.
    std::string since, until, by, format;
    FlagSet flags;
    flags.stringVar(&since, "since", "", "first UTC day, YYYY-MM-DD (default today)");
    flags.stringVar(&until, "until", "", "last UTC day, included, YYYY-MM-DD (default today)");
    flags.stringVar(&by, "by", "", "tool, day or host: totals instead of one row per call");
    flags.stringVar(&format, "format", "json", "json or csv");
    auto positional = flags.parse(args);
    if (!positional) return fail(positional.error());
    if (!positional->empty()) return fail(std::string(kUsageUsage));

    client::UsageQuery query;
    // Each tuple ties a flag's name to its parsed text and the query field it fills. An empty
    // value leaves the field empty, which usageReport takes as today.
    for (auto [flag, value, into] : {std::tuple{"--since", &since, &query.since}, {"--until", &until, &query.until}}) {
        if (value->empty()) continue;
        if (!client::isCalendarDate(*value)) return fail(std::string(flag) + " must be a date written YYYY-MM-DD");
        *into = *value;
    }
    if (!by.empty()) {
        auto group = client::parseUsageGroup(by);
        if (!group) return fail("--by must be tool, day or host");
        query.by = *group;
    }
    if (format != "json" && format != "csv") return fail("--format must be json or csv");

    auto report = api.usageReport(query);
    if (!report) return fail(report.error());
    // The CSV text goes out exactly as the report built it; no newline is added as writeJSON does.
    if (format == "csv") return out.write(report->csv());
    return writeJSON(out, [&](json::Writer& w) { report->writeJSON(w); });
}

Result<void> runPause(const Args& args, client::APIClient& api, platform::Writer& err) {
    std::string reason;
    FlagSet flags;
    flags.stringVar(&reason, "reason", "", "why paid calls are paused, shown in every refusal");
    auto positional = flags.parse(args);
    if (!positional) return fail(positional.error());
    if (!positional->empty()) return fail("usage: kavrel pause [--reason TEXT]");
    auto paused = api.pause(reason);
    // From here on the pause is in the ledger, so a failed write of the message does not make the
    // command fail.
    if (!paused) return fail(paused.error());
    (void)err.write(paused->message() + "\n");
    return {};
}

Result<void> runResume(const Args& args, client::APIClient& api, platform::Writer& err) {
    if (!args.empty()) return fail("usage: kavrel resume");
    auto resumed = api.resume();
    // Two separate answers: the Result tells whether the ledger could be asked, the bool inside it
    // whether a pause was on. Resuming when nothing was paused is a success with its own message.
    if (!resumed) return fail(resumed.error());
    (void)err.write(*resumed ? "paid calls resumed\n" : "paid calls were not paused\n");
    return {};
}

}  // namespace cli
