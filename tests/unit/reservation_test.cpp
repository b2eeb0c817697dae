#include "state/reservation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>

#include "state/ledger.h"
#include "tools/scratch.h"

namespace {

using namespace std::chrono;
using state::reserveUsage;

constexpr sys_days kDay = 2026y / 12 / 15;
constexpr sys_days kNextDay = 2026y / 12 / 16;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

platform::Clock clockAt(sys_days day) {
    const auto t = system_clock::time_point(day) + hours(9);
    return [t] { return t; };
}

std::string file(std::string_view date, int64_t api, int64_t calls, int64_t topup) {
    return "{\n  \"date_utc\": \"" + std::string(date) + "\",\n  \"api_sats\": " + std::to_string(api) +
           ",\n  \"successful_calls\": " + std::to_string(calls) + ",\n  \"qel402_topup_sats\": " +
           std::to_string(topup) + "\n}\n";
}
std::string today(int64_t api, int64_t calls, int64_t topup) { return file("2026-12-15", api, calls, topup); }

class Reservation : public ::testing::Test {
protected:
    Reservation() {
        cfg.StateDir = dir / "state";
        cfg.DailyBudgetSats = 100;
        cfg.Qel402DailyTopupBudgetSats = 500;
        ::mkdir(cfg.StateDir.c_str(), 0700);
    }
    std::string usagePath() const { return cfg.StateDir + "/usage.json"; }
    std::string stored() const { return scratch::read(usagePath()); }
    void store(const std::string& content) const { scratch::write(usagePath(), content); }

    scratch::Dir dir;
    state::Config cfg;
    platform::Clock day = clockAt(kDay);
};

TEST_F(Reservation, BudgetChecksAreStrictApiFirstAndWriteNothingOnRefusal) {
    const struct {
        const char* name;
        int64_t api, topup, apiBudget, topupBudget;  // stored counters and budgets
        int64_t askApi, askTopup;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"exactly the budget", 90, 0, 100, 500, 10, 0, nullptr},
        {"one over", 90, 0, 100, 500, 11, 0, "daily API budget would be exceeded: 90 + 11 > 100 sats"},
        {"top-up exactly the budget", 0, 400, 100, 500, 5, 100, nullptr},
        {"top-up over", 0, 450, 100, 500, 5, 100,
         "daily Qel-402 top-up budget would be exceeded: 450 + 100 > 500 sats"},
        {"both over: API reported", 95, 450, 100, 500, 6, 100,
         "daily API budget would be exceeded: 95 + 6 > 100 sats"},
        {"lowered budget refuses even zero", 150, 0, 100, 500, 0, 0,
         "daily API budget would be exceeded: 150 + 0 > 100 sats"},
        {"top-up above lowered budget refuses zero", 0, 600, 100, 500, 1, 0,
         "daily Qel-402 top-up budget would be exceeded: 600 + 0 > 500 sats"},
        {"zero budget admits zero", 0, 0, 0, 0, 0, 0, nullptr},
        {"zero budget refuses one", 0, 0, 0, 0, 1, 0, "daily API budget would be exceeded: 0 + 1 > 0 sats"},
        {"negative stored counter", -10, 0, 100, 500, 110, 0, nullptr},
        // A sum beyond 64 bits must not wrap round into an acceptable total.
        {"huge stored API sats", kMax, 0, kMax, 500, 1, 0,
         "daily API budget would be exceeded: 9223372036854775807 + 1 > 9223372036854775807 sats"},
        {"huge request", 1, 0, kMax, kMax, kMax, 0,
         "daily API budget would be exceeded: 1 + 9223372036854775807 > 9223372036854775807 sats"},
        {"huge stored top-up", 0, kMax, 100, kMax, 0, 5,
         "daily Qel-402 top-up budget would be exceeded: 9223372036854775807 + 5 > 9223372036854775807 sats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.DailyBudgetSats = c.apiBudget;
        cfg.Qel402DailyTopupBudgetSats = c.topupBudget;
        const std::string before = today(c.api, 4, c.topup);
        store(before);
        auto r = reserveUsage(cfg, c.askApi, c.askTopup, day);
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
            EXPECT_EQ(stored(), before);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->apiSats, c.askApi);
            EXPECT_EQ(r->topupReserved, c.askTopup);
            EXPECT_EQ(stored(), today(c.api + c.askApi, 4, c.topup + c.askTopup));
        }
    }
}

TEST_F(Reservation, NegativeAmountsTouchNothingOnDisk) {
    for (auto [api, topup] : {std::pair<int64_t, int64_t>{-1, 0}, {0, -1}, {-5, -5}}) {
        cfg.StateDir = dir / "missing/state";
        auto r = reserveUsage(cfg, api, topup, day);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid negative budget reservation");
        EXPECT_FALSE(scratch::exists(dir / "missing"));

        cfg.StateDir = dir / "open";
        ::mkdir(cfg.StateDir.c_str(), 0755);
        ::chmod(cfg.StateDir.c_str(), 0755);
        auto r2 = reserveUsage(cfg, api, topup, day);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().message(), "invalid negative budget reservation");
        EXPECT_TRUE(scratch::list(cfg.StateDir).empty());
    }
}

TEST_F(Reservation, RolloverOnlyReachesTheFileWithABooking) {
    const std::string old = file("2026-12-14", 100, 9, 500);
    store(old);
    cfg.DailyBudgetSats = 0;
    ASSERT_FALSE(reserveUsage(cfg, 1, 0, day));
    EXPECT_EQ(stored(), old);

    cfg.DailyBudgetSats = 100;
    ASSERT_TRUE(reserveUsage(cfg, 30, 20, day));
    EXPECT_EQ(stored(), today(30, 0, 20));
}

TEST_F(Reservation, SettlementByOutcome) {
    const struct {
        const char* name;
        int64_t api, topup;  // booked
        bool success;
        int64_t paid;
        std::string after;  // from stored {40, 2, 150} after the booking
    } cases[] = {
        {"success gives back the unspent top-up", 10, 100, true, 30, today(50, 3, 180)},
        {"success with the whole top-up spent", 10, 100, true, 100, today(50, 3, 250)},
        {"bearer success", 25, 0, true, 0, today(65, 3, 150)},
        {"failure releases both", 10, 100, false, 0, today(40, 2, 150)},
        {"failure of a qel402 call with paid top-up", 10, 100, false, 40, today(40, 2, 150)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(today(40, 2, 150));
        auto r = reserveUsage(cfg, c.api, c.topup, day);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(r->finalize(c.success, c.paid, day));
        EXPECT_EQ(stored(), c.after);
    }
}

TEST_F(Reservation, PaidTopupOutsideTheBookingIsRefusedAndKeepsTheBooking) {
    const struct {
        int64_t reserved, paid;
    } cases[] = {{100, 101}, {0, 1}, {100, -1}, {0, kMax}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paid);
        store(today(0, 0, 0));
        auto r = reserveUsage(cfg, 7, c.reserved, day);
        ASSERT_TRUE(r);
        const std::string booked = stored();
        for (bool success : {true, false}) {
            auto f = r->finalize(success, c.paid, day);
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().message(), "Qel-402 client exceeded its reserved top-up budget");
            EXPECT_EQ(stored(), booked);
        }
    }
}

TEST_F(Reservation, SettlementAfterTheDayChangedEndsAtZeroNotBelow) {
    const platform::Clock next = clockAt(kNextDay);
    // Failure: the booked amounts exceed what the new day holds.
    store(today(0, 0, 0));
    auto fail = reserveUsage(cfg, 30, 200, day);
    ASSERT_TRUE(fail);
    ASSERT_TRUE(reserveUsage(cfg, 5, 5, next));  // the new day starts with {5, 0, 5}
    ASSERT_TRUE(fail->finalize(false, 0, next));
    EXPECT_EQ(stored(), file("2026-12-16", 0, 0, 0));

    // Success: giving back the unspent top-up must not drive the counter negative.
    store(today(0, 0, 0));
    auto ok = reserveUsage(cfg, 30, 200, day);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(reserveUsage(cfg, 5, 5, next));
    ASSERT_TRUE(ok->finalize(true, 20, next));
    EXPECT_EQ(stored(), file("2026-12-16", 5, 1, 0));

    // Stored counters below zero end at zero on either settlement.
    for (bool success : {true, false}) {
        store(file("2026-12-16", -50, 0, -8));
        auto r = reserveUsage(cfg, 0, 0, next);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->finalize(success, 0, next));
        EXPECT_EQ(stored(), file("2026-12-16", 0, success ? 1 : 0, 0));
    }
}

TEST_F(Reservation, AbandonedBookingStaysCountedAndDoubleSettlementAppliesTwice) {
    store(today(0, 0, 0));
    {
        auto dropped = reserveUsage(cfg, 20, 50, day);
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(stored(), today(20, 0, 50));

    auto r = reserveUsage(cfg, 10, 0, day);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->finalize(true, 0, day));
    ASSERT_TRUE(r->finalize(true, 0, day));
    EXPECT_EQ(stored(), today(30, 2, 50));
}

TEST_F(Reservation, LedgerErrorsPassThroughUnchanged) {
    store("{\"api_sats\": \"75\"}");
    auto r = reserveUsage(cfg, 1, 0, day);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("parse usage state: ", 0), 0u);

    store(today(0, 0, 0));
    auto booked = reserveUsage(cfg, 1, 0, day);
    ASSERT_TRUE(booked);
    ASSERT_EQ(::chmod(cfg.StateDir.c_str(), 0711), 0);
    auto f = booked->finalize(false, 0, day);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "state directory " + cfg.StateDir + " is too permissive; require mode 0700");
}

}  // namespace
