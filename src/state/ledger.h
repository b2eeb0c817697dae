// ledger.h
// The daily usage ledger: `usage.json` in the state directory holds today's UTC
// spending counters, and every access, reads included, runs under an exclusive
// advisory lock on `usage.lock` beside it. Several client processes share the
// ledger safely; within one process no ledger call may be nested inside another
// (the lock would wait for itself).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "state/config.h"

namespace json {
class Writer;
}

namespace state {

// The counters of one UTC day, the content of usage.json.
struct UsageState {
    std::string DateUTC;    // "date_utc", YYYY-MM-DD
    int64_t APISats = 0;    // "api_sats", reserved or spent on API calls
    int64_t Calls = 0;      // "successful_calls"
    int64_t TopupSats = 0;  // "qel402_topup_sats", reserved or paid helper top-ups

    // Writes the record as an object with the four keys in field order.
    void writeJSON(json::Writer& w) const;

    friend bool operator==(const UsageState&, const UsageState&) = default;
};

// The two daily budgets a booking is checked against.
struct Budgets {
    int64_t apiSats = 0;    // KAVREL_DAILY_BUDGET_SATS
    int64_t topupSats = 0;  // KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS
};

// What one reservation booked, and the UTC day (YYYY-MM-DD) it was booked on.
struct Booking {
    std::string dateUTC;
    int64_t apiSats = 0;
    int64_t topupSats = 0;
};

// Where the daily counters live. Each operation is one atomic step with respect to
// every other user of the same ledger (other processes, other machines).
class Ledger {
public:
    virtual ~Ledger() = default;
    // Today's counters; a day without a record reads as {today, 0, 0, 0}. Never writes.
    virtual platform::Result<UsageState> readToday() = 0;
    // Loads today's counters, applies applyBooking, stores the result: one atomic step.
    // A refusal (or any error) stores nothing.
    virtual platform::Result<Booking> book(int64_t apiSats, int64_t topupSats) = 0;
    // Applies applySettlement and stores the result: one atomic step. The file ledger
    // settles against today's counters whatever day the booking fell on (unchanged
    // behaviour); the database ledger settles against the booking's own day.
    virtual platform::Result<void> settle(const Booking& booking, bool success,
                                          int64_t paidTopupSats) = 0;
};

// The counter rules every ledger applies inside its atomic step, so that every kind of
// ledger refuses, books and settles alike:
// API budget first, "daily API budget would be exceeded: %d + %d > %d sats", then
// "daily Qel-402 top-up budget would be exceeded: %d + %d > %d sats"; sums never wrap;
// a total equal to its budget is accepted.
platform::Result<void> applyBooking(UsageState& s, const Budgets& budgets,
                                    int64_t apiSats, int64_t topupSats);
// Success: Calls + 1 (saturating), the unspent top-up (booking.topupSats - paidTopupSats)
// comes off TopupSats. Failure: booking.apiSats comes off APISats and booking.topupSats
// off TopupSats. Every counter that would end below zero ends at zero.
void applySettlement(UsageState& s, const Booking& booking, bool success,
                     int64_t paidTopupSats);

// The exact bytes of usage.json for `s`: the four keys in field order, two-space
// indentation, one trailing newline.
std::string encodeUsageFile(const UsageState& s);

// Decodes the content of usage.json over `into` (absent or null keys keep their
// values, unknown keys are ignored, counters are taken as they are). Errors:
// "parse usage state: <decoder's message>" for anything but one JSON object whose
// known members have the right types (integers within signed 64 bits).
platform::Result<void> decodeUsageFile(std::string_view content, UsageState& into);

using UsageLockFn = std::function<platform::Result<void>(const std::string& usagePath)>;

// Ensures StateDir is private, opens (creating with 0600, never truncating)
// StateDir/usage.lock, takes an exclusive flock on it waiting as long as it takes,
// calls fn with the path of usage.json, then unlocks and closes. Returns fn's
// result, or the locking error (fn has not run then). Only StateDir is used.
platform::Result<void> withUsageLock(const Config& cfg, const UsageLockFn& fn);

// Reads usage.json with the day rollover applied: a missing file, or a file dated
// any other day than today's UTC date (compared as exact text), gives
// {today, 0, 0, 0}. Other read failures are the platform's; undecodable content
// gives "parse usage state: ...". Call only with the lock held.
platform::Result<UsageState> loadUsageFile(const std::string& path,
                                           const platform::Clock& clock = platform::systemClock());

using UsageChangeFn = std::function<platform::Result<void>(UsageState&)>;

// One locked cycle: load, let `change` modify the record, write it back with
// atomicWrite (mode 0600). Nothing is written when loading or `change` fails, so
// neither the change nor a rollover reaches the file then.
platform::Result<void> updateUsage(const Config& cfg, const UsageChangeFn& change,
                                   const platform::Clock& clock = platform::systemClock());

// Today's counters, read under the lock. Never writes: a rollover is reported but
// the file keeps its old content until the next update.
platform::Result<UsageState> readUsage(const Config& cfg,
                                       const platform::Clock& clock = platform::systemClock());

}  // namespace state
