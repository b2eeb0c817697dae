#include "state/reservation.h"

#include "state/ledger.h"

namespace state {

using platform::Result;

Result<usageReservation> reserveUsage(const Config& cfg, int64_t apiSats, int64_t topupSats,
                                      const platform::Clock& clock) {
    if (apiSats < 0 || topupSats < 0) return platform::fail("invalid negative budget reservation");
    auto booked = updateUsage(
        cfg,
        [&](UsageState& s) {
            return applyBooking(s, Budgets{cfg.DailyBudgetSats, cfg.Qel402DailyTopupBudgetSats}, apiSats,
                                topupSats);
        },
        clock);
    if (!booked) return platform::fail(booked.error());
    return usageReservation(cfg, apiSats, topupSats);
}

Result<void> usageReservation::finalize(bool success, int64_t paidTopupSats, const platform::Clock& clock) const {
    if (paidTopupSats < 0 || paidTopupSats > topupReserved) {
        return platform::fail("Qel-402 client exceeded its reserved top-up budget");
    }
    return updateUsage(
        cfg,
        [&](UsageState& s) -> Result<void> {
            applySettlement(s, Booking{s.DateUTC, apiSats, topupReserved}, success, paidTopupSats);
            return {};
        },
        clock);
}

}  // namespace state
