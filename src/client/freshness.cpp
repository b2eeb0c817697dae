/*
 * Works out from response headers how long an answer may be reused, and also reads and writes HTTP
 * dates and compares entity tags. freshnessOf collects the directives through cacheControl, takes
 * a lifetime from max-age or else Expires, and subtracts an age built from Date, Age and the
 * caller's two clock readings. Malformed headers raise no error: a bad lifetime counts as expired,
 * a bad Date or Age as absent. The functions share only constant tables, and the clock is read
 * only to place a two-digit year.
 */
#include "client/freshness.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/text.h"

namespace client {

namespace {

using std::chrono::seconds;

// About 68 years. Even counted in nanoseconds it is roughly 2.1e18, which still fits int64.
constexpr int64_t kMaxDeltaSeconds = int64_t{1} << 31;

// The order carries meaning: a month's index is its number less one, and the days below start at
// Sunday to match weekday::c_encoding. Entries must stay string literals, since formatHTTPDate
// prints them with %s and needs the terminating zero.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool isDigits(std::string_view s) {
    // The empty test is needed because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// delta-seconds: digits only; a value past 2^31 counts as 2^31.
std::optional<int64_t> deltaSeconds(std::string_view s) {
    if (!isDigits(s)) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        // Tested after each digit, so v is at most 2^31 before the next step and cannot overflow
        // however long the text is.
        if (v > kMaxDeltaSeconds) return kMaxDeltaSeconds;
    }
    return v;
}

std::optional<int> number(std::string_view s, size_t digits) {
    // The width must match exactly: "6" is no two-digit number. Callers ask for at most four
    // digits, which int holds.
    if (s.size() != digits || !isDigits(s)) return std::nullopt;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::optional<unsigned> month(std::string_view s) {
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (s == kMonths[i]) return static_cast<unsigned>(i + 1);
    return std::nullopt;
}

// "HH:MM:SS" as seconds into the day.
std::optional<int> timeOfDay(std::string_view s) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
    auto h = number(s.substr(0, 2), 2), m = number(s.substr(3, 2), 2), sec = number(s.substr(6, 2), 2);
    // Second 60 is let through for leap seconds: 23:59:60 gives 86400, which dateOf carries into
    // midnight of the next day.
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return *h * 3600 + *m * 60 + *sec;
}

std::optional<WallClock::time_point> dateOf(int year, unsigned mon, int day, int secs) {
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{mon},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses days the month lacks, such as 31 Feb or day 0, before the conversion to sys_days.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd) + seconds(secs);
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        // Empty only after trailing spaces. Runs of spaces give no empty words, and the views
        // point into s, which must outlive them.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// The directives of every Cache-Control line, names in lower case, values
// without their quotes.
struct Directive {
    std::string name;
    std::string value;
    bool hasValue = false;
};

std::vector<Directive> cacheControl(const Headers& headers) {
    std::vector<Directive> out;
    for (const auto& [name, value] : headers) {
        if (platform::lowerASCII(name) != "cache-control") continue;
        size_t i = 0;
        const std::string_view v = value;
        // The bound includes v.size(), so a line ending in a comma gets one more pass, whose empty
        // member is skipped. The increment after the inner loop steps over the comma or past the
        // end, which ends the loop.
        while (i <= v.size()) {
            // One list member, up to a comma outside a quoted string.
            std::string member;
            bool quoted = false;
            for (; i < v.size(); ++i) {
                const char c = v[i];
                // An escaped character is copied with its backslash, so an escaped quote does not
                // close the string; the escape is removed further down. In private="a,b",
                // max-age=5 the quoted comma does not split, leaving two members.
                if (quoted && c == '\\' && i + 1 < v.size()) {
                    member += c;
                    member += v[++i];
                    continue;
                }
                if (c == '"') quoted = !quoted;
                if (c == ',' && !quoted) break;
                member += c;
            }
            ++i;
            std::string_view m = platform::trimBlanks(member);
            if (m.empty()) continue;
            Directive d;
            const size_t eq = m.find('=');
            // Without "=" eq is npos and substr takes the whole member as the name.
            d.name = platform::lowerASCII(platform::trimBlanks(m.substr(0, eq)));
            if (eq != std::string_view::npos) {
                d.hasValue = true;
                std::string_view raw = platform::trimBlanks(m.substr(eq + 1));
                // The length test keeps a lone quote from counting as both the opening and the
                // closing one.
                if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
                    raw = raw.substr(1, raw.size() - 2);
                    for (size_t k = 0; k < raw.size(); ++k) {
                        if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
                        d.value += raw[k];
                    }
                } else {
                    d.value = std::string(raw);
                }
            }
            out.push_back(std::move(d));
        }
    }
    return out;
}

// Only the header's own name is lowered, so `name` must be given in lower case. The pointers refer
// into `headers`, in its order.
std::vector<const std::string*> allValues(const Headers& headers, std::string_view name) {
    std::vector<const std::string*> out;
    for (const auto& [n, v] : headers)
        if (platform::lowerASCII(n) == name) out.push_back(&v);
    return out;
}

}  // namespace

// The number of words picks the form: six, four or five. Month names and "GMT" are matched with
// exact case.
std::optional<WallClock::time_point> parseHTTPDate(std::string_view text) {
    const std::string_view s = platform::trimBlanks(text);
    const std::vector<std::string_view> w = words(s);
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") {
        // The weekday must be a known name but is not compared with the date.
        if (std::find(kDays.begin(), kDays.end(), w[0].substr(0, 3)) == kDays.end()) return std::nullopt;
        auto day = number(w[1], 2);
        auto mon = month(w[2]);
        auto year = number(w[3], 4);
        auto secs = timeOfDay(w[4]);
        if (!day || !mon || !year || !secs) return std::nullopt;
        return dateOf(*year, *mon, *day, *secs);
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (a two-digit year past 50 years
    // ahead is taken as the century before)
    if (w.size() == 4 && w[0].size() > 4 && w[0].back() == ',' && w[3] == "GMT" && w[1].size() == 9 &&
        w[1][2] == '-' && w[1][6] == '-') {
        auto day = number(w[1].substr(0, 2), 2);
        auto mon = month(w[1].substr(3, 3));
        auto yy = number(w[1].substr(7, 2), 2);
        auto secs = timeOfDay(w[2]);
        if (!day || !mon || !yy || !secs) return std::nullopt;
        const int thisYear = static_cast<int>(
            std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(WallClock::now())}.year());
        int year = (thisYear / 100) * 100 + *yy;
        // In 2025, "94" first becomes 2094, which is past 2075 and so turns into 1994, while "30"
        // stays 2030.
        if (year > thisYear + 50) year -= 100;
        return dateOf(year, *mon, *day, *secs);
    }
    // asctime: Sun Nov  6 08:49:37 1994
    if (w.size() == 5 && std::find(kDays.begin(), kDays.end(), w[0]) != kDays.end()) {
        auto mon = month(w[1]);
        // asctime pads a one-digit day with a space, which words() has dropped, so one digit is
        // accepted here.
        auto day = w[2].size() == 1 ? number(w[2], 1) : number(w[2], 2);
        auto secs = timeOfDay(w[3]);
        auto year = number(w[4], 4);
        if (!mon || !day || !secs || !year) return std::nullopt;
        return dateOf(*year, *mon, *day, *secs);
    }
    return std::nullopt;
}

std::string formatHTTPDate(WallClock::time_point t) {
    // floor rounds towards the past, so the time of day is not negative even before 1970.
    // Fractions of a second are dropped.
    const auto days = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{std::chrono::floor<seconds>(t - days)};
    const std::chrono::weekday wd{days};
    // A date with a four-digit year takes 29 characters and the terminating zero.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

Freshness freshnessOf(const Headers& headers, WallClock::time_point requestTime, WallClock::time_point responseTime) {
    Freshness f;
    std::optional<int64_t> maxAge;
    int maxAges = 0;
    bool badMaxAge = false;
    bool noCache = false;
    for (const Directive& d : cacheControl(headers)) {
        if (d.name == "no-store") f.store = false;
        else if (d.name == "no-cache") noCache = true;
        else if (d.name == "max-age") {
            ++maxAges;
            maxAge = d.hasValue ? deltaSeconds(d.value) : std::nullopt;
            // Remembered so that an empty maxAge is not read below, even when another max-age was
            // good.
            if (!maxAge) badMaxAge = true;
        }
    }
    const std::optional<WallClock::time_point> date = [&]() -> std::optional<WallClock::time_point> {
        auto v = allValues(headers, "date");
        if (v.empty()) return std::nullopt;
        return parseHTTPDate(*v.front());
    }();
    // With no readable Date the answer counts as made on arrival, which makes apparentAge zero.
    const WallClock::time_point dateValue = date.value_or(responseTime);

    using Duration = WallClock::duration;
    // Empty means the headers name no lifetime; zero means already expired. The two lead to
    // different results at the end.
    std::optional<Duration> lifetime;
    if (maxAges > 0) {
        // Any max-age, even a bad or repeated one, rules out Expires.
        lifetime = (maxAges > 1 || badMaxAge) ? Duration(0) : Duration(seconds(*maxAge));
    } else if (auto expires = allValues(headers, "expires"); !expires.empty()) {
        // Repeated or unreadable values, such as "0", count as expired already.
        auto at = expires.size() == 1 ? parseHTTPDate(*expires.front()) : std::nullopt;
        lifetime = at ? std::max(Duration(0), *at - dateValue) : Duration(0);
    }

    int64_t ageValue = 0;
    if (auto ages = allValues(headers, "age"); !ages.empty()) {
        std::string_view first = *ages.front();
        // Only the first list member counts: "60, 120" gives 60.
        first = platform::trimBlanks(first.substr(0, first.find(',')));
        ageValue = deltaSeconds(first).value_or(0);
    }
    const Duration apparentAge = std::max(Duration(0), responseTime - dateValue);
    const Duration responseDelay = std::max(Duration(0), responseTime - requestTime);
    // With a Date 10 s before arrival, Age 30 and a 2 s exchange, the age is max(10, 30 + 2) = 32,
    // so max-age=60 leaves 28 s. Clamping both differences at zero keeps a clock that runs behind
    // the server's from making the answer younger.
    const Duration correctedInitialAge = std::max(apparentAge, Duration(seconds(ageValue)) + responseDelay);

    f.revalidate = noCache || !lifetime;
    // May be zero or negative for a stale answer; DocumentCache adds it to the arrival time, which
    // then gives a moment already past.
    if (lifetime) f.remaining = *lifetime - correctedInitialAge;
    return f;
}

// Weak comparison: W/"a" matches "a". The quotes stay part of the tag, and the prefix counts only
// with a capital W.
bool sameEntityTag(std::string_view a, std::string_view b) {
    a = platform::trimBlanks(a);
    b = platform::trimBlanks(b);
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

}  // namespace client
