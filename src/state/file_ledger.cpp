#include "state/file_ledger.h"

#include <algorithm>
#include <climits>

#include "base/mutex.h"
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

// The successful calls of 0 sats a process settled on each state directory
// that usage.json does not count yet, by the UTC day they were booked on.
// Such a settlement changes no sats: its journal line is written at once, and
// its call is counted with the next write of usage.json by the process (or
// when its last ledger goes), so that a call of 0 sats waits for no flush.
struct UncountedCalls {
    platform::Mutex mu;
    std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> byDir GUARDED_BY(mu);
};

UncountedCalls& uncountedCalls() {
    static UncountedCalls* calls = new UncountedCalls;  // never destroyed: ledgers may outlive statics
    return *calls;
}

// Takes the uncounted calls of `dir`, all days.
std::map<std::string, int64_t, std::less<>> takeUncounted(const std::string& dir) {
    UncountedCalls& u = uncountedCalls();
    platform::MutexLock lock(u.mu);
    auto it = u.byDir.find(dir);
    if (it == u.byDir.end()) return {};
    auto out = std::move(it->second);
    u.byDir.erase(it);
    return out;
}

void addUncounted(const std::string& dir, const std::map<std::string, int64_t, std::less<>>& calls) {
    if (calls.empty()) return;
    UncountedCalls& u = uncountedCalls();
    platform::MutexLock lock(u.mu);
    for (const auto& [day, n] : calls) {
        int64_t& held = u.byDir[dir][day];
        if (__builtin_add_overflow(held, n, &held)) held = INT64_MAX;
    }
}

int64_t uncountedOn(const std::string& dir, std::string_view day) {
    UncountedCalls& u = uncountedCalls();
    platform::MutexLock lock(u.mu);
    auto it = u.byDir.find(dir);
    if (it == u.byDir.end()) return 0;
    auto d = it->second.find(day);
    return d == it->second.end() ? 0 : d->second;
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

Result<UsageState> FileLedger::readToday() {
    auto s = readUsage(stateDir_, clock_);
    if (!s) return s;
    if (__builtin_add_overflow(s->Calls, uncountedOn(stateDir_, s->DateUTC), &s->Calls)) s->Calls = INT64_MAX;
    return s;
}

FileLedger::~FileLedger() {
    // The last chance of this process to count its calls of 0 sats: a failure
    // leaves them in the journal only.
    CallCounts held = takeUncounted(stateDir_);
    if (held.empty()) return;
    (void)withUsageLock(stateDir_, [&](const std::string& path) -> Result<void> {
        removeOrphanedFiles(stateDir_);
        const std::string today = platform::utcDate(clock_());
        auto s = loadStoredUsage(path, today);
        if (!s) return platform::fail(s.error());
        // The day the file holds, or today's, which any write today starts afresh.
        UsageState cur = *s ? **s : UsageState{today, 0, 0, 0};
        auto it = held.find(cur.DateUTC);
        if (it == held.end() && cur.DateUTC != today && (it = held.find(today)) != held.end())
            cur = UsageState{today, 0, 0, 0};
        if (it == held.end()) return {};
        if (__builtin_add_overflow(cur.Calls, it->second, &cur.Calls)) cur.Calls = INT64_MAX;
        return atomicWrite(path, encodeUsageFile(cur), kUsageFileMode);
    });
}

// One booking of a batch, decided on `cur` (what usage.json holds as the steps
// before it left it; none: no file) at `now`: rolled over to today, refused or
// booked by applyBooking. Its journal line goes to `lines` either way; refused,
// `cur` is unchanged and the refusal is returned.
Result<void> FileLedger::decideBooking(std::optional<UsageState>& cur, std::chrono::system_clock::time_point now,
                                       const std::optional<Pause>& paused, const BookingRequest& request,
                                       const Policy& policy, Booking& booking, JournalLines& lines) {
    booking = Booking{"", request.apiSats, request.topupSats, request.tool, request.call, request.client};
    // One reading of the clock: the record's time falls on the day it is booked on.
    const std::string today = platform::utcDate(now);
    // Any other date, earlier, later or malformed, starts the day afresh.
    UsageState s = cur && cur->DateUTC == today ? *cur : UsageState{today, 0, 0, 0};
    booking.dateUTC = s.DateUTC;
    std::string journal;
    if (booking.call) {
        booking.call->time = rfc3339(now);
        journal = platform::joinPath(stateDir_, journalFileName(booking.call->time));
    }
    // What a policy that does not hold allows is no booking: fails, not refused.
    auto limits = bookingLimits(budgets_, request, policy);
    if (!limits) return platform::fail(limits.error());
    int64_t none = 0;
    int64_t& toolSats = toolCounter(s, request.tool, none);
    if (auto ok = applyBooking(s, toolSats, *limits, request, paused); !ok) {
        const auto* refusal = ok.error().find<BookingRefusal>();
        if (booking.call && refusal != nullptr) {
            booking.call->outcome = refusal->outcome;
            lines[journal] += encodeCallLine(*booking.call);
        }
        return ok;
    }
    // Journaled before the counters are written: a process killed in between
    // has booked nothing and sent nothing, and its record reads as uncertain.
    if (booking.call) {
        booking.call->outcome = CallOutcome::Uncertain;
        lines[journal] += encodeCallLine(*booking.call);
    }
    cur = std::move(s);
    return {};
}

// One settlement of a batch, decided on `cur` as decideBooking's. An uncertain
// outcome leaves every counter as it stands. Any other settles against the
// counters of the day the booking was made on, which the file holds until the
// first write of a later day: after that, the booking's day is gone and so is
// all it counted, and today's counters, which never held this booking, stay as
// they are. Returns whether it changed `cur`; its journal line goes to `lines`.
bool FileLedger::decideSettlement(std::optional<UsageState>& cur, const std::string& today, const Booking& booking,
                                  const Settlement& settlement, JournalLines& lines, CallCounts& uncounted) {
    bool changed = false;
    // Whether settling leaves every counter as it stands but the count of
    // calls: a booking of no sats, unless the stored counters are out of range
    // (below zero), which any settlement writes back clamped.
    auto onlyCounts = [&] {
        if (booking.apiSats != 0 || booking.topupSats != 0) return false;
        UsageState s = cur ? *cur : UsageState{today, 0, 0, 0};
        UsageState settled = s;
        int64_t none = 0;
        int64_t& toolSats = booking.tool.empty() || !settled.ToolSats.contains(booking.tool)
                                ? none
                                : settled.ToolSats[booking.tool];
        applySettlement(settled, toolSats, booking, settlement.outcome == CallOutcome::Succeeded,
                        settlement.paidTopupSats);
        settled.Calls = s.Calls;
        return settled == s;
    };
    if (onlyCounts()) {
        // Nothing to keep or give back: a success is counted later.
        if (settlement.outcome == CallOutcome::Succeeded) {
            int64_t& n = uncounted[booking.dateUTC.empty() ? today : booking.dateUTC];
            if (__builtin_add_overflow(n, 1, &n)) n = INT64_MAX;
        }
    } else if (settlement.outcome != CallOutcome::Uncertain) {
        const std::string& day = booking.dateUTC.empty() ? today : booking.dateUTC;
        // Without a file, today starts from zero; the booking's day may be today.
        UsageState s = cur ? *cur : UsageState{today, 0, 0, 0};
        if (s.DateUTC == day) {
            int64_t none = 0;
            int64_t& toolSats =
                booking.tool.empty() || !s.ToolSats.contains(booking.tool) ? none : s.ToolSats[booking.tool];
            applySettlement(s, toolSats, booking, settlement.outcome == CallOutcome::Succeeded,
                            settlement.paidTopupSats);
            cur = std::move(s);
            changed = true;
        }
    }
    if (booking.call) {
        lines[platform::joinPath(stateDir_, journalFileName(booking.call->time))] +=
            encodeResultLine(booking.call->id, {.outcome = settlement.outcome,
                                                .httpStatus = settlement.httpStatus,
                                                .durationMs = settlement.durationMs});
    }
    return changed;
}

void FileLedger::writeBatch(std::span<LedgerStep> steps) {
    // An uncertain settlement of a call that was not journaled has nothing to do.
    auto idle = [](const LedgerStep& st) {
        return st.request == nullptr && st.settlement->outcome == CallOutcome::Uncertain && !st.booking->call;
    };
    bool anyBooking = false, anyCounters = false, anyWork = false;
    for (LedgerStep& st : steps) {
        st.result = Booking{};
        anyWork = anyWork || !idle(st);
        if (st.request != nullptr) anyBooking = true;
        else if (st.settlement->outcome != CallOutcome::Uncertain) anyCounters = true;
    }
    if (!anyWork) return;
    // The steps an error fails: every one with work until the journal has the
    // decisions (a refusal whose line is not written fails with that error, as
    // alone), then those not refused until the counters are stored, then the
    // settlements, whose journal lines come last.
    std::vector<LedgerStep*> failing, booked, settled;
    for (LedgerStep& st : steps)
        if (!idle(st)) failing.push_back(&st);
    auto written = withUsageLock(stateDir_, [&](const std::string& path) -> Result<void> {
        // No other ledger writer runs now: whatever temporary file nobody holds
        // was left by a killed process.
        removeOrphanedFiles(stateDir_);
        std::optional<Pause> paused;
        if (anyBooking) {
            auto read = readPauseFile(stateDir_);
            if (!read) return platform::fail(read.error());
            paused = std::move(*read);
        }
        const auto now = clock_();
        const std::string today = platform::utcDate(now);
        std::optional<UsageState> cur;
        if (anyBooking || anyCounters) {
            auto stored = loadStoredUsage(path, today);
            if (!stored) return platform::fail(stored.error());
            cur = std::move(*stored);
        }
        // Decided in order, each on what the steps before it left: lines of
        // bookings and refusals go out before the counters, those of
        // settlements after, so that a process killed in between leaves the
        // journal counting at least what usage.json counts.
        JournalLines before, after;
        CallCounts uncounted;
        bool changed = false;
        // The fleet policy is read under the lock that books: a change is either
        // before this batch or after it. A policy that cannot be read fails the
        // bookings that need it, and books nothing for them.
        std::optional<Result<Policy>> policy;
        for (const LedgerStep& st : steps)
            if (st.request != nullptr && st.request->limits && !policy) policy = readPolicyFile(stateDir_);
        for (LedgerStep& st : steps) {
            if (idle(st)) continue;
            if (st.request != nullptr) {
                Booking booking;
                if (st.request->limits && !*policy) {
                    st.result = platform::fail(policy->error());
                    continue;
                }
                static const Policy kNone;
                auto ok = decideBooking(cur, now, paused, *st.request, st.request->limits ? **policy : kNone, booking,
                                        before);
                if (!ok) {
                    st.result = platform::fail(ok.error());
                    continue;
                }
                st.result = std::move(booking);
                booked.push_back(&st);
                // A booking of 0 sats leaves every counter as it stood: its
                // journal line is all it writes.
                if (st.request->apiSats != 0 || st.request->topupSats != 0) changed = true;
            } else {
                changed = decideSettlement(cur, today, *st.booking, *st.settlement, after, uncounted) || changed;
                settled.push_back(&st);
            }
        }
        for (const auto& [journal, text] : before)
            if (auto logged = appendJournal(journal, text); !logged) return logged;
        failing = booked;
        failing.insert(failing.end(), settled.begin(), settled.end());
        if (!changed) addUncounted(stateDir_, uncounted);
        if (changed) {
            // The calls of 0 sats settled before are counted with this write,
            // those of the day it holds; those of a later day wait for its file.
            const CallCounts prior = takeUncounted(stateDir_);
            CallCounts held = prior;
            for (const auto& [day, n] : uncounted) {
                int64_t& h = held[day];
                if (__builtin_add_overflow(h, n, &h)) h = INT64_MAX;
            }
            CallCounts later;
            for (const auto& [day, n] : held) {
                if (day == cur->DateUTC) {
                    if (__builtin_add_overflow(cur->Calls, n, &cur->Calls)) cur->Calls = INT64_MAX;
                } else if (day > cur->DateUTC) {
                    later[day] = n;
                }
            }
            auto stored = atomicWrite(path, encodeUsageFile(*cur), kUsageFileMode);
            // Not replaced, the calls settled before are still to be counted
            // (this batch's settlements fail with it, their calls uncertain);
            // replaced, only those of a later day.
            if (!stored && stored.error().find<ReplacedUnsynced>() == nullptr) addUncounted(stateDir_, prior);
            else addUncounted(stateDir_, later);
            if (!stored) {
                // Nothing is sent either way. Counters that were not replaced
                // booked nothing; counters that were replaced but not flushed
                // keep the bookings, and the journal keeps counting them as well.
                if (stored.error().find<ReplacedUnsynced>() == nullptr) {
                    JournalLines givenBack;
                    for (LedgerStep* st : booked) {
                        const auto& call = st->result->call;
                        if (!call) continue;
                        givenBack[platform::joinPath(stateDir_, journalFileName(call->time))] +=
                            encodeResultLine(call->id, {.outcome = CallOutcome::GivenBack});
                    }
                    for (const auto& [journal, text] : givenBack) (void)appendJournal(journal, text);
                }
                return stored;
            }
        }
        failing = settled;  // the bookings are stored: they stand whatever comes next
        for (const auto& [journal, text] : after)
            if (auto logged = appendJournal(journal, text); !logged) return logged;
        return {};
    });
    if (written) return;
    for (LedgerStep* st : failing) st->result = platform::fail(written.error());
}

Result<Booking> FileLedger::book(const BookingRequest& request) {
    LedgerStep step{.request = &request};
    writeBatch(std::span(&step, 1));
    return std::move(step.result);
}

Result<void> FileLedger::settle(const Booking& booking, const Settlement& settlement) {
    LedgerStep step{.booking = &booking, .settlement = &settlement};
    writeBatch(std::span(&step, 1));
    if (!step.result) return platform::fail(step.result.error());
    return {};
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

Result<Policy> FileLedger::readPolicy() { return readPolicyFile(stateDir_); }

Result<std::optional<PolicyChange>> FileLedger::changePolicy(const PolicyChange& change) {
    std::optional<PolicyChange> made;
    auto ok = withUsageLock(stateDir_, [&](const std::string&) -> Result<void> {
        auto policy = readPolicyFile(stateDir_);
        if (!policy) return platform::fail(policy.error());
        if (!change.value && !policy->contains(change.key)) return {};
        PolicyChange stamped = change;
        stamped.time = rfc3339(clock_());
        applyPolicyChange(*policy, stamped);
        if (auto stored = storePolicyChange(stateDir_, *policy, stamped); !stored) return stored;
        made = std::move(stamped);
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return made;
}

Result<std::vector<PolicyChange>> FileLedger::readPolicyChanges() {
    std::vector<PolicyChange> changes;
    auto ok = withUsageLock(stateDir_, [&](const std::string&) -> Result<void> {
        auto read = readPolicyChangesFile(stateDir_);
        if (!read) return platform::fail(read.error());
        changes = std::move(*read);
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return changes;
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
