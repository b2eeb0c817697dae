// reservation.h
// Budget reservations: every paid request books its cost into today's ledger
// before it is sent and settles the booking once the outcome is known. The
// budget test and the booking are one atomic ledger step, so concurrent client
// processes cannot together overrun a daily budget.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "state/ledger.h"

namespace state {

// One open booking in one ledger. Move-only; settle consumes it, so it is settled at
// most once (a moved-from or settled reservation refuses to settle). Dropping it
// unsettled leaves the booking counted (the request may have been billed). It holds no
// lock and no file, only the ledger it was booked in, which must outlive it.
class Reservation {
public:
    Reservation(Reservation&&) noexcept;
    Reservation& operator=(Reservation&&) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() = default;

    // "Qel-402 client exceeded its reserved top-up budget" when paidTopupSats is negative
    // or above the booked top-up (the ledger then keeps the whole booking); else
    // ledger.settle(...) with what the journal records of the outcome: Succeeded
    // counts the call and gives back the unspent top-up, GivenBack takes both
    // booked amounts back, Uncertain leaves the booking counted and only completes
    // the journal record. A paid top-up outside the booking is refused as above,
    // after recording the call as uncertain. "reservation was already settled" when
    // called a second time.
    platform::Result<void> settle(const Settlement& settlement) &&;
    // The same with nothing more to record than the outcome and the top-up paid.
    platform::Result<void> settle(CallOutcome outcome, int64_t paidTopupSats = 0) && {
        return std::move(*this).settle(Settlement{.outcome = outcome, .paidTopupSats = paidTopupSats});
    }
    const Booking& booking() const { return booking_; }

private:
    friend platform::Result<Reservation> reserveUsage(Ledger&, const BookingRequest&);
    Reservation(Ledger& ledger, Booking booking) : ledger_(&ledger), booking_(std::move(booking)) {}

    Ledger* ledger_;  // null once settled or moved from
    Booking booking_;
};

// "invalid negative budget reservation" when either amount is below zero (nothing is
// touched, not even the state directory); otherwise ledger.book(...): its refusals
// ("daily API budget would be exceeded: ...", "daily Qel-402 top-up budget would be
// exceeded: ...") and errors come back unchanged, and nothing is booked then.
platform::Result<Reservation> reserveUsage(Ledger& ledger, int64_t apiSats, int64_t topupSats);
// The same for a booking with a tool, its cap and its journal record; the pause
// switch and the cap refuse first (Ledger::book).
platform::Result<Reservation> reserveUsage(Ledger& ledger, const BookingRequest& request);

}  // namespace state
