#include "state/ledger.h"

#include <limits>
#include <string>

#include "json/json.h"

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

void UsageState::writeJSON(json::Writer& w) const {
    w.beginObject();
    w.key("date_utc");
    w.string(DateUTC);
    w.key("api_sats");
    w.integer(APISats);
    w.key("successful_calls");
    w.integer(Calls);
    w.key("qel402_topup_sats");
    w.integer(TopupSats);
    w.endObject();
}

Result<void> applyBooking(UsageState& s, const Budgets& budgets, int64_t apiSats, int64_t topupSats) {
    int64_t apiTotal = 0, topupTotal = 0;
    // The API budget is tested first: when both would be exceeded, it is the one reported.
    if (wouldExceed(s.APISats, apiSats, budgets.apiSats, apiTotal))
        return platform::fail(exceeded("API", s.APISats, apiSats, budgets.apiSats));
    if (wouldExceed(s.TopupSats, topupSats, budgets.topupSats, topupTotal))
        return platform::fail(exceeded("Qel-402 top-up", s.TopupSats, topupSats, budgets.topupSats));
    s.APISats = apiTotal;
    s.TopupSats = topupTotal;
    return {};
}

void applySettlement(UsageState& s, const Booking& booking, bool success, int64_t paidTopupSats) {
    if (success) {
        if (s.Calls < std::numeric_limits<int64_t>::max()) ++s.Calls;
        // Clamped as well: after a day change today's top-up counter may be smaller
        // than what this booking gives back.
        s.TopupSats = subtractClamped(s.TopupSats, booking.topupSats - paidTopupSats);
        s.APISats = subtractClamped(s.APISats, 0);
    } else {
        s.APISats = subtractClamped(s.APISats, booking.apiSats);
        s.TopupSats = subtractClamped(s.TopupSats, booking.topupSats);
    }
}

}  // namespace state
