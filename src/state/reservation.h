// reservation.h
// Budget reservations: every paid request books its cost into today's ledger
// before it is sent and settles the booking once the outcome is known. The
// budget test and the booking are one locked ledger cycle, so concurrent client
// processes cannot together overrun a daily budget.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/error.h"
#include "state/config.h"

namespace state {

class usageReservation;

// Books `apiSats` API sats and `topupSats` helper top-up sats into today's
// counters. Errors, in the order they are checked:
//   "invalid negative budget reservation" when either amount is below zero
//     (nothing on disk is touched, not even the state directory);
//   "daily API budget would be exceeded: <stored> + <api> > <DailyBudgetSats> sats";
//   "daily Qel-402 top-up budget would be exceeded: <stored> + <topup> >
//     <Qel402DailyTopupBudgetSats> sats";
//   any ledger error, unchanged.
// A total equal to its budget is accepted. A refusal writes nothing.
platform::Result<usageReservation> reserveUsage(const Config& cfg, int64_t apiSats, int64_t topupSats,
                                                const platform::Clock& clock = platform::systemClock());

// One open booking. It holds no lock and no file; dropping it unsettled leaves
// the booking counted for the day (the request may have been billed). Settle at
// most once: a second settlement would be applied again.
class usageReservation {
public:
    Config cfg;                 // finds the ledger again when settling
    int64_t apiSats = 0;        // API sats booked
    int64_t topupReserved = 0;  // top-up sats booked

    // Settles against today's counters (whatever day the booking fell on).
    // Success: successful_calls + 1 and the unspent top-up (topupReserved -
    // paidTopupSats) comes off qel402_topup_sats. Failure: both booked amounts
    // come off. Either way a counter that would end below zero ends at zero.
    // "Qel-402 client exceeded its reserved top-up budget" when paidTopupSats is
    // negative or above topupReserved; the ledger then keeps the full booking.
    platform::Result<void> finalize(bool success, int64_t paidTopupSats,
                                    const platform::Clock& clock = platform::systemClock()) const;

private:
    friend platform::Result<usageReservation> reserveUsage(const Config&, int64_t, int64_t,
                                                           const platform::Clock&);
    usageReservation(Config c, int64_t api, int64_t topup)
        : cfg(std::move(c)), apiSats(api), topupReserved(topup) {}
};

}  // namespace state
