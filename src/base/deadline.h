// deadline.h
// The one way a time-out becomes a point on a clock. A setting may be as large
// as a 64-bit count of nanoseconds holds, and the steady clock's "now" is far
// from zero, so `now + timeout` would overflow (undefined, and in practice a
// deadline in the past: a wait that ends at once). A Deadline made from a
// time-out saturates at the clock's far future instead, and every quantity read
// from it (time left, a poll() time-out) saturates too: a huge time-out means
// "effectively never", never "at once".
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

namespace platform {

// a + b, held at the largest or smallest duration instead of overflowing.
std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // `timeout` after `now`. Zero or negative: `now`, passed at once. A sum past
    // the clock's range: Clock::time_point::max(), which never passes. Any unit
    // no finer than the clock's tick; a count the clock's duration cannot hold
    // saturates too (the conversion is not left to overflow).
    template <class Rep, class Period>
    static Deadline after(std::chrono::duration<Rep, Period> timeout, Clock::time_point now = Clock::now()) {
        static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep> && sizeof(Rep) <= sizeof(int64_t),
                      "a time-out is a signed whole number of ticks");
        static_assert(std::ratio_divide<Period, Clock::period>::den == 1, "no finer than the clock's tick");
        using Given = std::chrono::duration<int64_t, Period>;
        const Given t(timeout.count());
        if (t <= Given::zero()) return Deadline(now);
        // The largest time-out of this unit the clock's duration holds exactly.
        constexpr Given kLargest = std::chrono::floor<Given>(Clock::duration::max());
        if (t > kLargest) return never();
        return afterTicks(std::chrono::duration_cast<Clock::duration>(t), now);
    }

    // A deadline that never passes.
    static Deadline never() { return Deadline(Clock::time_point::max()); }

    Clock::time_point at() const { return at_; }
    bool isNever() const { return at_ == Clock::time_point::max(); }
    bool passed(Clock::time_point now = Clock::now()) const { return now >= at_; }

    // The time left: zero once passed, never negative; Clock::duration::max() at
    // most.
    Clock::duration remaining(Clock::time_point now = Clock::now()) const;

    // The time left in whole milliseconds, rounded up so that a wait does not
    // wake just before the deadline, and held at INT_MAX (about 24.8 days), the
    // most poll() and libcurl take: a longer wait is several waits. Zero exactly
    // when the deadline has passed.
    int waitMs(Clock::time_point now = Clock::now()) const;

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    static Deadline afterTicks(Clock::duration timeout, Clock::time_point now);

    Clock::time_point at_;
};

}  // namespace platform
