#include <string>

#include "cli/commands.h"
#include "cli/flags.h"
#include "mcp/discover.h"
#include "mcp/tools.h"

namespace cli {

using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kToolsUsage = "usage: kavrel tools search QUERY [--limit N]";

}  // namespace

Result<void> runTools(const Args& args, client::APIClient& api, platform::Writer& out) {
    if (args.empty() || args[0] != "search") return fail(std::string(kToolsUsage));
    int64_t limit = static_cast<int64_t>(mcp::kDefaultSearchLimit);
    cli::FlagSet flags;
    flags.int64Var(&limit, "limit", limit, "most tools to show (1 to 50)");
    // The flag may come before the query or after it: parsing stops at the first
    // word, so the words are taken and what follows them parsed again.
    std::string query;
    Args left(args.begin() + 1, args.end());
    while (!left.empty()) {
        auto words = flags.parse(left);
        if (!words) return fail(words.error());
        left.clear();
        for (size_t i = 0; i < words->size(); ++i) {
            const std::string& w = (*words)[i];
            if (w.size() > 1 && w[0] == '-') {
                left.assign(words->begin() + static_cast<std::ptrdiff_t>(i), words->end());
                break;
            }
            query += (query.empty() ? "" : " ") + w;
        }
    }
    if (query.find_first_not_of(" \t") == std::string::npos) return fail(std::string(kToolsUsage) + ": missing query");
    if (limit < 1 || limit > static_cast<int64_t>(mcp::kMaxSearchLimit)) return fail("--limit must be from 1 to 50");
    // A person sees every tool of the catalog: the command line is never filtered.
    mcp::ToolListCache lists;
    auto set = lists.toolSet(api);
    if (!set) return fail(set.error());
    auto written = out.write(mcp::searchReport(**set, query, static_cast<size_t>(limit)));
    if (!written) return fail(written.error());
    return {};
}

}  // namespace cli
