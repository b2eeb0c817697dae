// file_ledger.h
// The ledger as files: `usage.json` in the state directory holds today's UTC
// spending counters, and every access, reads included, runs under an exclusive
// advisory lock on `usage.lock` beside it. `paused.json` beside them is the
// pause switch, `calls-YYYY-MM.jsonl` the journal (journal.h), `policy.json`
// and `policy-changes.jsonl` the fleet policy and its history (policy.h). Several
// client processes share the ledger safely; within one process no ledger call
// may be nested inside another (the lock would wait for itself).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "state/ledger.h"

namespace state {

// The exact bytes of usage.json for `s`: the four counters' keys in field order,
// then "tool_sats" and "client_sats" (objects, keys sorted), each only when it is
// not empty; two-space indentation, one trailing newline. Without tool or
// identity counters the file is byte for byte what earlier versions wrote, and
// they read the new keys as unknown ones.
std::string encodeUsageFile(const UsageState& s);

// Decodes the content of usage.json over `into` (absent or null keys keep their
// values, unknown keys are ignored, counters are taken as they are). Errors:
// "parse usage state: <decoder's message>" for anything but one JSON object whose
// known members have the right types (integers within signed 64 bits; tool_sats
// and client_sats objects of them).
platform::Result<void> decodeUsageFile(std::string_view content, UsageState& into);

using UsageLockFn = std::function<platform::Result<void>(const std::string& usagePath)>;

// Ensures stateDir is private, opens (creating with 0600, never truncating; a
// symbolic link, FIFO or device in its place is refused, see platform::FileLock)
// stateDir/usage.lock, takes an exclusive flock on it waiting as long as it takes,
// calls fn with the path of usage.json, then unlocks and closes. Returns fn's
// result, or the locking error (fn has not run then).
platform::Result<void> withUsageLock(const std::string& stateDir, const UsageLockFn& fn);

// Reads usage.json with the day rollover applied: a missing file, or a file dated
// any other day than today's UTC date (compared as exact text), gives
// {today, 0, 0, 0}. The file is opened without waiting and must be a regular
// file: a symbolic link, FIFO or device in its place gives "usage ledger <path>
// is a symbolic link" or "... is not a regular file". Other read failures are
// the platform's; undecodable content gives "parse usage state: ...". Call only
// with the lock held.
platform::Result<UsageState> loadUsageFile(const std::string& path,
                                           const platform::Clock& clock = platform::systemClock());

using UsageChangeFn = std::function<platform::Result<void>(UsageState&)>;

// One locked cycle: remove the temporary files killed processes left in
// stateDir (removeOrphanedFiles), load, let `change` modify the record, write it
// back with atomicWrite (mode 0600). Nothing is written when loading or `change` fails, so
// neither the change nor a rollover reaches the file then.
platform::Result<void> updateUsage(const std::string& stateDir, const UsageChangeFn& change,
                                   const platform::Clock& clock = platform::systemClock());

// Today's counters, read under the lock. Never writes: a rollover is reported but
// the file keeps its old content until the next update.
platform::Result<UsageState> readUsage(const std::string& stateDir,
                                       const platform::Clock& clock = platform::systemClock());

// The pause switch in stateDir/paused.json ({"since","reason"}, replaced
// atomically, mode 0600); nothing when the file is missing. It is opened as
// usage.json is: "pause switch <path> is a symbolic link" or "... is not a
// regular file". Undecodable content: "parse pause state: <decoder's message>";
// other read failures are the platform's. Safe without the lock: the file is
// only ever replaced whole.
platform::Result<std::optional<Pause>> readPauseFile(const std::string& stateDir);

// The Ledger over the files above: each operation that writes is one locked
// cycle. A booking journals its call before it writes the counters, a
// settlement writes the counters before it journals the result, so a process
// killed in between leaves the journal counting at least what usage.json
// counts; so does a booking whose counters were replaced but could not be
// flushed (ReplacedUnsynced): it fails, nothing is sent, and both keep it.
// Settlement applies to the counters of the booking's own day while usage.json
// still holds that day; once a later day has been written, the booking's day
// is gone with all it counted, and settling it changes no counters (today's
// never held it), only the journal.
// A call of 0 sats changes no sats and waits for no flush: its booking leaves
// usage.json as it is (its journal line is all it writes), and the success of
// its settlement is kept in memory for the process (readToday counts it) until
// the next write of usage.json by the process, or the destruction of one of
// its FileLedgers on the directory, adds it to successful_calls; a process
// killed before loses that count, never a sat, and its journal line says
// succeeded. Every other change is flushed as atomicWrite flushes. Building one
// touches nothing on disk.
class FileLedger final : public Ledger {
public:
    FileLedger(std::string stateDir, Budgets budgets, platform::Clock clock = platform::systemClock());
    // Counts the calls of 0 sats this process settled that usage.json does not yet.
    ~FileLedger() override;
    FileLedger(const FileLedger&) = delete;
    FileLedger& operator=(const FileLedger&) = delete;

    using Ledger::book;
    using Ledger::settle;
    platform::Result<UsageState> readToday() override;
    platform::Result<Booking> book(const BookingRequest& request) override;
    platform::Result<void> settle(const Booking& booking, const Settlement& settlement) override;
    // One locked cycle for the whole batch: the steps decided in order, the
    // journal lines of its bookings and refusals in one write per journal file,
    // then usage.json replaced and flushed once when a counter changed, then
    // the lines of its settlements.
    // book and settle are batches of one.
    void writeBatch(std::span<LedgerStep> steps) override;
    platform::Result<std::optional<Pause>> readPause() override;
    platform::Result<Pause> pause(const std::string& reason) override;
    platform::Result<bool> resume() override;
    platform::Result<void> admit(const CallRecord& call) override;
    platform::Result<std::vector<CallRecord>> readCalls(const std::string& since, const std::string& until) override;
    // "<state dir>/signing.key" (64 hex digits, mode 0600), made under the usage
    // lock when missing. A file that holds anything else gives "signing key
    // <path> is not 32 bytes".
    platform::Result<std::string> signingKey() override;
    // policy.json and policy-changes.jsonl (policy.h); a change is one locked cycle.
    platform::Result<Policy> readPolicy() override;
    platform::Result<std::optional<PolicyChange>> changePolicy(const PolicyChange& change) override;
    platform::Result<std::vector<PolicyChange>> readPolicyChanges() override;

private:
    using JournalLines = std::map<std::string, std::string, std::less<>>;
    using CallCounts = std::map<std::string, int64_t, std::less<>>;  // by UTC day
    platform::Result<void> decideBooking(std::optional<UsageState>& cur, std::chrono::system_clock::time_point now,
                                         const std::optional<Pause>& paused, const BookingRequest& request,
                                         const Policy& policy, Booking& booking, JournalLines& lines);
    bool decideSettlement(std::optional<UsageState>& cur, const std::string& today, const Booking& booking,
                          const Settlement& settlement, JournalLines& lines, CallCounts& uncounted);

    std::string stateDir_;
    Budgets budgets_;
    platform::Clock clock_;
};

}  // namespace state
