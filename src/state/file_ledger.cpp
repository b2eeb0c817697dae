#include "state/file_ledger.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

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


// The settlements a process made on one state directory that usage.json does
// not hold yet, in the order they were made, and the thread that writes them
// `within` after the first of them waits. Taken out only under the usage lock,
// so a cycle that took them either wrote them or puts them back in front.
class SettlementQueue {
public:
    struct Kept {
        Booking booking;
        Settlement settlement;
    };

    SettlementQueue(std::string stateDir, platform::Clock clock, std::chrono::milliseconds within)
        : within_(within), writer_(std::move(stateDir), Budgets{}, std::move(clock)) {
        flusher_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~SettlementQueue() {
        flusher_.request_stop();
        {
            platform::MutexLock lock(mu_);
            wake_.notify_all();
        }
        flusher_.join();
        if (size() != 0) writer_.writeSteps({}, this, true);
    }
    SettlementQueue(const SettlementQueue&) = delete;
    SettlementQueue& operator=(const SettlementQueue&) = delete;

    void add(std::vector<Kept> kept) {
        if (kept.empty()) return;
        platform::MutexLock lock(mu_);
        for (Kept& k : kept) kept_.push_back(std::move(k));
        wake_.notify_all();
    }
    std::vector<Kept> take() {
        platform::MutexLock lock(mu_);
        std::vector<Kept> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
        kept_.clear();
        return out;
    }
    // `kept` were taken before any now queued: they go in front.
    void putBack(std::vector<Kept> kept) {
        if (kept.empty()) return;
        platform::MutexLock lock(mu_);
        kept_.insert(kept_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
        wake_.notify_all();
    }
    std::vector<Kept> copy() {
        platform::MutexLock lock(mu_);
        return {kept_.begin(), kept_.end()};
    }
    size_t size() {
        platform::MutexLock lock(mu_);
        return kept_.size();
    }
    void flush() { writer_.writeSteps({}, this, true); }

    // The queue of `stateDir` in this process, made on first use.
    static std::shared_ptr<SettlementQueue> of(const std::string& stateDir, const platform::Clock& clock,
                                               std::chrono::milliseconds within) {
        static platform::Mutex registryMu;
        static std::map<std::string, std::weak_ptr<SettlementQueue>, std::less<>> registry;
        platform::MutexLock lock(registryMu);
        std::weak_ptr<SettlementQueue>& slot = registry[stateDir];
        if (auto q = slot.lock()) return q;
        auto q = std::make_shared<SettlementQueue>(stateDir, clock, within);
        slot = q;
        return q;
    }

private:
    void run(std::stop_token stop) {
        for (;;) {
            {
                platform::MutexLock lock(mu_);
                while (kept_.empty() && !stop.stop_requested()) wake_.wait(lock.native());
                if (stop.stop_requested()) return;
                // A settlement waits at most `within`: those made meanwhile share its write.
                const auto until = std::chrono::steady_clock::now() + within_;
                while (!stop.stop_requested() && wake_.wait_until(lock.native(), until) != std::cv_status::timeout) {
                }
                if (stop.stop_requested()) return;
                if (kept_.empty()) continue;
            }
            // A write that fails keeps them: the next booking of sats or the
            // next round tries again.
            writer_.writeSteps({}, this, true);
        }
    }

    const std::chrono::milliseconds within_;
    FileLedger writer_;
    platform::Mutex mu_;
    std::condition_variable wake_;
    std::deque<Kept> kept_ GUARDED_BY(mu_);
    std::jthread flusher_;
};

FileLedger::FileLedger(std::string stateDir, Budgets budgets, platform::Clock clock,
                       std::optional<DeferredSettlements> deferred)
    : stateDir_(std::move(stateDir)), budgets_(budgets), clock_(std::move(clock)) {
    if (deferred) queue_ = SettlementQueue::of(stateDir_, clock_, deferred->within);
}

Result<UsageState> FileLedger::readToday() {
    if (!queue_) return readUsage(stateDir_, clock_);
    // The counters as this process's kept settlements leave them, taken under
    // the lock, so that no cycle is writing them meanwhile.
    UsageState out;
    auto ok = withUsageLock(stateDir_, [&](const std::string& path) -> Result<void> {
        const std::string today = platform::utcDate(clock_());
        auto stored = loadStoredUsage(path, today);
        if (!stored) return platform::fail(stored.error());
        std::optional<UsageState> cur = std::move(*stored);
        JournalLines unused;
        for (const SettlementQueue::Kept& k : queue_->copy())
            decideSettlement(cur, today, k.booking, k.settlement, unused);
        out = cur && cur->DateUTC == today ? std::move(*cur) : UsageState{today, 0, 0, 0};
        return {};
    });
    if (!ok) return platform::fail(ok.error());
    return out;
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
                                  const Settlement& settlement, JournalLines& lines) {
    bool changed = false;
    if (settlement.outcome != CallOutcome::Uncertain) {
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

void FileLedger::writeBatch(std::span<LedgerStep> steps) { writeSteps(steps, queue_.get(), false); }

void FileLedger::writeSteps(std::span<LedgerStep> steps, SettlementQueue* queue, bool flush) {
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
    // Deferred, the settlements of this batch are kept, not written: they
    // succeed as soon as they are decided. Without a booking among them they
    // are only queued, behind those kept before.
    std::vector<SettlementQueue::Kept> kept;
    bool keptTaken = false;
    auto keepOwn = [&] {
        for (LedgerStep& st : steps)
            if (st.request == nullptr && !idle(st)) kept.push_back({*st.booking, *st.settlement});
    };
    if (queue != nullptr && !anyBooking && !flush) {
        keepOwn();
        queue->add(std::move(kept));
        return;
    }
    if (!anyWork && !flush) return;
    // The steps an error fails: every one with work until the journal has the
    // decisions (a refusal whose line is not written fails with that error, as
    // alone), then those not refused until the counters are stored, then the
    // settlements, whose journal lines come last. Kept settlements never fail.
    std::vector<LedgerStep*> failing, booked, settled;
    for (LedgerStep& st : steps)
        if (!idle(st) && (queue == nullptr || st.request != nullptr)) failing.push_back(&st);
    // Whether the kept settlements reached usage.json (or were given up with
    // it: a replacement that could not be flushed holds them).
    bool keptStored = false;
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
        // Taken under the lock: no other cycle of this process holds them now.
        if (queue != nullptr) kept = queue->take();
        std::optional<UsageState> cur;
        if (anyBooking || anyCounters || !kept.empty()) {
            auto stored = loadStoredUsage(path, today);
            if (!stored) return platform::fail(stored.error());
            cur = std::move(*stored);
        }
        // Decided in order, each on what the steps before it left: lines of
        // bookings and refusals go out before the counters, those of
        // settlements after, so that a process killed in between leaves the
        // journal counting at least what usage.json counts. Kept settlements
        // were made before every step of this batch.
        JournalLines before, after;
        bool changed = false;
        for (const SettlementQueue::Kept& k : kept)
            changed = decideSettlement(cur, today, k.booking, k.settlement, after) || changed;
        // Deferred, the counters are written only for a booking of sats (or a
        // flush); else the kept settlements and this batch's stay kept.
        bool atRisk = flush;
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
                changed = true;
                atRisk = atRisk || st.request->apiSats != 0 || st.request->topupSats != 0;
            } else {
                changed = decideSettlement(cur, today, *st.booking, *st.settlement, after) || changed;
                if (queue != nullptr) kept.push_back({*st.booking, *st.settlement});
                else settled.push_back(&st);
            }
        }
        keptTaken = true;
        for (const auto& [journal, text] : before)
            if (auto logged = appendJournal(journal, text); !logged) return logged;
        failing = booked;
        failing.insert(failing.end(), settled.begin(), settled.end());
        if (queue != nullptr && !atRisk) {
            // Nothing of this batch can let money out: its bookings stand on
            // their journal lines, and the counters wait for the next write.
            failing.clear();
            return {};
        }
        if (changed) {
            auto stored = atomicWrite(path, encodeUsageFile(*cur), kUsageFileMode);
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
                } else {
                    // The replacement holds the kept settlements: they are
                    // never applied twice, and their calls read as uncertain.
                    keptStored = true;
                }
                return stored;
            }
        }
        keptStored = true;
        failing = settled;  // the bookings are stored: they stand whatever comes next
        for (const auto& [journal, text] : after)
            if (auto logged = appendJournal(journal, text); !logged) return logged;
        return {};
    });
    if (queue != nullptr && !keptStored) {
        if (!keptTaken) keepOwn();
        queue->putBack(std::move(kept));
    }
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
    // The journal read holds this process's settlements: a failed write leaves
    // them kept, and the journal shows their calls as uncertain.
    if (queue_ && queue_->size() != 0) queue_->flush();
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
