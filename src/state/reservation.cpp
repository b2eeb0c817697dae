#include "state/reservation.h"

#include <limits>
#include <string>

#include "state/ledger.h"

namespace state {

using platform::Result;

namespace {

std::string exceeded(std::string_view what, int64_t stored, int64_t add, int64_t budget) {
    return "daily " + std::string(what) + " budget would be exceeded: " + std::to_string(stored) + " + " +
           std::to_string(add) + " > " + std::to_string(budget) + " sats";
}

// stored + add > budget, exactly: stored counters come from a file and may be
// anything, so the sum must not wrap (a wrapped sum would pass the test).
bool wouldExceed(int64_t stored, int64_t add, int64_t budget, int64_t& total) {
    if (__builtin_add_overflow(stored, add, &total)) return add > 0;  // beyond any budget
    return total > budget;
}

// a - b, ending at zero when the true result lies below zero.
int64_t subtractClamped(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? 0 : std::numeric_limits<int64_t>::max();
    return r < 0 ? 0 : r;
}

}  // namespace

Result<usageReservation> reserveUsage(const Config& cfg, int64_t apiSats, int64_t topupSats,
                                      const platform::Clock& clock) {
    if (apiSats < 0 || topupSats < 0) return platform::fail("invalid negative budget reservation");
    auto booked = updateUsage(
        cfg,
        [&](UsageState& s) -> Result<void> {
            int64_t apiTotal = 0, topupTotal = 0;
            // The API budget is tested first: when both would be exceeded, it is the one reported.
            if (wouldExceed(s.APISats, apiSats, cfg.DailyBudgetSats, apiTotal)) {
                return platform::fail(exceeded("API", s.APISats, apiSats, cfg.DailyBudgetSats));
            }
            if (wouldExceed(s.TopupSats, topupSats, cfg.Qel402DailyTopupBudgetSats, topupTotal)) {
                return platform::fail(
                    exceeded("Qel-402 top-up", s.TopupSats, topupSats, cfg.Qel402DailyTopupBudgetSats));
            }
            s.APISats = apiTotal;
            s.TopupSats = topupTotal;
            return {};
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
            if (success) {
                if (s.Calls < std::numeric_limits<int64_t>::max()) ++s.Calls;
                // Clamped as well: after a day change today's top-up counter may be
                // smaller than what this booking gives back.
                s.TopupSats = subtractClamped(s.TopupSats, topupReserved - paidTopupSats);
                s.APISats = subtractClamped(s.APISats, 0);
            } else {
                s.APISats = subtractClamped(s.APISats, apiSats);
                s.TopupSats = subtractClamped(s.TopupSats, topupReserved);
            }
            return {};
        },
        clock);
}

}  // namespace state
