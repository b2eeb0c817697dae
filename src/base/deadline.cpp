#include "base/deadline.h"

#include <climits>

namespace platform {

std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    using ns = std::chrono::nanoseconds;
    int64_t sum = 0;
    if (__builtin_add_overflow(a.count(), b.count(), &sum)) return b.count() > 0 ? ns::max() : ns::min();
    return ns(sum);
}

Deadline Deadline::afterTicks(Clock::duration timeout, Clock::time_point now) {
    if (timeout <= Clock::duration::zero()) return Deadline(now);
    Clock::rep at = 0;
    if (__builtin_add_overflow(now.time_since_epoch().count(), timeout.count(), &at)) return never();
    return Deadline(Clock::time_point(Clock::duration(at)));
}

Deadline::Clock::duration Deadline::remaining(Clock::time_point now) const {
    if (passed(now)) return Clock::duration::zero();
    Clock::rep left = 0;
    if (__builtin_sub_overflow(at_.time_since_epoch().count(), now.time_since_epoch().count(), &left))
        return Clock::duration::max();
    return Clock::duration(left);
}

int Deadline::waitMs(Clock::time_point now) const {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining(now)).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace platform
