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

// How a call that booked its cost ended.
enum class Settlement {
    Succeeded,  // the call counts; the top-up booked but not spent is given back
    GivenBack,  // nothing was spent: both booked amounts are given back
    Uncertain,  // the request may have been billed: the whole booking stays counted
};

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
    // Succeeded and GivenBack are one ledger.settle(...) each, and Uncertain touches
    // nothing. "reservation was already settled" when called a second time.
    platform::Result<void> settle(Settlement how, int64_t paidTopupSats = 0) &&;
    const Booking& booking() const { return booking_; }

private:
    friend platform::Result<Reservation> reserveUsage(Ledger&, int64_t, int64_t);
    Reservation(Ledger& ledger, Booking booking) : ledger_(&ledger), booking_(std::move(booking)) {}

    Ledger* ledger_;  // null once settled or moved from
    Booking booking_;
};

// "invalid negative budget reservation" when either amount is below zero (nothing is
// touched, not even the state directory); otherwise ledger.book(...): its refusals
// ("daily API budget would be exceeded: ...", "daily Qel-402 top-up budget would be
// exceeded: ...") and errors come back unchanged, and nothing is booked then.
platform::Result<Reservation> reserveUsage(Ledger& ledger, int64_t apiSats, int64_t topupSats);

}  // namespace state
