#include "state/file_ledger.h"

#include "json/json.h"
#include "os/fs.h"
#include "state/private_files.h"
#include "state/signing_key.h"

namespace state {

using platform::Result;

namespace {

constexpr mode_t kLockFileMode = 0600;
constexpr uint32_t kUsageFileMode = 0600;
constexpr uint32_t kPauseFileMode = 0600;
constexpr std::string_view kPauseFile = "paused.json";
constexpr std::string_view kSigningKeyFile = "signing.key";

int64_t& toolCounter(UsageState& s, const std::string& tool, int64_t& none) {
    if (tool.empty()) return none;
    return s.ToolSats[tool];
}

std::string encodePauseFile(const Pause& p) {
    json::Writer w(json::WriteOptions{.indent = true, .escapeHTML = false});
    w.beginObject();
    w.key("since");
    w.string(p.since);
    w.key("reason");
    w.string(p.reason);
    w.endObject();
    std::string out = w.take();
    out += '\n';
    return out;
}

}  // namespace

std::string encodeUsageFile(const UsageState& s) {
    json::Writer w(json::WriteOptions{.indent = true, .escapeHTML = false});
    w.beginObject();
    s.writeFields(w);
    for (const auto& [key, counters] : {std::pair<std::string_view, const std::map<std::string, int64_t, std::less<>>*>{
                                            "tool_sats", &s.ToolSats},
                                        {"client_sats", &s.ClientSats}}) {
        if (counters->empty()) continue;
        w.key(key);
        w.beginObject();
        for (const auto& [name, sats] : *counters) {
            w.key(name);
            w.integer(sats);
        }
        w.endObject();
    }
    w.endObject();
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
        for (auto [key, counters] : {std::pair<std::string_view, std::map<std::string, int64_t, std::less<>>*>{
                                         "tool_sats", &s.ToolSats},
                                     {"client_sats", &s.ClientSats}}) {
            const json::Value* f = obj.findField(key);
            if (f == nullptr || f->isNull()) continue;
            if (!f->isObject()) return platform::fail(std::string(key) + " is not a JSON object");
            counters->clear();
            for (const json::Member& m : f->asObject()) {
                int64_t sats = 0;
                if (auto ok = json::readInt64(m.value, key, sats); !ok) return ok;
                (*counters)[m.key] = sats;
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

namespace {

// The record usage.json holds, as it is (a missing date counts as `today`);
// nothing when there is no file.
Result<std::optional<UsageState>> loadStoredUsage(const std::string& path, const std::string& today) {
    auto content = platform::readRegularFile(path, "usage ledger");
    if (!content) {
        if (platform::isNotExist(content.error())) return std::nullopt;
        return platform::fail(content.error());
    }
    UsageState s{today, 0, 0, 0};
    if (auto ok = decodeUsageFile(*content, s); !ok) return platform::fail(ok.error());
    return s;
}

}  // namespace

Result<UsageState> loadUsageFile(const std::string& path, const platform::Clock& clock) {
    const std::string today = platform::utcDate(clock());
    auto stored = loadStoredUsage(path, today);
    if (!stored) return platform::fail(stored.error());
    // Any other date, earlier, later or malformed, starts the day afresh.
    if (!*stored || (*stored)->DateUTC != today) return UsageState{today, 0, 0, 0};
    return std::move(**stored);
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

Result<std::optional<Pause>> readPauseFile(const std::string& stateDir) {
    auto content = platform::readRegularFile(platform::joinPath(stateDir, kPauseFile), "pause switch");
    if (!content) {
        if (platform::isNotExist(content.error())) return std::nullopt;
        return platform::fail(content.error());
    }
    auto decoded = [&]() -> Result<Pause> {
        auto v = json::parse(*content);
        if (!v) return platform::fail(v.error());
        if (!v->isObject()) return platform::fail("pause state is not a JSON object");
        Pause p;
        for (auto [key, out] : {std::pair<std::string_view, std::string*>{"since", &p.since}, {"reason", &p.reason}}) {
            if (const json::Value* f = v->asObject().findField(key)) {
                if (auto ok = json::readString(*f, key, *out); !ok) return platform::fail(ok.error());
            }
        }
        return p;
    }();
    if (!decoded) return platform::failWrap("parse pause state", decoded.error());
    return *decoded;
}

Result<UsageState> FileLedger::readToday() { return readUsage(stateDir_, clock_); }

Result<Booking> FileLedger::book(const BookingRequest& request) {
    Booking booking{"", request.apiSats, request.topupSats, request.tool, request.call, request.client};
    auto booked = withUsageLock(stateDir_, [&](const std::string& path) -> Result<void> {
        // No other ledger writer runs now: whatever temporary file nobody holds
        // was left by a killed process.
        removeOrphanedFiles(stateDir_);
        auto paused = readPauseFile(stateDir_);
        if (!paused) return platform::fail(paused.error());
        // One reading of the clock: the record's time falls on the day it is booked on.
        const auto now = clock_();
        auto s = loadUsageFile(path, [now] { return now; });
        if (!s) return platform::fail(s.error());
        booking.dateUTC = s->DateUTC;
        std::string journal;
        if (booking.call) {
            booking.call->time = rfc3339(now);
            journal = platform::joinPath(stateDir_, journalFileName(booking.call->time));
        }
        int64_t none = 0;
        int64_t& toolSats = toolCounter(*s, request.tool, none);
        if (auto ok = applyBooking(*s, toolSats, budgets_, request, *paused); !ok) {
            const auto* refusal = ok.error().find<BookingRefusal>();
            if (booking.call && refusal != nullptr) {
                booking.call->outcome = refusal->outcome;
                if (auto logged = appendJournal(journal, encodeCallLine(*booking.call)); !logged) return logged;
            }
            return ok;
        }
        // Journaled first: a process killed before the counters are written has
        // booked nothing and sent nothing, and its record reads as uncertain.
        if (booking.call) {
            booking.call->outcome = CallOutcome::Uncertain;
            if (auto logged = appendJournal(journal, encodeCallLine(*booking.call)); !logged) return logged;
        }
        auto written = atomicWrite(path, encodeUsageFile(*s), kUsageFileMode);
        // Nothing is sent either way. Counters that were not replaced booked
        // nothing; counters that were replaced but not flushed keep the booking,
        // and the journal keeps counting it as well.
        if (!written && booking.call && written.error().find<ReplacedUnsynced>() == nullptr)
            (void)appendJournal(journal, encodeResultLine(booking.call->id, {.outcome = CallOutcome::GivenBack}));
        return written;
    });
    if (!booked) return platform::fail(booked.error());
    return booking;
}

Result<void> FileLedger::settle(const Booking& booking, const Settlement& settlement) {
    if (settlement.outcome == CallOutcome::Uncertain && !booking.call) return {};
    return withUsageLock(stateDir_, [&](const std::string& path) -> Result<void> {
        removeOrphanedFiles(stateDir_);
        // An uncertain outcome leaves every counter as it stands. Any other
        // settles against the counters of the day the booking was made on, which
        // the file holds until the first write of a later day: after that, the
        // booking's day is gone and so is all it counted, and today's counters,
        // which never held this booking, stay as they are.
        if (settlement.outcome != CallOutcome::Uncertain) {
            const std::string today = platform::utcDate(clock_());
            const std::string& day = booking.dateUTC.empty() ? today : booking.dateUTC;
            auto stored = loadStoredUsage(path, today);
            if (!stored) return platform::fail(stored.error());
            std::optional<UsageState> s = std::move(*stored);
            // Without a file, today starts from zero; the booking's day may be today.
            if (!s) s = UsageState{today, 0, 0, 0};
            if (s->DateUTC == day) {
                int64_t none = 0;
                int64_t& toolSats = booking.tool.empty() || !s->ToolSats.contains(booking.tool)
                                        ? none
                                        : s->ToolSats[booking.tool];
                applySettlement(*s, toolSats, booking, settlement.outcome == CallOutcome::Succeeded,
                                settlement.paidTopupSats);
                if (auto ok = atomicWrite(path, encodeUsageFile(*s), kUsageFileMode); !ok) return ok;
            }
        }
        if (!booking.call) return {};
        return appendJournal(platform::joinPath(stateDir_, journalFileName(booking.call->time)),
                             encodeResultLine(booking.call->id, {.outcome = settlement.outcome,
                                                                 .httpStatus = settlement.httpStatus,
                                                                 .durationMs = settlement.durationMs}));
    });
}

Result<std::optional<Pause>> FileLedger::readPause() { return readPauseFile(stateDir_); }

Result<Pause> FileLedger::pause(const std::string& reason) {
    Pause p{rfc3339(clock_()), reason};
    auto ok = withUsageLock(stateDir_, [&](const std::string&) -> Result<void> {
        return atomicWrite(platform::joinPath(stateDir_, kPauseFile), encodePauseFile(p), kPauseFileMode);
    });
    if (!ok) return platform::fail(ok.error());
    return p;
}

Result<bool> FileLedger::resume() {
    bool wasPaused = false;
    auto ok = withUsageLock(stateDir_, [&](const std::string&) -> Result<void> {
        auto removed = platform::removeFile(platform::joinPath(stateDir_, kPauseFile));
        if (!removed) {
            if (platform::isNotExist(removed.error())) return {};
            return removed;
        }
        wasPaused = true;
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return wasPaused;
}

Result<void> FileLedger::admit(const CallRecord& call) {
    // Read without the lock (the switch is replaced whole); a pause set after
    // this look is still seen by the booking, which reads it under the lock.
    auto paused = readPauseFile(stateDir_);
    if (!paused) return platform::fail(paused.error());
    if (!*paused) return {};
    CallRecord refused = call;
    refused.time = rfc3339(clock_());
    refused.outcome = CallOutcome::RefusedPause;
    auto logged = withUsageLock(stateDir_, [&](const std::string&) -> Result<void> {
        return appendJournal(platform::joinPath(stateDir_, journalFileName(refused.time)), encodeCallLine(refused));
    });
    if (!logged) return logged;
    return std::unexpected(platform::Error::withPayload(pausedMessage(**paused), BookingRefusal{CallOutcome::RefusedPause}));
}

Result<std::vector<CallRecord>> FileLedger::readCalls(const std::string& since, const std::string& until) {
    std::vector<CallRecord> calls;
    auto ok = withUsageLock(stateDir_, [&](const std::string&) -> Result<void> {
        auto read = readJournal(stateDir_, since, until);
        if (!read) return platform::fail(read.error());
        calls = std::move(*read);
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return calls;
}

Result<std::string> FileLedger::signingKey() {
    const std::string path = platform::joinPath(stateDir_, kSigningKeyFile);
    std::string key;
    // Under the usage lock: two processes asking at once agree on one key.
    auto ok = withUsageLock(stateDir_, [&](const std::string&) -> Result<void> {
        auto text = platform::readRegularFile(path, "signing key");
        if (!text) {
            if (!platform::isNotExist(text.error())) return platform::fail(text.error());
            auto fresh = newSigningKeyText();
            if (!fresh) return platform::fail(fresh.error());
            if (auto written = atomicWrite(path, *fresh + "\n", 0600); !written) return written;
            text = *fresh;
        }
        auto parsed = parseSigningKey(*text);
        if (!parsed) return platform::fail("signing key " + path + " is not 32 bytes");
        key = std::move(*parsed);
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return key;
}

}  // namespace state
