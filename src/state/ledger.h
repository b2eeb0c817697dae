// ledger.h
// The daily spending counters and the one small interface every kind of ledger
// storage offers: read today, book a reservation, settle it. The counter rules
// live here too, so every kind of ledger refuses, books and settles alike.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace json {
class Writer;
}

namespace state {

// The counters of one UTC day; the content of usage.json (unchanged from today).
struct UsageState {
    std::string DateUTC;    // "date_utc", YYYY-MM-DD
    int64_t APISats = 0;    // "api_sats", reserved or spent on API calls
    int64_t Calls = 0;      // "successful_calls"
    int64_t TopupSats = 0;  // "qel402_topup_sats", reserved or paid helper top-ups
    void writeJSON(json::Writer& w) const;  // the four keys in field order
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
    // settles against today's counters whatever day the booking fell on; the database
    // ledger settles against the booking's own day.
    virtual platform::Result<void> settle(const Booking& booking, bool success,
                                          int64_t paidTopupSats) = 0;
};

// The counter rules every ledger applies inside its atomic step:
// API budget first, "daily API budget would be exceeded: %d + %d > %d sats", then
// "daily Qel-402 top-up budget would be exceeded: %d + %d > %d sats"; sums never wrap;
// a total equal to its budget is accepted. Both checks run even for amounts of 0, so
// a stored total above a lowered budget refuses everything until the day changes.
platform::Result<void> applyBooking(UsageState& s, const Budgets& budgets,
                                    int64_t apiSats, int64_t topupSats);
// Success: Calls + 1 (saturating), the unspent top-up (booking.topupSats - paidTopupSats)
// comes off TopupSats. Failure: booking.apiSats comes off APISats and booking.topupSats
// off TopupSats. Every counter that would end below zero ends at zero.
void applySettlement(UsageState& s, const Booking& booking, bool success,
                     int64_t paidTopupSats);

}  // namespace state
