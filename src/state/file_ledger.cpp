#include "state/file_ledger.h"

#include "json/json.h"
#include "os/fs.h"
#include "state/private_files.h"

namespace state {

using platform::Result;

namespace {

constexpr mode_t kLockFileMode = 0600;
constexpr uint32_t kUsageFileMode = 0600;

}  // namespace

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

Result<void> withUsageLock(const std::string& stateDir, const UsageLockFn& fn) {
    if (auto ok = ensurePrivateDir(stateDir); !ok) return ok;
    auto lock = platform::FileLock::acquire(platform::joinPath(stateDir, "usage.lock"), kLockFileMode);
    if (!lock) return platform::fail(lock.error());
    // The lock is released and its file closed when `lock` goes out of scope,
    // whatever fn returns.
    return fn(platform::joinPath(stateDir, "usage.json"));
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

Result<void> updateUsage(const std::string& stateDir, const UsageChangeFn& change,
                         const platform::Clock& clock) {
    return withUsageLock(stateDir, [&](const std::string& path) -> Result<void> {
        // No other ledger writer runs now: whatever temporary file nobody holds
        // was left by a killed process.
        removeOrphanedFiles(stateDir);
        auto s = loadUsageFile(path, clock);
        if (!s) return platform::fail(s.error());
        if (auto ok = change(*s); !ok) return ok;
        return atomicWrite(path, encodeUsageFile(*s), kUsageFileMode);
    });
}

Result<UsageState> readUsage(const std::string& stateDir, const platform::Clock& clock) {
    UsageState out;
    auto ok = withUsageLock(stateDir, [&](const std::string& path) -> Result<void> {
        auto s = loadUsageFile(path, clock);
        if (!s) return platform::fail(s.error());
        out = std::move(*s);
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return out;
}

FileLedger::FileLedger(std::string stateDir, Budgets budgets, platform::Clock clock)
    : stateDir_(std::move(stateDir)), budgets_(budgets), clock_(std::move(clock)) {}

Result<UsageState> FileLedger::readToday() { return readUsage(stateDir_, clock_); }

Result<Booking> FileLedger::book(int64_t apiSats, int64_t topupSats) {
    Booking booking{"", apiSats, topupSats};
    auto booked = updateUsage(
        stateDir_,
        [&](UsageState& s) -> Result<void> {
            booking.dateUTC = s.DateUTC;
            return applyBooking(s, budgets_, apiSats, topupSats);
        },
        clock_);
    if (!booked) return platform::fail(booked.error());
    return booking;
}

Result<void> FileLedger::settle(const Booking& booking, bool success, int64_t paidTopupSats) {
    return updateUsage(
        stateDir_,
        [&](UsageState& s) -> Result<void> {
            applySettlement(s, booking, success, paidTopupSats);
            return {};
        },
        clock_);
}

}  // namespace state
