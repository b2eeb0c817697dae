#include "state/reservation.h"

#include <utility>

namespace state {

using platform::Result;

Reservation::Reservation(Reservation&& o) noexcept
    : ledger_(std::exchange(o.ledger_, nullptr)), booking_(std::move(o.booking_)) {}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        ledger_ = std::exchange(o.ledger_, nullptr);
        booking_ = std::move(o.booking_);
    }
    return *this;
}

Result<Reservation> reserveUsage(Ledger& ledger, int64_t apiSats, int64_t topupSats) {
    return reserveUsage(ledger, BookingRequest{.apiSats = apiSats, .topupSats = topupSats});
}

Result<Reservation> reserveUsage(Ledger& ledger, const BookingRequest& request) {
    if (request.apiSats < 0 || request.topupSats < 0) return platform::fail("invalid negative budget reservation");
    auto booked = ledger.book(request);
    if (!booked) return platform::fail(booked.error());
    return Reservation(ledger, std::move(*booked));
}

Result<void> Reservation::settle(const Settlement& settlement) && {
    Ledger* ledger = std::exchange(ledger_, nullptr);
    if (ledger == nullptr) return platform::fail("reservation was already settled");
    // A helper that reports more than it was allowed to spend leaves the whole
    // booking counted.
    if (settlement.paidTopupSats < 0 || settlement.paidTopupSats > booking_.topupSats) {
        Settlement kept = settlement;
        kept.outcome = CallOutcome::Uncertain;
        (void)ledger->settle(booking_, kept);
        return platform::fail("Qel-402 client exceeded its reserved top-up budget");
    }
    return ledger->settle(booking_, settlement);
}

}  // namespace state
