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
    if (apiSats < 0 || topupSats < 0) return platform::fail("invalid negative budget reservation");
    auto booked = ledger.book(apiSats, topupSats);
    if (!booked) return platform::fail(booked.error());
    return Reservation(ledger, std::move(*booked));
}

Result<void> Reservation::settle(Settlement how, int64_t paidTopupSats) && {
    Ledger* ledger = std::exchange(ledger_, nullptr);
    if (ledger == nullptr) return platform::fail("reservation was already settled");
    // A helper that reports more than it was allowed to spend leaves the whole
    // booking counted.
    if (paidTopupSats < 0 || paidTopupSats > booking_.topupSats)
        return platform::fail("Qel-402 client exceeded its reserved top-up budget");
    if (how == Settlement::Uncertain) return {};
    return ledger->settle(booking_, how == Settlement::Succeeded, paidTopupSats);
}

}  // namespace state
