/*
 * Decides whether a paid call fits the day's budgets and moves the day's counters to match. The
 * applyBooking overloads all end in applyRules, which tests every limit first and changes counters
 * only when none refuses; applySettlement later takes back what the booking reserved and the call
 * did not use. Both work on counters that the caller has loaded and passes by reference. Neither
 * locks nor stores, so loading, applying and storing belong in one atomic step of the caller. Sums
 * go through helpers that saturate, because a stored counter may hold any value.
 */
#include "state/ledger.h"

#include <algorithm>
#include <limits>
#include <string>

#include "json/json.h"

namespace state {

using platform::Result;

namespace {

// Shows the operands instead of their sum, which may not fit into 64 bits: 900 stored, 200 asked
// and a budget of 1000 read as "900 + 200 > 1000 sats".
std::string exceeded(std::string_view what, int64_t stored, int64_t add, int64_t budget) {
    return "daily " + std::string(what) + " budget would be exceeded: " + std::to_string(stored) + " + " +
           std::to_string(add) + " > " + std::to_string(budget) + " sats";
}

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();

// An addition overflows only when both operands have the same sign, so the sign of b alone tells
// which end was passed: kMost + 1 stays kMost, kLeast + -1 stays kLeast.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMost : kLeast;
    return r;
}

// The sign works the other way round here: taking away a negative b raises the result, so 0 -
// kLeast, one more than kMost, gives kMost.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMost : kLeast;
    return r;
}

// stored + add > budget, exactly: stored counters come from a file and may be
// anything, so the sum must not wrap (a wrapped sum would pass the test). The
// new total saturates; a sum beyond the largest value exceeds every budget.
bool wouldExceed(int64_t stored, int64_t add, int64_t budget, int64_t& total) {
    // With 900 stored and a budget of 1000, adding 100 passes and adding 101 is refused. After an
    // overflow only the direction counts: a sum below the smallest value is under any budget.
    // `total` is set on refusal too, so callers use it only after testing the result.
    int64_t exact = 0;
    const bool over = __builtin_add_overflow(stored, add, &exact);
    total = over ? saturatingAdd(stored, add) : exact;
    return over ? add > 0 : total > budget;
}

// a - b, ending at zero when the true result lies below zero.
int64_t subtractClamped(int64_t a, int64_t b) { return std::max<int64_t>(0, saturatingSub(a, b)); }

}  // namespace

void UsageState::writeJSON(json::Writer& w) const {
    w.beginObject();
    writeFields(w);
    w.endObject();
}

// ClientSats is left out like ToolSats; a caller that wants either in the object adds it between
// beginObject and endObject.
void UsageState::writeFields(json::Writer& w) const {
    w.key("date_utc");
    w.string(DateUTC);
    w.key("api_sats");
    w.integer(APISats);
    w.key("successful_calls");
    w.integer(Calls);
    w.key("qel402_topup_sats");
    w.integer(TopupSats);
}

std::string pausedMessage(const Pause& p) {
    std::string m = "paid calls are paused since " + p.since;
    if (!p.reason.empty()) m += ": " + p.reason;
    return m;
}

// When the request carries a limits function, its own toolCap and clientBudget are not consulted,
// so the function has to fill in whatever should still apply. Its error is passed on unchanged.
Result<BookingLimits> bookingLimits(const Budgets& budgets, const BookingRequest& request, const Policy& policy) {
    if (!request.limits) return BookingLimits{budgets, request.toolCap, request.clientBudget};
    return request.limits(policy);
}

namespace {

// Works in two phases: the checks write their new totals to locals, and the counters are assigned
// after the last check. Assigning any earlier would leave a refused booking partly counted.
Result<void> applyRules(UsageState& s, int64_t& toolSats, const Budgets& budgets,
                        const std::optional<int64_t>& toolCap, const std::optional<int64_t>& clientBudget,
                        const BookingRequest& request, const std::optional<Pause>& paused) {
    auto refuse = [](std::string message, CallOutcome outcome) {
        return std::unexpected(platform::Error::withPayload(std::move(message), BookingRefusal{outcome}));
    };
    if (paused) return refuse(pausedMessage(*paused), CallOutcome::RefusedPause);
    int64_t toolTotal = 0, apiTotal = 0, topupTotal = 0;
    const bool hasTool = !request.tool.empty();
    if (hasTool && toolCap && wouldExceed(toolSats, request.apiSats, *toolCap, toolTotal)) {
        return refuse("daily budget of tool " + request.tool + " would be exceeded: " + std::to_string(toolSats) +
                          " + " + std::to_string(request.apiSats) + " > " + std::to_string(*toolCap) + " sats",
                      CallOutcome::RefusedCap);
    }
    const bool hasClient = !request.client.empty();
    int64_t clientTotal = 0;
    if (hasClient) {
        // Looked up with find, since operator[] would add an entry even for a booking that is then
        // refused.
        auto it = s.ClientSats.find(request.client);
        const int64_t stored = it == s.ClientSats.end() ? 0 : it->second;
        if (clientBudget && wouldExceed(stored, request.apiSats, *clientBudget, clientTotal)) {
            return refuse("daily budget of client " + request.client + " would be exceeded: " + std::to_string(stored) +
                              " + " + std::to_string(request.apiSats) + " > " + std::to_string(*clientBudget) + " sats",
                          CallOutcome::RefusedBudget);
        }
        // wouldExceed did not run without a budget, so the total is still 0 here and would wipe
        // the stored count if it were assigned.
        if (!clientBudget) clientTotal = saturatingAdd(stored, request.apiSats);
    }
    // The API budget is tested first: when both would be exceeded, it is the one reported.
    if (wouldExceed(s.APISats, request.apiSats, budgets.apiSats, apiTotal))
        return refuse(exceeded("API", s.APISats, request.apiSats, budgets.apiSats), CallOutcome::RefusedBudget);
    if (wouldExceed(s.TopupSats, request.topupSats, budgets.topupSats, topupTotal))
        return refuse(exceeded("Qel-402 top-up", s.TopupSats, request.topupSats, budgets.topupSats),
                      CallOutcome::RefusedBudget);
    // Without a cap the tool's counter is only a tally; it saturates rather than wraps.
    if (hasTool && !toolCap) toolTotal = saturatingAdd(toolSats, request.apiSats);
    // No check follows, so the counters change together.
    s.APISats = apiTotal;
    s.TopupSats = topupTotal;
    if (hasTool) toolSats = toolTotal;
    // Creates the entry on the identity's first booking of the day; applySettlement relies on
    // finding it.
    if (hasClient) s.ClientSats[request.client] = clientTotal;
    return {};
}

}  // namespace

Result<void> applyBooking(UsageState& s, int64_t& toolSats, const Budgets& budgets, const BookingRequest& request,
                          const std::optional<Pause>& paused) {
    return applyRules(s, toolSats, budgets, request.toolCap, request.clientBudget, request, paused);
}

Result<void> applyBooking(UsageState& s, int64_t& toolSats, const BookingLimits& limits, const BookingRequest& request,
                          const std::optional<Pause>& paused) {
    return applyRules(s, toolSats, limits.budgets, limits.toolCap, limits.clientBudget, request, paused);
}

Result<void> applyBooking(UsageState& s, const Budgets& budgets, int64_t apiSats, int64_t topupSats) {
    int64_t none = 0;
    return applyBooking(s, none, budgets, BookingRequest{.apiSats = apiSats, .topupSats = topupSats}, std::nullopt);
}

// Expects the Booking as it was made, since its amounts are what is given back. After a success
// with 500 booked for top-ups and 300 paid, 200 come off TopupSats; after a failure the whole 500
// do.
void applySettlement(UsageState& s, int64_t& toolSats, const Booking& booking, bool success, int64_t paidTopupSats) {
    auto client = booking.client.empty() ? s.ClientSats.end() : s.ClientSats.find(booking.client);
    // Subtracting 0 on success is not idle: it lifts a negative stored counter to zero. The same
    // goes for APISats and toolSats below.
    if (client != s.ClientSats.end()) client->second = subtractClamped(client->second, success ? 0 : booking.apiSats);
    if (success) {
        s.Calls = saturatingAdd(s.Calls, 1);
        // Clamped as well: a stored counter may be smaller than what this booking
        // gives back (the file was edited, or rolled over to a new day).
        s.TopupSats = subtractClamped(s.TopupSats, std::max<int64_t>(0, saturatingSub(booking.topupSats, paidTopupSats)));
        s.APISats = subtractClamped(s.APISats, 0);
        toolSats = subtractClamped(toolSats, 0);
    } else {
        s.APISats = subtractClamped(s.APISats, booking.apiSats);
        s.TopupSats = subtractClamped(s.TopupSats, booking.topupSats);
        toolSats = subtractClamped(toolSats, booking.apiSats);
    }
}

void applySettlement(UsageState& s, const Booking& booking, bool success, int64_t paidTopupSats) {
    int64_t none = 0;
    applySettlement(s, none, booking, success, paidTopupSats);
}

void Ledger::writeBatch(std::span<LedgerStep> steps) {
    for (LedgerStep& step : steps) {
        // A set request decides the kind of step. Otherwise booking and settlement are both
        // dereferenced, so both must be set.
        if (step.request != nullptr) {
            step.result = book(*step.request);
            continue;
        }
        auto settled = settle(*step.booking, *step.settlement);
        // settle returns no value, so success becomes an empty Booking. An error stays with its
        // own step and the loop goes on.
        step.result = settled ? Result<Booking>(Booking{}) : platform::fail(settled.error());
    }
}

int64_t budgetLeft(int64_t budget, int64_t spent) { return subtractClamped(budget, spent); }

}  // namespace state
