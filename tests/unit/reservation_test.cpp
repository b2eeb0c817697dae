// Budget reservations against the file ledger: the counter rules of every ledger
// (refusals, booking, settlement by outcome), the exact bytes they leave on disk,
// and a reservation that can be settled once only.
#include "state/reservation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>

#include "files.h"
#include "state/file_ledger.h"

namespace {

using namespace std::chrono;
using state::reserveUsage;
using state::CallOutcome;
using state::Settlement;
using testing_support::TempDir;

constexpr sys_days kDay = 2026y / 12 / 15;
constexpr sys_days kNextDay = 2026y / 12 / 16;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string file(std::string_view date, int64_t api, int64_t calls, int64_t topup) {
    return "{\n  \"date_utc\": \"" + std::string(date) + "\",\n  \"api_sats\": " + std::to_string(api) +
           ",\n  \"successful_calls\": " + std::to_string(calls) + ",\n  \"qel402_topup_sats\": " +
           std::to_string(topup) + "\n}\n";
}
std::string today(int64_t api, int64_t calls, int64_t topup) { return file("2026-12-15", api, calls, topup); }

class Reservation : public ::testing::Test {
protected:
    Reservation() { ::mkdir(stateDir.c_str(), 0700); }

    // A file ledger in stateDir whose clock reads nine o'clock on `day`.
    state::FileLedger ledger(state::Budgets budgets = {.apiSats = 100, .topupSats = 500}) {
        return state::FileLedger(stateDir, budgets, [this] { return system_clock::time_point(day) + hours(9); });
    }
    std::string usagePath() const { return stateDir + "/usage.json"; }
    std::string stored() const { return testing_support::readFileText(usagePath()); }
    void store(const std::string& content) const { testing_support::writeFileText(usagePath(), content); }

    TempDir dir;
    std::string stateDir = dir / "state";
    sys_days day = kDay;
};

TEST_F(Reservation, BudgetChecksAreStrictApiFirstAndWriteNothingOnRefusal) {
    const struct {
        const char* name;
        int64_t storedApi = 0, storedTopup = 0;
        state::Budgets budgets = {.apiSats = 100, .topupSats = 500};
        int64_t askApi = 0, askTopup = 0;
        const char* refusal = nullptr;  // nullptr: accepted
    } cases[] = {
        {.name = "exactly the budget", .storedApi = 90, .askApi = 10},
        {.name = "one over", .storedApi = 90, .askApi = 11,
         .refusal = "daily API budget would be exceeded: 90 + 11 > 100 sats"},
        {.name = "top-up exactly the budget", .storedTopup = 400, .askApi = 5, .askTopup = 100},
        {.name = "top-up over", .storedTopup = 450, .askApi = 5, .askTopup = 100,
         .refusal = "daily Qel-402 top-up budget would be exceeded: 450 + 100 > 500 sats"},
        {.name = "both over: API reported", .storedApi = 95, .storedTopup = 450, .askApi = 6, .askTopup = 100,
         .refusal = "daily API budget would be exceeded: 95 + 6 > 100 sats"},
        {.name = "lowered budget refuses even zero", .storedApi = 150,
         .refusal = "daily API budget would be exceeded: 150 + 0 > 100 sats"},
        {.name = "top-up above lowered budget refuses zero", .storedTopup = 600, .askApi = 1,
         .refusal = "daily Qel-402 top-up budget would be exceeded: 600 + 0 > 500 sats"},
        {.name = "zero budget admits zero", .budgets = {}},
        {.name = "zero budget refuses one", .budgets = {}, .askApi = 1,
         .refusal = "daily API budget would be exceeded: 0 + 1 > 0 sats"},
        {.name = "negative stored counter", .storedApi = -10, .askApi = 110},
        // A sum beyond 64 bits must not wrap round into an acceptable total.
        {.name = "huge stored API sats", .storedApi = kMax, .budgets = {.apiSats = kMax, .topupSats = 500},
         .askApi = 1,
         .refusal = "daily API budget would be exceeded: 9223372036854775807 + 1 > 9223372036854775807 sats"},
        {.name = "huge request", .storedApi = 1, .budgets = {.apiSats = kMax, .topupSats = kMax}, .askApi = kMax,
         .refusal = "daily API budget would be exceeded: 1 + 9223372036854775807 > 9223372036854775807 sats"},
        {.name = "huge stored top-up", .storedTopup = kMax, .budgets = {.apiSats = 100, .topupSats = kMax},
         .askTopup = 5,
         .refusal =
             "daily Qel-402 top-up budget would be exceeded: 9223372036854775807 + 5 > 9223372036854775807 sats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = today(c.storedApi, 4, c.storedTopup);
        store(before);
        auto books = ledger(c.budgets);
        auto r = reserveUsage(books, c.askApi, c.askTopup);
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
            EXPECT_EQ(stored(), before);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->booking().dateUTC, "2026-12-15");
            EXPECT_EQ(r->booking().apiSats, c.askApi);
            EXPECT_EQ(r->booking().topupSats, c.askTopup);
            EXPECT_EQ(stored(), today(c.storedApi + c.askApi, 4, c.storedTopup + c.askTopup));
        }
    }
}

TEST_F(Reservation, NegativeAmountsTouchNothingOnDisk) {
    for (auto [api, topup] : {std::pair<int64_t, int64_t>{-1, 0}, {0, -1}, {-5, -5}}) {
        state::FileLedger missing(dir / "missing/state", {.apiSats = 100, .topupSats = 100});
        auto r = reserveUsage(missing, api, topup);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid negative budget reservation");
        EXPECT_FALSE(testing_support::exists(dir / "missing"));

        const std::string open = dir / "open";
        ::mkdir(open.c_str(), 0755);
        ::chmod(open.c_str(), 0755);
        state::FileLedger permissive(open, {.apiSats = 100, .topupSats = 100});
        auto r2 = reserveUsage(permissive, api, topup);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().message(), "invalid negative budget reservation");
        EXPECT_TRUE(testing_support::listDir(open).empty());
    }
}

TEST_F(Reservation, RolloverOnlyReachesTheFileWithABooking) {
    const std::string old = file("2026-12-14", 100, 9, 500);
    store(old);
    auto closed = ledger({.apiSats = 0, .topupSats = 500});
    ASSERT_FALSE(reserveUsage(closed, 1, 0));
    EXPECT_EQ(stored(), old);

    auto open = ledger();
    ASSERT_TRUE(reserveUsage(open, 30, 20));
    EXPECT_EQ(stored(), today(30, 0, 20));
}

TEST_F(Reservation, SettlementByOutcome) {
    const struct {
        const char* name;
        int64_t api, topup;  // booked
        CallOutcome how;
        int64_t paid;
        std::string after;  // from stored {40, 2, 150} after the booking
    } cases[] = {
        {.name = "success gives back the unspent top-up", .api = 10, .topup = 100, .how = CallOutcome::Succeeded, .paid = 30,
         .after = today(50, 3, 180)},
        {.name = "success with the whole top-up spent", .api = 10, .topup = 100, .how = CallOutcome::Succeeded, .paid = 100,
         .after = today(50, 3, 250)},
        {.name = "bearer success", .api = 25, .topup = 0, .how = CallOutcome::Succeeded, .paid = 0, .after = today(65, 3, 150)},
        {.name = "failure releases both", .api = 10, .topup = 100, .how = CallOutcome::GivenBack, .paid = 0,
         .after = today(40, 2, 150)},
        {.name = "failure of a qel402 call with paid top-up", .api = 10, .topup = 100, .how = CallOutcome::GivenBack,
         .paid = 40, .after = today(40, 2, 150)},
        {.name = "an uncertain outcome keeps the whole booking", .api = 10, .topup = 100,
         .how = CallOutcome::Uncertain, .paid = 0, .after = today(50, 2, 250)},
    };
    auto books = ledger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(today(40, 2, 150));
        auto r = reserveUsage(books, c.api, c.topup);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(std::move(*r).settle(c.how, c.paid));
        EXPECT_EQ(stored(), c.after);
    }
}

TEST_F(Reservation, PaidTopupOutsideTheBookingIsRefusedAndKeepsTheBooking) {
    const struct {
        int64_t reserved, paid;
    } cases[] = {{100, 101}, {0, 1}, {100, -1}, {0, kMax}};
    auto books = ledger();
    for (const auto& c : cases) {
        for (CallOutcome how : {CallOutcome::Succeeded, CallOutcome::GivenBack, CallOutcome::Uncertain}) {
            SCOPED_TRACE(std::to_string(c.paid) + " settled as " + std::to_string(static_cast<int>(how)));
            store(today(0, 0, 0));
            auto r = reserveUsage(books, 7, c.reserved);
            ASSERT_TRUE(r);
            const std::string booked = stored();
            auto f = std::move(*r).settle(how, c.paid);
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().message(), "Qel-402 client exceeded its reserved top-up budget");
            EXPECT_EQ(stored(), booked);
        }
    }
}

TEST_F(Reservation, ABookingSettlesAgainstTheDayItWasBookedOn) {
    // Booked on the 15th as {30, 0, 200}, settled on the 16th: while the file
    // still holds the 15th, that day's counters settle; once the 16th has been
    // written, the 15th is gone and the 16th never held this booking.
    const struct {
        const char* name;
        bool newDayWritten;
        CallOutcome how;
        int64_t paid;
        std::string want;
    } cases[] = {
        {"given back, the file still on the booking's day", false, CallOutcome::GivenBack, 0, today(0, 0, 0)},
        {"succeeded, the file still on the booking's day", false, CallOutcome::Succeeded, 20, today(30, 1, 20)},
        {"given back after the new day was written", true, CallOutcome::GivenBack, 0, file("2026-12-16", 5, 0, 5)},
        {"succeeded after the new day was written", true, CallOutcome::Succeeded, 20, file("2026-12-16", 5, 0, 5)},
    };
    auto books = ledger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        day = kDay;
        store(today(0, 0, 0));
        auto r = reserveUsage(books, 30, 200);
        ASSERT_TRUE(r);
        day = kNextDay;
        if (c.newDayWritten) {
            ASSERT_TRUE(reserveUsage(books, 5, 5));
        }
        ASSERT_TRUE(std::move(*r).settle(c.how, c.paid));
        EXPECT_EQ(stored(), c.want);
        EXPECT_EQ(state::readUsage(stateDir, [] { return system_clock::time_point(kNextDay) + hours(9); }).value(),
                  (state::UsageState{"2026-12-16", c.newDayWritten ? 5 : 0, 0, c.newDayWritten ? 5 : 0}));
    }
}

TEST_F(Reservation, StoredCountersOfAnyValueNeitherWrapNorOpenTheBudget) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    auto books = ledger();
    // Below zero, down to the least value: either settlement ends at zero.
    for (int64_t stored : {int64_t{-50}, kMin}) {
        for (bool success : {true, false}) {
            SCOPED_TRACE(std::to_string(stored) + (success ? " succeeded" : " given back"));
            store(today(stored, 0, stored));
            auto r = reserveUsage(books, 0, 0);
            ASSERT_TRUE(r);
            ASSERT_TRUE(std::move(*r).settle(success ? CallOutcome::Succeeded : CallOutcome::GivenBack));
            EXPECT_EQ(this->stored(), today(0, success ? 1 : 0, 0));
        }
    }
    // At the top: no sum wraps round to let a call through, and counting a
    // success stays at the largest value.
    auto wide = ledger({.apiSats = kMax, .topupSats = kMax});
    const struct {
        std::string file;
        int64_t api, topup;
        std::string refusal;
    } tops[] = {
        {today(kMax, 0, 0), 1, 0, "daily API budget would be exceeded: 9223372036854775807 + 1 > 9223372036854775807 sats"},
        {today(kMax - 1, 0, 0), 5, 0,
         "daily API budget would be exceeded: 9223372036854775806 + 5 > 9223372036854775807 sats"},
        {today(0, 0, kMax), 0, 1,
         "daily Qel-402 top-up budget would be exceeded: 9223372036854775807 + 1 > 9223372036854775807 sats"},
        {today(kMax, 0, 0), 0, 0, ""},
    };
    for (const auto& t : tops) {
        SCOPED_TRACE(t.file);
        store(t.file);
        auto r = reserveUsage(wide, t.api, t.topup);
        if (!t.refusal.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), t.refusal);
            EXPECT_EQ(stored(), t.file);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(reserveUsage(books, 0, 0).error().message(),
                  "daily API budget would be exceeded: 9223372036854775807 + 0 > 100 sats");
    }
    store(today(0, kMax, 0));
    auto r = reserveUsage(books, 0, 0);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::move(*r).settle(CallOutcome::Succeeded));
    EXPECT_EQ(stored(), today(0, kMax, 0));

    // What is left of a budget, as receipts and approvals show it.
    const struct {
        int64_t budget, spent, left;
    } left[] = {{100, 30, 70}, {100, 130, 0}, {100, kMin, kMax}, {kMax, -1, kMax}, {0, kMax, 0}, {kMax, kMax, 0}};
    for (const auto& l : left) EXPECT_EQ(state::budgetLeft(l.budget, l.spent), l.left) << l.budget << " - " << l.spent;
}

TEST_F(Reservation, AbandonedBookingStaysCountedAndABookingSettlesOnce) {
    store(today(0, 0, 0));
    auto books = ledger();
    {
        auto dropped = reserveUsage(books, 20, 50);
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(stored(), today(20, 0, 50));

    auto r = reserveUsage(books, 10, 0);
    ASSERT_TRUE(r);
    state::Reservation moved = std::move(*r);
    auto fromMovedAway = std::move(*r).settle(CallOutcome::GivenBack);
    ASSERT_FALSE(fromMovedAway);
    EXPECT_EQ(fromMovedAway.error().message(), "reservation was already settled");

    ASSERT_TRUE(std::move(moved).settle(CallOutcome::Succeeded));
    auto again = std::move(moved).settle(CallOutcome::Uncertain);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "reservation was already settled");
    EXPECT_EQ(stored(), today(30, 1, 50));
}

TEST_F(Reservation, LedgerErrorsPassThroughUnchanged) {
    auto books = ledger();
    store("{\"api_sats\": \"75\"}");
    auto r = reserveUsage(books, 1, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("parse usage state: ", 0), 0u);

    store(today(0, 0, 0));
    auto booked = reserveUsage(books, 1, 0);
    ASSERT_TRUE(booked);
    ASSERT_EQ(::chmod(stateDir.c_str(), 0711), 0);
    auto f = std::move(*booked).settle(CallOutcome::GivenBack);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "state directory " + stateDir + " is too permissive; require mode 0700");
}

}  // namespace
