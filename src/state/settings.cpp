/*
 * Builds the file-backed ledger from the settings' state directory and budgets, handing on the
 * clock.
 */
#include "state/settings.h"

#include "state/file_ledger.h"

namespace state {

platform::Result<std::unique_ptr<Ledger>> openLedger(const Settings& settings, platform::Clock clock) {
    return std::make_unique<FileLedger>(settings.stateDir, settings.budgets, std::move(clock));
}

}  // namespace state
