// Freshness of a kept response as HTTP caching computes it for a private
// cache, and the HTTP date forms it reads.
#include "client/freshness.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using client::freshnessOf;
using client::Headers;
using client::parseHTTPDate;
using client::WallClock;
using std::chrono::seconds;

// 2024-01-02 03:04:05 UTC, the arrival of every response below.
const WallClock::time_point kArrived = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(3) +
                                       std::chrono::minutes(4) + seconds(5);
constexpr const char* kArrivedDate = "Tue, 02 Jan 2024 03:04:05 GMT";

TEST(Freshness, LifetimeLessAgeFromTheHeaders) {
    struct Case {
        const char* name;
        Headers headers;
        bool store;
        bool revalidate;
        int64_t remaining;  // seconds, when not revalidated
        seconds took = seconds(0);
    };
    const Case cases[] = {
        {"max-age", {{"Cache-Control", "max-age=60"}}, true, false, 60},
        {"max-age among others, any case", {{"cache-control", "public, MAX-AGE=60 , must-revalidate"}}, true, false, 60},
        {"quoted max-age", {{"Cache-Control", "max-age=\"60\""}}, true, false, 60},
        {"Age counts", {{"Cache-Control", "max-age=60"}, {"Age", "25"}}, true, false, 35},
        {"the first Age member", {{"Cache-Control", "max-age=60"}, {"Age", "25, 40"}}, true, false, 35},
        {"an Age that cannot be read counts for nothing", {{"Cache-Control", "max-age=60"}, {"Age", "x"}}, true, false, 60},
        {"the exchange's time counts", {{"Cache-Control", "max-age=60"}, {"Age", "5"}}, true, false, 52, seconds(3)},
        {"Date in the past counts", {{"Cache-Control", "max-age=60"}, {"Date", "Tue, 02 Jan 2024 03:03:45 GMT"}}, true, false, 40},
        {"older than its lifetime", {{"Cache-Control", "max-age=10"}, {"Age", "30"}}, true, false, -20},
        {"max-age over Expires", {{"Cache-Control", "max-age=5"}, {"Expires", "Tue, 02 Jan 2024 04:04:05 GMT"}}, true, false, 5},
        {"Expires minus Date", {{"Date", kArrivedDate}, {"Expires", "Tue, 02 Jan 2024 03:05:05 GMT"}}, true, false, 60},
        {"Expires without Date: from the arrival", {{"Expires", "Tue, 02 Jan 2024 03:05:05 GMT"}}, true, false, 60},
        {"Expires in the past", {{"Date", kArrivedDate}, {"Expires", "Mon, 01 Jan 2024 00:00:00 GMT"}}, true, false, 0},
        {"Expires that cannot be read", {{"Expires", "0"}}, true, false, 0},
        {"max-age that cannot be read", {{"Cache-Control", "max-age=soon"}}, true, false, 0},
        {"max-age given twice", {{"Cache-Control", "max-age=60"}, {"Cache-Control", "max-age=120"}}, true, false, 0},
        {"max-age past 2^31", {{"Cache-Control", "max-age=99999999999999999999"}}, true, false, int64_t{1} << 31},
        {"s-maxage is for shared caches", {{"Cache-Control", "s-maxage=60"}}, true, true, 0},
        {"no-cache", {{"Cache-Control", "max-age=60, no-cache"}}, true, true, 0},
        {"no-cache with fields", {{"Cache-Control", "no-cache=\"Set-Cookie, X\", max-age=60"}}, true, true, 0},
        {"no-store", {{"Cache-Control", "no-store"}, {"Cache-Control", "max-age=60"}}, false, false, 60},
        {"no freshness information: never a guess", {{"ETag", "\"a\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = freshnessOf(c.headers, kArrived - c.took, kArrived);
        EXPECT_EQ(f.store, c.store);
        EXPECT_EQ(f.revalidate, c.revalidate);
        if (!c.revalidate) {
            EXPECT_EQ(std::chrono::duration_cast<seconds>(f.remaining).count(), c.remaining);
        }
    }
}

TEST(Freshness, ReadsTheThreeDateForms) {
    const auto want = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours(8) +
                      std::chrono::minutes(49) + seconds(37);
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                             "  Sun, 06 Nov 1994 08:49:37 GMT "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseHTTPDate(text), std::optional<WallClock::time_point>(want));
    }
    for (const char* text : {"", "0", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseHTTPDate(text), std::nullopt);
    }
    EXPECT_EQ(client::formatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHTTPDate(client::formatHTTPDate(kArrived)), std::optional<WallClock::time_point>(kArrived));
}

TEST(Freshness, EntityTagsCompareWeakly) {
    EXPECT_TRUE(client::sameEntityTag("\"a\"", "W/\"a\""));
    EXPECT_TRUE(client::sameEntityTag(" \"a\" ", "\"a\""));
    EXPECT_FALSE(client::sameEntityTag("\"a\"", "\"b\""));
}

}  // namespace
