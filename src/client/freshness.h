// freshness.h
// How long a response the client keeps may stand in for the service's answer
// without asking again, as HTTP caching (RFC 9111) defines it for a private
// cache: the freshness lifetime is Cache-Control's max-age, else Expires minus
// Date; the age counts Age, the distance from Date to the response's arrival
// and the time the exchange took. Without either there is no freshness: the
// response is asked about again at every use, never given a lifetime of the
// client's own guessing (a kept price must never outlive what the service
// allows).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "client/transport.h"

namespace client {

using WallClock = std::chrono::system_clock;

// An HTTP date: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") or the obsolete
// RFC 850 and asctime forms; nothing for any other text.
std::optional<WallClock::time_point> parseHTTPDate(std::string_view text);
// `t` as IMF-fixdate, to the second.
std::string formatHTTPDate(WallClock::time_point t);

struct Freshness {
    // False with no-store: the response must not be kept.
    bool store = true;
    // True with no-cache, and without a freshness lifetime: every use asks the
    // service again (conditionally, where the response had a validator).
    bool revalidate = true;
    // How long the response stays fresh from its arrival: its lifetime less its
    // age then; zero or less is stale already. Meaningful only without
    // `revalidate`.
    WallClock::duration remaining{0};
};

// The freshness of a response with `headers`, whose request went out at
// `requestTime` and whose answer arrived at `responseTime`. A max-age or
// Expires that cannot be read, or is given twice, makes the response stale on
// arrival; an Age that cannot be read counts for nothing; s-maxage, meant for
// shared caches, is ignored; a lifetime beyond 2^31 seconds counts as 2^31.
Freshness freshnessOf(const Headers& headers, WallClock::time_point requestTime, WallClock::time_point responseTime);

// Whether two entity tags name the same representation, weakly: a leading W/
// on either is ignored, as If-None-Match compares.
bool sameEntityTag(std::string_view a, std::string_view b);

}  // namespace client
