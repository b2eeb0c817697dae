#include "client/call_tool.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "client/bearer.h"
#include "client/policy.h"
#include "client/qel402.h"
#include "client/spend_steps.h"
#include "client/tool_names.h"
#include "json/json.h"
#include "base/text.h"
#include "base/url.h"
#include "state/ledger.h"
#include "state/reservation.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

// The request description of a dry run: compact, keys sorted, <, > and & escaped.
// The auth text is reported exactly as given, and "auto_pay" is true only with the
// text qel402 written exactly so.
std::string dryRunDescription(const CatalogEndpoint& ep, const PreparedRequest& req, const std::string& url,
                              const CallOptions& opts) {
    json::Writer w({.indent = false, .escapeHTML = true});
    w.beginObject();
    w.key("auth");
    w.string(opts.auth);
    w.key("auto_pay");
    w.boolean(opts.autoPay && opts.auth == "qel402");
    w.key("cost_sats");
    w.integer(ep.CostSats);
    w.key("dry_run");
    w.boolean(true);
    w.key("method");
    w.string(req.method);
    w.key("url");
    w.string(url);
    w.endObject();
    return w.take();
}

platform::Error cancelled() { return platform::Error::withPayload("tool call cancelled", CallCancelled{}); }

std::unique_ptr<Payment> choosePayment(Auth mode, const PaidCallContext& run, bool autoPay) {
    switch (mode) {
        case Auth::Bearer: return bearerPayment(run.service, run.cfg, run.env);
        case Auth::Qel402: return helperPayment(run.cfg, run.env, autoPay);
    }
    std::unreachable();
}

}  // namespace

Result<ResolvedTool> findTool(Service& service, std::string_view name, const client::NameFilter& visible,
                              std::stop_token stop) {
    auto cat = service.catalog(std::move(stop));
    if (!cat) return fail(cat.error());
    static const std::vector<CatalogEndpoint> kNone;
    return resolveVisibleEndpoint(name, cat->Endpoints ? *cat->Endpoints : kNone, visible);
}

Result<void> checkEndpoint(const Config& cfg, const CatalogEndpoint& ep, std::string_view tool) {
    static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    const std::string method = requestMethod(ep);
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
        return fail("tool " + platform::quote(tool) + " has an unsupported method " + platform::quote(ep.Method) +
                    ": only GET, POST, PUT, PATCH and DELETE are sent");
    if (auto checked = platform::checkOriginPath(ep.Path); !checked)
        return fail("tool " + platform::quote(tool) + " has an unsafe path " + platform::quote(ep.Path) + ": " +
                    checked.error().message());
    if (auto url = platform::originURL(cfg.BaseURL, ep.Path); !url)
        return fail("tool " + platform::quote(tool) + " has an unsafe path " + platform::quote(ep.Path) + ": " +
                    url.error().message());
    return {};
}

PreparedRequest prepareRequest(const CatalogEndpoint& ep, const ToolQuery& query,
                               std::optional<std::string> body) {
    PreparedRequest req{requestMethod(ep), ep.Path, std::move(body)};
    if (takesQuery(ep) && !query.empty()) req.path += "?" + platform::encodeQuery(query);
    if (req.method == "POST" && !req.body) req.body = "{}";
    return req;
}

void readReceiptFigures(state::Ledger& ledger, const Config& cfg, CallReceipt& receipt) {
    auto today = ledger.readToday();
    receipt.ledgerRead = today.has_value();
    if (!today) return;
    receipt.apiSatsToday = today->APISats;
    receipt.budgetLeftSats = state::budgetLeft(cfg.DailyBudgetSats, today->APISats);
    if (auto budget = cfg.IdentityBudgets.budgetFor(receipt.identity.name)) {
        auto spent = today->ClientSats.find(receipt.identity.name);
        receipt.clientBudgetLeftSats = state::budgetLeft(*budget, spent == today->ClientSats.end() ? 0 : spent->second);
    }
}

namespace {

// callTool's steps; `at` names the step under way, for the receipt should it fail.
Result<std::string> callSteps(const PaidCallContext& run, const CallRequest& req, std::stop_token stop,
                              const StageObserver& onStage, CallReceipt* receipt, CallFailure& at) {
    auto reached = [&](CallStage stage) {
        if (onStage) onStage(stage);
    };
    const CallOptions& opts = req.options;
    if (receipt != nullptr) receipt->identity = opts.identity;
    at = CallFailure::Catalog;
    auto tool = [&]() -> Result<ResolvedTool> {
        if (!run.catalog) return findTool(run.service, req.tool, opts.visible, stop);
        auto kept = run.catalog(stop);
        if (!kept) return fail(kept.error());
        return resolveVisibleEndpoint(req.tool, (*kept)->endpoints, (*kept)->names, opts.visible);
    }();
    if (!tool) return fail(tool.error());
    if (receipt != nullptr) receipt->tool = shortToolName(tool->endpoint);
    at = CallFailure::Invalid;
    const CatalogEndpoint* ep = &tool->endpoint;
    // What the catalog says is data: a request it describes that could go
    // elsewhere than the service is refused before the ledger is even opened.
    if (auto sendable = checkEndpoint(run.cfg, *ep, req.tool); !sendable) return fail(sendable.error());
    // Paused: refused before any other check. A dry run is no paid call.
    std::optional<state::CallRecord> record;
    // The fleet policy, read once: from here on the call's limits are the
    // stricter of the environment's and the policy's. A dry run reads none.
    std::shared_ptr<const PolicyCache::Entry> policy;
    if (!opts.dryRun) {
        at = CallFailure::Ledger;
        auto admitted = admitPaidCall(run, *ep, opts);
        if (!admitted) return fail(admitted.error());
        record = std::move(*admitted);
        auto ledger = run.ledger();
        if (!ledger) return fail(ledger.error());
        auto stored = (*ledger)->readPolicy();
        if (!stored) return platform::failWrap("cannot read the fleet policy", stored.error());
        PolicyCache own;
        auto entry = (run.policies != nullptr ? *run.policies : own).forPolicy(run.cfg, std::move(*stored));
        if (!entry) return fail(entry.error());
        policy = std::move(*entry);
        at = CallFailure::Invalid;
    }
    const Config& cfg = policy && policy->effective ? *policy->effective : run.cfg;
    const PaidCallContext limited{cfg, run.env, run.service, run.ledger};
    if (ep->CostSats < 0 || ep->CostSats > cfg.MaxCallSats)
        return fail("endpoint costs " + std::to_string(ep->CostSats) +
                    " sats, above the configured per-call limit of " + std::to_string(cfg.MaxCallSats));

    // An agent's arguments are shaped for the endpoint first; running out of
    // memory there ends the agent's request as a whole, as the MCP server reports.
    std::optional<RawArguments> shaped;
    if (const auto* host = std::get_if<HostArguments>(&req.arguments)) shaped = shapeArguments(*ep, *host);
    const RawArguments& args = shaped ? *shaped : std::get<RawArguments>(req.arguments);

    // The body decides how much memory the request takes; it is built before
    // anything is booked, so running out of memory leaves the ledger untouched.
    std::optional<PreparedRequest> request;
    try {
        request = prepareRequest(*ep, args.query, args.body);
        request->trace = opts.trace;
        if (opts.dryRun) {
            auto url = platform::originURL(run.cfg.BaseURL, request->path);
            if (!url) return fail(url.error());
            return dryRunDescription(*ep, *request, *url, opts);
        }
    } catch (const std::bad_alloc&) {
        request.reset();
        return fail("out of memory building the request for " + req.tool);
    }

    auto mode = parseAuth(opts.auth);
    if (!mode) return fail("auth mode must be bearer or qel402");
    std::unique_ptr<Payment> payment = choosePayment(*mode, limited, opts.autoPay);
    at = CallFailure::PaymentUnusable;
    if (auto usable = payment->checkUsable(*request); !usable) return fail(usable.error());

    if (stop.stop_requested()) return fail(cancelled());
    at = CallFailure::Ledger;
    auto ledger = run.ledger();
    if (!ledger) return fail(ledger.error());
    at = CallFailure::Approval;
    if (auto approved = approvePrice(**ledger, cfg, *tool, opts); !approved) return fail(approved.error());
    at = CallFailure::Ledger;
    if (stop.stop_requested()) return fail(cancelled());
    state::BookingRequest booking = bookingFor(cfg, *tool, payment->topupSats(), std::move(*record));
    // The budgets and the cap are decided again by the ledger, with the policy
    // it reads in the step that books.
    booking.limits = fleetLimits(run.cfg, tool->names, booking.client, &policy->snapshot);
    auto reservation = state::reserveUsage(**ledger, booking);
    if (!reservation) return fail(reservation.error());
    reached(CallStage::Reserved);

    // What the receipt reports once settled: the booking stays counted unless given back.
    const int64_t bookedSats = reservation->booking().apiSats;
    auto settledReceipt = [&](bool givenBack) {
        if (receipt == nullptr) return;
        receipt->chargedSats = givenBack ? 0 : bookedSats;
        if (receipt->readFigures) readReceiptFigures(**ledger, cfg, *receipt);
    };
    if (stop.stop_requested()) {
        auto settled = std::move(*reservation).settle({.outcome = state::CallOutcome::GivenBack});
        settledReceipt(settled.has_value());
        return fail(cancelled());
    }
    reached(CallStage::Sent);
    // Should paying throw (out of memory), the reservation is dropped unsettled and
    // the booking stays counted: the request may have been sent and billed.
    const auto sent = std::chrono::steady_clock::now();
    auto paid = payment->pay(*request, stop);
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    if (!paid) {
        // A definite failure gives the booking back; an uncertain one leaves it
        // counted: the request may have been billed. Either way the caller hears
        // of the payment's failure, not of the settlement's.
        const bool definite = payment->classify(paid.error()) == Outcome::DefiniteFailure;
        at = definite ? CallFailure::Payment : CallFailure::Uncertain;
        auto settled = std::move(*reservation).settle(failedSettlement(paid.error(), definite, ms));
        settledReceipt(definite && settled.has_value());
        return fail(paid.error());
    }
    reached(CallStage::Answered);
    at = CallFailure::Ledger;
    auto settled = std::move(*reservation).settle({.outcome = state::CallOutcome::Succeeded,
                                                   .paidTopupSats = paid->paidTopupSats,
                                                   .httpStatus = paid->status,
                                                   .durationMs = ms});
    settledReceipt(false);
    if (!settled) return fail(settled.error());
    return std::move(paid->body);
}

CallFailure failureOf(CallFailure at, const platform::Error& err) {
    if (err.find<CallCancelled>() != nullptr) return CallFailure::Cancelled;
    if (const auto* refusal = err.find<state::BookingRefusal>()) {
        switch (refusal->outcome) {
            case state::CallOutcome::RefusedPause: return CallFailure::Paused;
            case state::CallOutcome::RefusedCap: return CallFailure::Cap;
            case state::CallOutcome::RefusedBudget: return CallFailure::Budget;
            default: break;
        }
    }
    if (at == CallFailure::Catalog && err.find<UnknownToolName>() != nullptr) return CallFailure::UnknownTool;
    return at;
}

}  // namespace

std::string_view failureName(CallFailure failure) {
    switch (failure) {
        case CallFailure::None: return "";
        case CallFailure::UnknownTool: return "unknown_tool";
        case CallFailure::Catalog: return "catalog";
        case CallFailure::Invalid: return "invalid";
        case CallFailure::PaymentUnusable: return "payment_unusable";
        case CallFailure::Paused: return "paused";
        case CallFailure::Approval: return "approval";
        case CallFailure::Cap: return "cap";
        case CallFailure::Budget: return "budget";
        case CallFailure::Ledger: return "ledger";
        case CallFailure::Cancelled: return "cancelled";
        case CallFailure::Payment: return "payment";
        case CallFailure::Uncertain: return "uncertain";
    }
    return "";
}

Result<std::string> callTool(const PaidCallContext& run, const CallRequest& req, std::stop_token stop,
                             const StageObserver& onStage, CallReceipt* receipt) {
    CallFailure at = CallFailure::Catalog;
    auto out = callSteps(run, req, std::move(stop), onStage, receipt, at);
    if (receipt != nullptr) receipt->failure = out ? CallFailure::None : failureOf(at, out.error());
    return out;
}

}  // namespace client
