#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>

#include "client/config.h"

namespace {

using namespace std::chrono_literals;
using platform::Deadline;
using Clock = Deadline::Clock;

// A deadline made at `now` from a time-out, looked at from `later`.
struct DeadlineCase {
    std::string name;
    Deadline deadline;
    Clock::time_point later;
    bool never;
    bool passed;
    Clock::duration remaining;
    int waitMs;
};

TEST(Deadline, SaturatesInsteadOfOverflowing) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point epoch{};
    const auto far = Clock::duration::max();
    const auto largest = std::chrono::seconds(client::kMaxTimeoutSeconds);
    const DeadlineCase cases[] = {
        {"zero", Deadline::after(0s, now), now, false, true, 0ns, 0},
        {"negative", Deadline::after(-5s, now), now, false, true, 0ns, 0},
        {"most negative", Deadline::after(std::chrono::seconds::min(), now), now, false, true, 0ns, 0},
        {"one nanosecond: a wait of a whole millisecond", Deadline::after(1ns, now), now, false, false, 1ns, 1},
        {"1.5 ms rounded up", Deadline::after(1500us, now), now, false, false, 1500us, 2},
        {"two minutes", Deadline::after(120s, now), now, false, false, 120s, 120'000},
        {"after it passed", Deadline::after(1s, now), now + 2s, false, true, 0ns, 0},
        {"the moment it passes", Deadline::after(1s, now), now + 1s, false, true, 0ns, 0},
        {"one tick before", Deadline::after(1s, now), now + 1s - 1ns, false, false, 1ns, 1},
        {"30 days: the wait held at INT_MAX ms", Deadline::after(std::chrono::days(30), now), now, false, false,
         std::chrono::days(30), INT_MAX},
        {"the largest setting", Deadline::after(largest, now), now, true, false, Clock::time_point::max() - now,
         INT_MAX},
        {"the largest setting as ms", Deadline::after(std::chrono::milliseconds(largest), now), now, true, false,
         Clock::time_point::max() - now, INT_MAX},
        {"the largest setting at the clock's epoch fits", Deadline::after(largest, epoch), epoch, false, false,
         largest, INT_MAX},
        {"a second past the clock's range", Deadline::after(largest + 1s, epoch), epoch, true, false, far, INT_MAX},
        {"every nanosecond", Deadline::after(std::chrono::nanoseconds::max(), now), now, true, false,
         Clock::time_point::max() - now, INT_MAX},
        {"more hours than nanoseconds hold", Deadline::after(std::chrono::hours::max(), now), now, true, false,
         Clock::time_point::max() - now, INT_MAX},
        {"never", Deadline::never(), now, true, false, Clock::time_point::max() - now, INT_MAX},
        {"looked at from the far past", Deadline::never(), Clock::time_point::min(), true, false, far, INT_MAX},
        {"made in the far past", Deadline::after(10s, Clock::time_point::min()), now, false, true, 0ns, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.deadline.isNever(), c.never);
        EXPECT_EQ(c.deadline.passed(c.later), c.passed);
        EXPECT_EQ(c.deadline.remaining(c.later), c.remaining);
        EXPECT_GE(c.deadline.remaining(c.later), Clock::duration::zero());
        EXPECT_EQ(c.deadline.waitMs(c.later), c.waitMs);
    }
    EXPECT_EQ(Deadline::after(-1s, now).at(), now);
    EXPECT_EQ(Deadline::after(largest, epoch).at(), epoch + largest);
    EXPECT_EQ(Deadline::after(largest, now).at(), Clock::time_point::max());
}

TEST(Deadline, MadeFromTheClockByDefault) {
    const Clock::time_point before = Clock::now();
    const Deadline d = Deadline::after(60s);
    EXPECT_GE(d.at(), before + 60s);
    EXPECT_LE(d.at(), Clock::now() + 60s);
    EXPECT_FALSE(d.passed());
    EXPECT_TRUE(Deadline::after(0s).passed());
    EXPECT_FALSE(Deadline::after(std::chrono::seconds(client::kMaxTimeoutSeconds)).passed());
}

TEST(SaturatingAdd, HoldsAtTheEnds) {
    using ns = std::chrono::nanoseconds;
    EXPECT_EQ(platform::saturatingAdd(ns::max(), 60s), ns::max());
    EXPECT_EQ(platform::saturatingAdd(std::chrono::seconds(client::kMaxTimeoutSeconds), 1s), ns::max());
    EXPECT_EQ(platform::saturatingAdd(ns::min(), -1s), ns::min());
    EXPECT_EQ(platform::saturatingAdd(120s, 60s), 180s);
}

}  // namespace
