// call_tool.h
// One paid tool call, from the tool's name to the response body. callTool owns the
// whole flow, in this order: fetch the catalog and resolve the name, check the
// per-call limit, shape the request, answer a dry run, check the payment path,
// reserve the budget, pay, settle by outcome. Nothing is reserved before every
// local check has passed, and nothing is sent before the reservation is booked.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/catalog.h"
#include "client/config.h"
#include "client/payment.h"
#include "client/service.h"
#include "base/env.h"
#include "base/error.h"
#include "client/name_filter.h"

namespace state {
class Ledger;
}

namespace client {

// Query pairs, one value per key; sent (sorted by key) only with a GET.
using ToolQuery = std::map<std::string, std::string>;

struct CallOptions {
    std::string auth;  // the auth text as given; a dry run reports it unchecked
    bool autoPay = false;
    bool dryRun = false;
    // The tools that may be called, by the name an agent sees (toolName): an
    // endpoint it leaves out is refused exactly as an unknown tool. Every tool by
    // default; the MCP server passes KAVREL_MCP_TOOLS.
    client::NameFilter visible = {};
    // Who asked for the call: the MCP HTTP client's name from the tokens file;
    // empty from the command line and over stdio. Its receipt names it.
    std::string clientName = {};
};

// GET /v1/catalog and the endpoint `name` resolves to ("unknown Kavrel tool %q",
// also when `visible` leaves that endpoint out, whatever spelling reached it).
platform::Result<CatalogEndpoint> findTool(Service& service, std::string_view name,
                                           const client::NameFilter& visible = {});

// The request a call of `ep` sends: the method upper-cased, the path as the
// catalog has it; with a GET and at least one pair, "?" and the sorted, form-encoded
// query appended; a POST without a body gets "{}". Other methods get neither.
PreparedRequest prepareRequest(const CatalogEndpoint& ep, const ToolQuery& query,
                               std::optional<std::string> body);

// What a paid call borrows from the run.
struct PaidCallContext {
    const Config& cfg;
    const platform::Env& env;
    Service& service;
    // The run's ledger, opened on first use: a dry run or a call refused before the
    // reservation never opens it.
    std::function<platform::Result<state::Ledger*>()> ledger;
};

// Runs one tool call and returns the body to print: the service's response, or
// for a dry run the compact description {"auth","auto_pay","cost_sats","dry_run",
// "method","url"} (<, > and & escaped) without any check, reservation or request.
// Errors: those of findTool with `opts.visible`; "endpoint costs %d sats, above the
// configured per-call limit of %d"; "out of memory building the request for
// %s" (nothing booked); "auth mode must be bearer or qel402"; the
// payment path's (bearer.h, qel402.h); the budget refusals and ledger errors of
// reserveUsage; the payment's own error, after releasing the booking when the
// failure is definite (it stays counted when the request may have been billed);
// a failed settlement after success, instead of the response.
platform::Result<std::string> callTool(const PaidCallContext& run, std::string_view tool,
                                       const ToolQuery& query, const std::optional<std::string>& body,
                                       const CallOptions& opts);

}  // namespace client
