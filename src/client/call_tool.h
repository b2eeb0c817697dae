// call_tool.h
// One paid tool call, from the tool's name to the response body. callTool owns the
// whole flow, in this order: fetch the catalog and resolve the name, refuse an
// endpoint whose request could not go to the service (checkEndpoint), refuse while
// paid calls are paused, check the per-call limit, shape the request, answer a
// dry run, check the payment path, ask a person above a price (MCP), reserve the
// budget and the tool's cap, pay, settle by outcome; the ledger journals every
// attempt from the pause check on. Nothing is reserved before every local check
// has passed, and nothing is sent before the reservation is booked.
//
// A call can be stopped (the agent host cancelled it). It looks at its stop token
// wherever stopping still saves something:
//   stop before reserving -> nothing booked, nothing sent
//   stop before paying    -> the reservation is given back
//   stop while paying     -> the transfer is aborted, the payment helper killed;
//                            settled as any failure of that payment (classify):
//                            an aborted transfer may have been billed, so its
//                            booking stays counted
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/arguments.h"
#include "client/catalog.h"
#include "client/config.h"
#include "client/identity.h"
#include "client/kept_catalog.h"
#include "client/payment.h"
#include "client/service.h"
#include "base/env.h"
#include "base/error.h"
#include "base/trace_context.h"
#include "client/name_filter.h"
#include "client/spend_policy.h"
#include "client/tool_names.h"

namespace state {
class Ledger;
}

namespace client {

struct CallOptions {
    std::string auth;  // the auth text as given; a dry run reports it unchecked
    bool autoPay = false;
    bool dryRun = false;
    // The tools that may be called, by the names an agent knows (toolVisible,
    // tool_names.h): an endpoint it leaves out is refused exactly as an unknown
    // tool. Every tool by default; the MCP server passes KAVREL_MCP_TOOLS.
    client::NameFilter visible = {};
    // The MCP client's name (initialize's clientInfo.name), for the journal;
    // empty for the command line.
    std::string caller = {};
    // Who the call is made for (identity.h): journaled, counted and held to its
    // daily budget (cfg.IdentityBudgets). The command line's is localIdentity.
    Identity identity = {};
    // Calls priced above this many sats need a person's yes through `approve`
    // before anything is reserved (KAVREL_MCP_CONFIRM_ABOVE_SATS, set by the MCP
    // server; none for the command line).
    std::optional<int64_t> confirmAboveSats = {};
    // An MCP host's call: the fleet policy's approval threshold applies too (the
    // lower of the two). The command line asks no one.
    bool mcp = false;
    // Asks the person; empty when the host cannot ask (it did not declare the
    // MCP elicitation capability).
    ApprovalHook approve = {};
    // The trace context of the host's request (traceparent, tracestate and
    // baggage in the MCP request's _meta), already checked: it goes with the paid
    // request only, never with the catalog lookup. None for the command line.
    platform::TraceContext trace = {};
};

// GET /v1/catalog and the endpoint `name` resolves to, with its names
// (resolveVisibleEndpoint: "unknown Kavrel tool %q", also when `visible` leaves
// that endpoint out, whatever spelling reached it).
platform::Result<ResolvedTool> findTool(Service& service, std::string_view name,
                                        const client::NameFilter& visible = {}, std::stop_token stop = {});

// Where a call finds the catalog: the one the client keeps (APIClient: fresh,
// or revalidated with the service, document_cache.h). Errors: the request's;
// "catalog response was invalid: %w".
using CatalogSource = std::function<platform::Result<std::shared_ptr<const KeptCatalog>>(std::stop_token)>;

// Nothing when a call of `ep` can be sent to the service of cfg.BaseURL: its
// method, upper-cased, is GET, POST, PUT, PATCH or DELETE, and its path is an
// origin-form path whose URL stays on BaseURL's origin, under its path
// (checkOriginPath and originURL, url.h). Errors, `tool` being the name as asked:
//   "tool %q has an unsupported method %q: only GET, POST, PUT, PATCH and DELETE are sent"
//   "tool %q has an unsafe path %q: <what is wrong>"
platform::Result<void> checkEndpoint(const Config& cfg, const CatalogEndpoint& ep, std::string_view tool);

// The request a call of `ep` sends: the method upper-cased, the path as the
// catalog has it; with a GET and at least one pair, "?" and the sorted, form-encoded
// query appended; a POST without a body gets "{}". Other methods get neither.
PreparedRequest prepareRequest(const CatalogEndpoint& ep, const ToolQuery& query,
                               std::optional<std::string> body);

// One call of a tool, as a caller asks for it.
struct CallRequest {
    std::string tool;  // any spelling of the tool (tool_names.h)
    ToolArguments arguments;
    CallOptions options;
};

// The stages of a paid call an observer is told of, in this order.
enum class CallStage {
    Reserved,  // the cost is booked
    Sent,      // the paid request is going out (the helper is started)
    Answered,  // the service answered and the payment succeeded
};
using StageObserver = std::function<void(CallStage)>;

// Carried by the error of a call that ended because its stop was requested
// before anything was sent: "tool call cancelled".
struct CallCancelled {};

// What a paid call borrows from the run.
class PolicyCache;

struct PaidCallContext {
    const Config& cfg;
    const platform::Env& env;
    Service& service;
    // The run's ledger, opened on first use: a dry run or a call refused before the
    // reservation never opens it.
    std::function<platform::Result<state::Ledger*>()> ledger;
    // The catalog the call resolves its tool in; empty: GET /v1/catalog anew
    // (findTool).
    CatalogSource catalog = {};
    // Where the fleet policy last read is kept decoded, with the configuration
    // it makes of `cfg` (spend_steps.h); none: decoded anew for each call.
    PolicyCache* policies = nullptr;
};

// Where a failed call stopped, from the first step to the last.
enum class CallFailure {
    None,
    UnknownTool,     // the catalog holds no (visible) tool of that name
    Catalog,         // the catalog could not be had
    Invalid,         // refused by a local check: unsafe endpoint, over the per-call limit, auth mode, memory
    PaymentUnusable, // the payment path cannot pay (no token, no helper)
    Paused,          // paid calls are paused
    Approval,        // a person's approval was not given
    Cap,             // the tool's daily cap
    Budget,          // a daily budget
    Ledger,          // the ledger could not be read or written (the call may not go on)
    Cancelled,       // stopped before anything was sent
    Payment,         // the request to the service failed for certain: nothing stays booked
    Uncertain,       // the paid request may have been billed: the booking stays counted
};

// "unknown_tool", "catalog", "invalid", "payment_unusable", "paused",
// "approval", "cap", "budget", "ledger", "cancelled", "payment", "uncertain";
// "" for None.
std::string_view failureName(CallFailure failure);

// What a paid call left in the ledger, for a host that shows it after each call.
struct CallReceipt {
    // The tool's short name (the journal's "tool") once the catalog resolved the
    // name; empty before.
    std::string tool = {};
    // Where a call that failed stopped (None after a success), for a log line or
    // a metric: a value a caller compares, never a message to parse.
    CallFailure failure = CallFailure::None;
    // The sats this call booked and kept: its cost after a success, and also when
    // the outcome is uncertain or the settlement failed (the booking stays
    // counted); 0 when nothing was booked or the booking was given back.
    int64_t chargedSats = 0;
    // Today's API spend and what is left of the daily API budget (never below 0),
    // as the ledger holds them right after settlement; set only when read.
    bool ledgerRead = false;
    int64_t apiSatsToday = 0;
    int64_t budgetLeftSats = 0;
    // The identity the call was made for (CallOptions::identity), and, when it
    // has a daily budget and the ledger was read, what is left of that budget.
    Identity identity = {};
    std::optional<int64_t> clientBudgetLeftSats = {};
    // Whether callTool reads those figures after settlement: false for a caller
    // that wants only the tool, the failure and the charge, and so no ledger read
    // beyond the call's own.
    bool readFigures = true;
};

// Reads today's counters into `receipt` (ledgerRead false when the read fails),
// the budget left of receipt.identity's included.
void readReceiptFigures(state::Ledger& ledger, const Config& cfg, CallReceipt& receipt);

// Runs one tool call and returns the body to print: the service's response, or
// for a dry run the compact description {"auth","auto_pay","cost_sats","dry_run",
// "method","url"} (<, > and & escaped; "url" as originURL makes it) without any
// payment check, reservation or request.
// The tool is resolved once, in the catalog of `run.catalog` (at most one
// catalog request, none while the kept catalog is fresh), and its arguments
// shaped for the endpoint found (shapeArguments).
// Errors: those of findTool with `options.visible`; those of checkEndpoint, a dry
// run included (nothing journaled or booked); "paid calls are paused since
// %s[: %s]" (journaled); "endpoint costs %d sats, above the configured per-call
// limit of %d"; "out of memory building the request for %s" (nothing booked);
// "auth mode must be bearer or qel402"; the payment path's (bearer.h,
// qel402.h); the approval's (spend_steps.h); the refusals (cap, budgets, pause;
// journaled) and ledger errors of reserveUsage; the payment's own error, after
// releasing the booking when the failure is definite (it stays counted when the
// request may have been billed); a failed settlement after success, instead of
// the response; "tool call cancelled" (CallCancelled) when `stop` came before the
// payment. `onStage`, when set, is told of each stage reached, on the calling
// thread. With `receipt`, what the call left in the ledger is written there on
// every path, failures included.
platform::Result<std::string> callTool(const PaidCallContext& run, const CallRequest& req,
                                       std::stop_token stop = {}, const StageObserver& onStage = {},
                                       CallReceipt* receipt = nullptr);

}  // namespace client
