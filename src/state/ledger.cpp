#include "state/ledger.h"

#include <limits>

#include "platform/fs.h"
#include "json/json.h"
#include "state/private_files.h"

namespace state {

using platform::Result;

namespace {

constexpr mode_t kLockFileMode = 0600;
constexpr uint32_t kUsageFileMode = 0600;

std::string exceeded(std::string_view what, int64_t stored, int64_t add, int64_t budget) {
    return "daily " + std::string(what) + " budget would be exceeded: " + std::to_string(stored) + " + " +
           std::to_string(add) + " > " + std::to_string(budget) + " sats";
}

// stored + add > budget, exactly: stored counters come from a file and may be
// anything, so the sum must not wrap (a wrapped sum would pass the test).
bool wouldExceed(int64_t stored, int64_t add, int64_t budget, int64_t& total) {
    if (__builtin_add_overflow(stored, add, &total)) return add > 0;  // beyond any budget
    return total > budget;
}

// a - b, ending at zero when the true result lies below zero.
int64_t subtractClamped(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? 0 : std::numeric_limits<int64_t>::max();
    return r < 0 ? 0 : r;
}

}  // namespace

Result<void> applyBooking(UsageState& s, const Budgets& budgets, int64_t apiSats, int64_t topupSats) {
    int64_t apiTotal = 0, topupTotal = 0;
    // The API budget is tested first: when both would be exceeded, it is the one reported.
    if (wouldExceed(s.APISats, apiSats, budgets.apiSats, apiTotal)) {
        return platform::fail(exceeded("API", s.APISats, apiSats, budgets.apiSats));
    }
    if (wouldExceed(s.TopupSats, topupSats, budgets.topupSats, topupTotal)) {
        return platform::fail(exceeded("Qel-402 top-up", s.TopupSats, topupSats, budgets.topupSats));
    }
    s.APISats = apiTotal;
    s.TopupSats = topupTotal;
    return {};
}

void applySettlement(UsageState& s, const Booking& booking, bool success, int64_t paidTopupSats) {
    if (success) {
        if (s.Calls < std::numeric_limits<int64_t>::max()) ++s.Calls;
        // Clamped as well: after a day change today's top-up counter may be
        // smaller than what this booking gives back.
        s.TopupSats = subtractClamped(s.TopupSats, booking.topupSats - paidTopupSats);
        s.APISats = subtractClamped(s.APISats, 0);
    } else {
        s.APISats = subtractClamped(s.APISats, booking.apiSats);
        s.TopupSats = subtractClamped(s.TopupSats, booking.topupSats);
    }
}

void UsageState::writeJSON(json::Writer& w) const {
    w.beginObject();
    w.key("date_utc");
    w.string(DateUTC);
    w.key("api_sats");
    w.integer(APISats);
    w.key("successful_calls");
    w.integer(Calls);
    w.key("qel402_topup_sats");
    w.integer(TopupSats);
    w.endObject();
}

std::string encodeUsageFile(const UsageState& s) {
    json::Writer w(json::WriteOptions{.indent = true, .escapeHTML = false});
    s.writeJSON(w);
    std::string out = w.take();
    out += '\n';
    return out;
}

Result<void> decodeUsageFile(std::string_view content, UsageState& into) {
    auto decoded = [&]() -> Result<void> {
        auto v = json::parse(content);
        if (!v) return platform::fail(v.error());
        if (!v->isObject()) return platform::fail("usage state is not a JSON object");
        const json::Object& obj = v->asObject();
        UsageState s = into;
        if (const json::Value* f = obj.findField("date_utc")) {
            if (auto ok = json::readString(*f, "date_utc", s.DateUTC); !ok) return ok;
        }
        const struct {
            std::string_view key;
            int64_t UsageState::*field;
        } counters[] = {
            {"api_sats", &UsageState::APISats},
            {"successful_calls", &UsageState::Calls},
            {"qel402_topup_sats", &UsageState::TopupSats},
        };
        for (const auto& c : counters) {
            if (const json::Value* f = obj.findField(c.key)) {
                if (auto ok = json::readInt64(*f, c.key, s.*c.field); !ok) return ok;
            }
        }
        into = std::move(s);
        return {};
    }();
    if (!decoded) return platform::failWrap("parse usage state", decoded.error());
    return {};
}

Result<void> withUsageLock(const Config& cfg, const UsageLockFn& fn) {
    if (auto ok = ensurePrivateDir(cfg.StateDir); !ok) return ok;
    auto lock = platform::FileLock::acquire(platform::joinPath(cfg.StateDir, "usage.lock"), kLockFileMode);
    if (!lock) return platform::fail(lock.error());
    // The lock is released and its file closed when `lock` goes out of scope,
    // whatever fn returns.
    return fn(platform::joinPath(cfg.StateDir, "usage.json"));
}

Result<UsageState> loadUsageFile(const std::string& path, const platform::Clock& clock) {
    const std::string today = platform::utcDate(clock());
    UsageState fresh{today, 0, 0, 0};
    auto content = platform::readFile(path);
    if (!content) {
        if (platform::isNotExist(content.error())) return fresh;
        return platform::fail(content.error());
    }
    UsageState s = fresh;
    if (auto ok = decodeUsageFile(*content, s); !ok) return platform::fail(ok.error());
    // Any other date, earlier, later or malformed, starts the day afresh.
    if (s.DateUTC != today) return fresh;
    return s;
}

Result<void> updateUsage(const Config& cfg, const UsageChangeFn& change, const platform::Clock& clock) {
    return withUsageLock(cfg, [&](const std::string& path) -> Result<void> {
        auto s = loadUsageFile(path, clock);
        if (!s) return platform::fail(s.error());
        if (auto ok = change(*s); !ok) return ok;
        return atomicWrite(path, encodeUsageFile(*s), kUsageFileMode);
    });
}

Result<UsageState> readUsage(const Config& cfg, const platform::Clock& clock) {
    UsageState out;
    auto ok = withUsageLock(cfg, [&](const std::string& path) -> Result<void> {
        auto s = loadUsageFile(path, clock);
        if (!s) return platform::fail(s.error());
        out = std::move(*s);
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return out;
}

}  // namespace state
