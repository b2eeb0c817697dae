// spend_policy.h
// The operator's rules for paid calls beyond the per-call limit and the daily
// budgets: a daily cap per tool (KAVREL_TOOL_BUDGETS) and a person's approval
// above a price for calls from an MCP host (KAVREL_MCP_CONFIRM_ABOVE_SATS).
// callTool applies them (call_tool.h); the ledger enforces the caps (state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/catalog.h"
#include "client/tool_names.h"

namespace client {

// The tool's short name, as caps, refusals and the journal name it: its path
// without a leading "/api/" (/api/dns-lookup: dns-lookup).
std::string shortToolName(const CatalogEndpoint& ep);

// Daily caps per tool: "dns-lookup=30, word-count=100, *=50".
//
// Entries are separated by commas, white space around an entry, its pattern
// and its amount is ignored. A pattern is a ToolPattern (tool_names.h): a glob
// with `*` or `?` matched against the tool's safe name, its kavrel_ name and its
// short name, or a tool named in any spelling a call accepts (DNS_LOOKUP,
// /api/dns-lookup, kavrel_dns_lookup, the safe name, the catalog path); it
// matches exactly the tools the same pattern in KAVREL_MCP_TOOLS matches. The
// first entry that matches gives the cap; each tool a glob matches has a cap of
// its own, not a pool shared with the others. No match: no cap. A pattern naming
// a tool the catalog lacks is accepted: nothing offline can know the catalog.
// The ledger counts the cap under the tool's short name (shortToolName).
class ToolBudgets {
public:
    ToolBudgets() = default;

    // Blank text: no caps. Errors: "empty entry between commas", "entry %q has no
    // amount", "amount of %q must be a non-negative integer", "entry %q has no
    // pattern", "duplicate pattern %q" (also a name written twice in two of the
    // spellings names have always had: DNS_LOOKUP and /api/dns-lookup),
    // "control character in pattern %q".
    static platform::Result<ToolBudgets> parse(std::string_view text);

    // The cap of the endpoint with these names (ToolNames::spellings, or the
    // names of a resolved tool).
    std::optional<int64_t> capFor(const ToolSpellings& tool) const;
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        ToolPattern pattern;
        int64_t sats = 0;
    };
    std::vector<Entry> entries_;
};

// Daily budgets per identity (client/identity.h): "alice=200, ci-bot=50, *=100".
//
// Written as KAVREL_TOOL_BUDGETS is, with the same errors, but a pattern is
// matched against the identity's name alone, as it is: a glob when it holds `*`
// or `?` (globMatch, name_filter.h; case-sensitive), else the name exactly
// (cli:alice, an OAuth subject, a static token's name). The first entry that
// matches gives the budget; each identity a glob matches has a budget of its
// own, not a pool shared with the others. No match, or no identity: no budget.
// The ledger counts it under the identity's name (UsageState::ClientSats).
class ClientBudgets {
public:
    ClientBudgets() = default;

    // Blank text: no budgets. Errors: those of ToolBudgets::parse, a duplicate
    // being the same pattern written twice exactly.
    static platform::Result<ClientBudgets> parse(std::string_view text);
    // The budgets of both: an identity's budget is the smaller of the two it
    // has, or the one it has in either; none when neither gives it one.
    static ClientBudgets stricter(const ClientBudgets& a, const ClientBudgets& b);

    std::optional<int64_t> budgetFor(std::string_view identity) const;
    bool empty() const { return lists_.empty(); }

private:
    struct Entry {
        std::string pattern;
        bool glob = false;
        int64_t sats = 0;
    };
    // One list per text combined; each is asked for its first match.
    std::vector<std::vector<Entry>> lists_;
};

// A person's answer to an approval question.
enum class Approval {
    Accepted,   // the call goes on
    Declined,   // the person said no (or accepted the form with the box unticked)
    Cancelled,  // the person dismissed the question
    NoAnswer,   // no answer within the time-out
};

// What a person is asked before a call above KAVREL_MCP_CONFIRM_ABOVE_SATS.
struct ApprovalQuestion {
    std::string tool;      // short name: dns-lookup
    std::string toolName;  // as the agent sees it: kavrel_dns_lookup
    int64_t priceSats = 0;
    int64_t spentTodaySats = 0;   // API sats reserved or spent today, before this call
    int64_t budgetLeftSats = 0;   // of the daily API budget, before this call (never below 0)
    std::optional<int64_t> toolBudgetLeftSats;  // of the tool's cap, when it has one
    std::chrono::seconds timeout{0};  // how long to wait for the answer (KAVREL_TIMEOUT_SECONDS)
    int64_t confirmAboveSats = 0;     // the approval threshold the price is above (the effective one)
    std::string message;  // the question in words, for the person
};

// Asks the person through the host and waits at most question.timeout. An error
// is a failure to ask (the host answered with an error, the channel broke).
using ApprovalHook = std::function<platform::Result<Approval>(const ApprovalQuestion&)>;

// The words of the question: "Pay 30 sats for dns-lookup (kavrel_dns_lookup)?
// Spent today: 12 sats; daily budget left before this call: 88 sats; left of
// this tool's daily cap: 18 sats." (the last part only with a cap).
std::string approvalMessage(const ApprovalQuestion& q);

}  // namespace client
