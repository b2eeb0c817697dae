/*
 * Turns the words after `call` into one tool request and prints the reply. runCall starts from the
 * configured call options, lets flags overwrite them, and accepts the tool name before or after
 * the flags. It then resolves the body and the query pairs and passes everything to callTool. JSON
 * and query errors are found before that call, so they send nothing.
 */
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/flags.h"
#include "os/fs.h"
#include "base/text.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kCallUsage =
    "usage: kavrel call TOOL [--data JSON|@file|@-] [--query key=value]";
// 16 << 20 is 16777216 bytes. It bounds "@-" input; a file or an inline body does not pass through
// this limit.
constexpr size_t kMaxStdinBody = 16 << 20;

// An empty `tool` means that the arguments began with a flag; `rest` is then the whole list, and
// runCall looks for the name among the words the parser returns.
struct ToolArgs {
    std::string tool;
    Args rest;
};

}  // namespace

// The tool name when it comes first, and the arguments left for the flag parser.
Result<ToolArgs> positionalFirst(const Args& args) {
    if (args.empty()) return fail(std::string(kCallUsage) + ": missing tool");
    // For `--dry-run search` this keeps both words, and the parser later returns "search". For
    // `search --dry-run` the name must be taken off first, because the parser would stop at it and
    // leave the flag unread.
    if (!args[0].empty() && args[0][0] == '-') return ToolArgs{"", args};
    return ToolArgs{args[0], Args(args.begin() + 1, args.end())};
}

Result<std::string> readDataArg(const std::string& data, platform::Reader& in) {
    // "@-" is tested before the general "@" form, which would otherwise open a file named "-".
    if (data == "@-") return platform::readAll(in, kMaxStdinBody);
    if (!data.empty() && data[0] == '@') return platform::readFile(data.substr(1));
    return data;
}

Result<client::ToolQuery> parseQuery(const std::vector<std::string>& values) {
    client::ToolQuery pairs;
    for (const std::string& v : values) {
        // Splitting at the first "=" lets a value contain more of them: "q=a=b" gives key "q" and
        // value "a=b".
        size_t eq = v.find('=');
        if (eq == std::string::npos || platform::trimSpace(std::string_view(v).substr(0, eq)).empty())
            return fail("invalid --query " + platform::quote(v) + "; expected key=value");
        // Assigning by key means that a repeated key keeps its last value. The trimming above
        // serves the blank test alone; the key is stored as typed.
        pairs[v.substr(0, eq)] = v.substr(eq + 1);
    }
    return pairs;
}

Result<void> runCall(const Args& args, client::APIClient& api, platform::Reader& in,
                     platform::Writer& out) {
    const client::CallOptions defaults = api.configuredCallOptions();
    std::string data;
    std::string auth = defaults.auth;
    bool autoPay = defaults.autoPay;
    bool dryRun = false;
    bool pretty = true;
    std::vector<std::string> queries;  // the repeatable --query values, in order

    cli::FlagSet flags;
    flags.stringVar(&data, "data", "", "JSON body, @file, or @- for stdin");
    flags.stringVar(&auth, "auth", defaults.auth, "bearer or qel402");
    flags.boolVar(&autoPay, "auto-pay", defaults.autoPay, "allow a bounded Qel-402 top-up");
    flags.boolVar(&dryRun, "dry-run", false, "show the request without sending it");
    flags.boolVar(&pretty, "pretty", true, "pretty-print JSON output");
    // Values are just collected here; parseQuery checks their form once all flags have parsed.
    flags.funcVar("query", "GET query value as key=value (repeatable)",
                  [&](std::string_view v) -> Result<void> {
                      queries.emplace_back(v);
                      return {};
                  });

    auto first = positionalFirst(args);
    if (!first) return fail(first.error());
    auto positional = flags.parse(first->rest);
    if (!positional) return fail(positional.error());

    std::string tool = first->tool;
    if (tool.empty() && positional->size() == 1) tool = (*positional)[0];
    if (tool.empty() || positional->size() > 1) return fail(std::string(kCallUsage));

    std::optional<std::string> body;
    // An empty --data counts as no body. An empty file given as @file is different: its text
    // reaches the JSON check and fails there.
    if (!data.empty()) {
        auto read = readDataArg(data, in);
        if (!read) return fail(read.error());
        if (!json::valid(*read)) return fail("--data must contain valid JSON");
        body = std::move(*read);
    }
    auto query = parseQuery(queries);
    if (!query) return fail(query.error());

    // The identity comes from the configured options and has no flag. A dry run takes this same
    // path, with the choice passed on in the options.
    auto result = api.callTool({.tool = tool,
                                .arguments = client::RawArguments{std::move(*query), std::move(body)},
                                .options = {.auth = auth, .autoPay = autoPay, .dryRun = dryRun, .identity = defaults.identity}});
    if (!result) return fail(result.error());
    return writeBody(out, *result, pretty);
}

}  // namespace cli
