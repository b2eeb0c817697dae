// file_ledger.h
// The ledger as a file: `usage.json` in the state directory holds today's UTC
// spending counters, and every access, reads included, runs under an exclusive
// advisory lock on `usage.lock` beside it. Several client processes share the
// ledger safely; within one process no ledger call may be nested inside another
// (the lock would wait for itself).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "state/ledger.h"

namespace state {

// The exact bytes of usage.json for `s`: the four keys in field order, two-space
// indentation, one trailing newline.
std::string encodeUsageFile(const UsageState& s);

// Decodes the content of usage.json over `into` (absent or null keys keep their
// values, unknown keys are ignored, counters are taken as they are). Errors:
// "parse usage state: <decoder's message>" for anything but one JSON object whose
// known members have the right types (integers within signed 64 bits).
platform::Result<void> decodeUsageFile(std::string_view content, UsageState& into);

using UsageLockFn = std::function<platform::Result<void>(const std::string& usagePath)>;

// Ensures stateDir is private, opens (creating with 0600, never truncating)
// stateDir/usage.lock, takes an exclusive flock on it waiting as long as it takes,
// calls fn with the path of usage.json, then unlocks and closes. Returns fn's
// result, or the locking error (fn has not run then).
platform::Result<void> withUsageLock(const std::string& stateDir, const UsageLockFn& fn);

// Reads usage.json with the day rollover applied: a missing file, or a file dated
// any other day than today's UTC date (compared as exact text), gives
// {today, 0, 0, 0}. Other read failures are the platform's; undecodable content
// gives "parse usage state: ...". Call only with the lock held.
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

// The Ledger over usage.json: each operation is one locked cycle of the functions
// above. Settlement applies to today's counters whatever day the booking fell on.
// Building one touches nothing on disk.
class FileLedger final : public Ledger {
public:
    FileLedger(std::string stateDir, Budgets budgets, platform::Clock clock = platform::systemClock());

    platform::Result<UsageState> readToday() override;
    platform::Result<Booking> book(int64_t apiSats, int64_t topupSats) override;
    platform::Result<void> settle(const Booking& booking, bool success, int64_t paidTopupSats) override;

private:
    std::string stateDir_;
    Budgets budgets_;
    platform::Clock clock_;
};

}  // namespace state
