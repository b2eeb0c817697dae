// ledger.h
// The daily spending counters and the one small interface every kind of ledger
// storage offers: read today, book a reservation, settle it, the switch that
// pauses every paid call, and the journal of calls. The rules live here too, so
// every kind of ledger refuses, books and settles alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "state/journal.h"
#include "state/policy.h"

namespace json {
class Writer;
}

namespace state {

// The counters of one UTC day; the content of usage.json.
struct UsageState {
    std::string DateUTC;    // "date_utc", YYYY-MM-DD
    int64_t APISats = 0;    // "api_sats", reserved or spent on API calls
    int64_t Calls = 0;      // "successful_calls"
    int64_t TopupSats = 0;  // "qel402_topup_sats", reserved or paid helper top-ups
    // "tool_sats": the API sats above by tool (short name), reserved or spent.
    std::map<std::string, int64_t, std::less<>> ToolSats{};
    // "client_sats": the API sats above by identity (CallRecord::client),
    // reserved or spent. A ledger may hold only the identity a booking names.
    std::map<std::string, int64_t, std::less<>> ClientSats{};
    void writeJSON(json::Writer& w) const;  // the four counters' keys in field order, not ToolSats
    void writeFields(json::Writer& w) const;  // those four members, inside an object begun by the caller
    friend bool operator==(const UsageState&, const UsageState&) = default;
};

// The two daily budgets a booking is checked against.
struct Budgets {
    int64_t apiSats = 0;    // KAVREL_DAILY_BUDGET_SATS
    int64_t topupSats = 0;  // KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS
};

// The switch that stops every paid call of the ledger's users.
struct Pause {
    std::string since;   // RFC 3339 UTC to the second: 2026-12-16T17:12:26Z
    std::string reason;  // may be empty
    friend bool operator==(const Pause&, const Pause&) = default;
};

// "paid calls are paused since <since>", then ": <reason>" when there is one.
std::string pausedMessage(const Pause& p);

// The payload of a booking refused by the rules: which rule refused it.
struct BookingRefusal {
    CallOutcome outcome;  // RefusedPause, RefusedCap or RefusedBudget
};

// The limits one booking is checked against, where the fleet policy has a say.
struct BookingLimits {
    Budgets budgets;
    std::optional<int64_t> toolCap;
    std::optional<int64_t> clientBudget = {};  // the identity's (BookingRequest::client)
};
// Gives a booking's limits for the fleet policy the booking's atomic step has
// read; its error refuses the booking (nothing stored, nothing journaled).
using BookingLimitsFn = std::function<platform::Result<BookingLimits>(const Policy&)>;

// What one paid call asks the ledger to book.
struct BookingRequest {
    int64_t apiSats = 0;
    int64_t topupSats = 0;
    // The tool's short name, whose own counter the API sats also go to; empty:
    // no tool counter (and no cap).
    std::string tool{};
    std::optional<int64_t> toolCap{};  // the tool's daily cap in API sats
    // The identity the call is made for, whose own counter (UsageState::ClientSats)
    // the API sats also go to; empty: no identity counter (and no budget).
    std::string client{};
    std::optional<int64_t> clientBudget{};  // the identity's daily budget in API sats
    // The call's journal record (the ledger sets its time and outcome); none:
    // the booking is not journaled.
    std::optional<CallRecord> call{};
    // Set: the ledger reads the fleet policy inside the booking's atomic step and
    // books against what this gives for it, instead of its own budgets and
    // toolCap, so a policy changed since the caller last read it is never
    // looser. A policy that cannot be read refuses the booking.
    BookingLimitsFn limits{};
};

// What one reservation booked, and the UTC day (YYYY-MM-DD) it was booked on.
struct Booking {
    std::string dateUTC;
    int64_t apiSats = 0;
    int64_t topupSats = 0;
    std::string tool{};                // as requested
    std::optional<CallRecord> call{};  // as journaled
    std::string client{};              // as requested
};

// How a booking ends.
struct Settlement {
    // Succeeded counts the call, GivenBack releases the booking, Uncertain leaves
    // the counters as they are (the request may have been billed) and only
    // completes the journal record.
    CallOutcome outcome = CallOutcome::Succeeded;
    int64_t paidTopupSats = 0;  // Succeeded: what the helper spent on top-ups
    int httpStatus = 0;         // the service's answer; 0 when none is known
    int64_t durationMs = -1;    // of the paid request
};

// One step of a batch (Ledger::writeBatch): a booking of `request`, or the
// settlement of `booking` with `settlement`. The pointers outlive the step.
struct LedgerStep {
    const BookingRequest* request = nullptr;     // set: a booking
    const Booking* booking = nullptr;            // a settlement: what it settles
    const Settlement* settlement = nullptr;      // and how
    // What became of the step, as book or settle alone would have returned it
    // (a settlement's Booking is empty).
    platform::Result<Booking> result = Booking{};
};

// Where the daily counters, the pause switch and the journal live. Each
// operation is one atomic step with respect to every other user of the same
// ledger (other processes, other machines).
class Ledger {
public:
    virtual ~Ledger() = default;
    // Today's counters; a day without a record reads as {today, 0, 0, 0}. Never writes.
    virtual platform::Result<UsageState> readToday() = 0;
    // Loads today's counters and the pause switch, applies applyBooking, stores the
    // result and journals the call as Uncertain: one atomic step. A refusal stores
    // no counters; it is journaled (when the request carries a call) and returned.
    virtual platform::Result<Booking> book(const BookingRequest& request) = 0;
    // Applies applySettlement (not for Uncertain) to the counters of the day the
    // booking was made on, never to a later day's, and completes the call's
    // journal record: one atomic step. The database ledger keeps every day; the
    // file ledger keeps one, and a booking whose day it no longer holds settles
    // without changing counters.
    virtual platform::Result<void> settle(const Booking& booking, const Settlement& settlement) = 0;

    // The pause switch; nothing when paid calls are not paused. Never writes.
    virtual platform::Result<std::optional<Pause>> readPause() = 0;
    // Pauses every paid call from now, replacing an earlier pause; returns it.
    virtual platform::Result<Pause> pause(const std::string& reason) = 0;
    // Lifts the pause; whether there was one.
    virtual platform::Result<bool> resume() = 0;
    // The first check of a paid call: while paid calls are paused, journals `call`
    // as RefusedPause and fails with pausedMessage (BookingRefusal payload).
    // Otherwise nothing is written.
    virtual platform::Result<void> admit(const CallRecord& call) = 0;
    // The journaled calls of the UTC days `since` to `until` (YYYY-MM-DD, both
    // included), by time, one record per call with its outcome. Never writes.
    virtual platform::Result<std::vector<CallRecord>> readCalls(const std::string& since,
                                                                const std::string& until) = 0;
    // 32 random bytes shared by every user of this ledger, made by the first
    // that asks and the same ever after: the key under which one instance signs
    // what another must trust (the MCP server's approval states). Never logged.
    // Errors: the ledger's; os/crypto.h's.
    virtual platform::Result<std::string> signingKey() = 0;

    // The fleet policy (policy.h). Never writes.
    virtual platform::Result<Policy> readPolicy() = 0;
    // Sets change.key to change.value, or unsets it when there is none, and
    // records the change in the policy history, with the ledger's time: one
    // atomic step. Returns the change as recorded; unsetting a key that is not
    // set changes and records nothing and returns nothing.
    virtual platform::Result<std::optional<PolicyChange>> changePolicy(const PolicyChange& change) = 0;
    // The policy history, oldest first. Never writes.
    virtual platform::Result<std::vector<PolicyChange>> readPolicyChanges() = 0;
    // Bookings and settlements of concurrent calls written together: each step
    // is decided in turn, in the order given, by the rules book and settle apply
    // (so each decision is what it would have been alone, after the steps before
    // it), and all of them are stored as one atomic step. A refusal is that
    // step's result alone. A failure to store fails every step of the batch with
    // that error; nothing of a failed batch may be sent. The file and database
    // ledgers store a batch with one write and one flush, one transaction; this
    // one runs the steps one by one.
    virtual void writeBatch(std::span<LedgerStep> steps);

    // The counters alone: no tool, no cap, nothing journaled.
    platform::Result<Booking> book(int64_t apiSats, int64_t topupSats) {
        return book(BookingRequest{.apiSats = apiSats, .topupSats = topupSats});
    }
    platform::Result<void> settle(const Booking& booking, bool success, int64_t paidTopupSats) {
        return settle(booking, Settlement{.outcome = success ? CallOutcome::Succeeded : CallOutcome::GivenBack,
                                          .paidTopupSats = paidTopupSats});
    }
};

// The rules every ledger applies inside its atomic step, in this order, the first
// that refuses giving the message (with a BookingRefusal payload):
//   paused: pausedMessage;
//   the tool's cap: "daily budget of tool %s would be exceeded: %d + %d > %d sats";
//   the identity's budget: "daily budget of client %s would be exceeded: %d + %d > %d sats";
//   "daily API budget would be exceeded: %d + %d > %d sats";
//   "daily Qel-402 top-up budget would be exceeded: %d + %d > %d sats".
// Sums never wrap; a total equal to its budget is accepted. Every check runs
// even for amounts of 0, so a stored total above a lowered budget refuses
// everything until the day changes. `toolSats` is the tool's counter (ignored
// without a tool); on success the API sats go to it as well as to `s`. The
// identity's counter is s.ClientSats[request.client] (none without an identity;
// a missing entry counts as 0): the API sats go to it on success, with or
// without a budget. A refusal changes nothing. The tool's cap is refused as
// RefusedCap, every budget (the identity's included) as RefusedBudget.
platform::Result<void> applyBooking(UsageState& s, int64_t& toolSats, const Budgets& budgets,
                                    const BookingRequest& request, const std::optional<Pause>& paused);
// The limits `request` books against: request.limits for `policy` when set,
// else `budgets` and request.toolCap.
platform::Result<BookingLimits> bookingLimits(const Budgets& budgets, const BookingRequest& request,
                                              const Policy& policy);
// applyBooking against `limits` in place of `budgets` and request.toolCap.
platform::Result<void> applyBooking(UsageState& s, int64_t& toolSats, const BookingLimits& limits,
                                    const BookingRequest& request, const std::optional<Pause>& paused);
// The counters alone: applyBooking without tool or pause.
platform::Result<void> applyBooking(UsageState& s, const Budgets& budgets, int64_t apiSats, int64_t topupSats);
// Success: Calls + 1 (saturating), the unspent top-up (booking.topupSats - paidTopupSats,
// at least 0) comes off TopupSats. Failure: booking.apiSats comes off APISats,
// the tool's counter and the identity's (s.ClientSats[booking.client], only
// when that entry exists: a settlement never adds one), booking.topupSats off
// TopupSats. Stored counters may hold
// anything (a file edited by hand): no step wraps, every counter that would end
// below zero ends at zero and none ends above the largest 64-bit value.
void applySettlement(UsageState& s, int64_t& toolSats, const Booking& booking, bool success,
                     int64_t paidTopupSats);
void applySettlement(UsageState& s, const Booking& booking, bool success, int64_t paidTopupSats);

// What is left of a budget after `spent` of it: budget - spent, at least 0, and
// the largest 64-bit value where the true difference lies beyond it (a stored
// counter may be any 64-bit value).
int64_t budgetLeft(int64_t budget, int64_t spent);

}  // namespace state
