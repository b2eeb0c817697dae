// clock.h
// The system clock as a seam, so tests can choose any instant.
#pragma once

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>

namespace platform {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

// The UTC calendar date of `t` as YYYY-MM-DD.
inline std::string utcDate(std::chrono::system_clock::time_point t) {
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{days};
    char buf[16];
    int y = static_cast<int>(ymd.year());
    unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
    return buf;
}

}  // namespace platform
