#include "state/open_ledger.h"

#include "state/database_ledger.h"
#include "state/file_ledger.h"
#include "pg/conninfo.h"

namespace state {

platform::Result<std::unique_ptr<Ledger>> openLedger(const Settings& settings, platform::Clock clock) {
    // The database's own UTC date is the day of a shared ledger, so the clock is
    // not handed on: every machine of a fleet rolls over at the same instant.
    if (!settings.ledgerURL.empty())
        return std::make_unique<DatabaseLedger>(settings.ledgerURL, settings.budgets, settings.timeout);
    return std::make_unique<FileLedger>(settings.stateDir, settings.budgets, std::move(clock));
}

platform::Result<void> checkLedgerURL(std::string_view url) { return platform::checkConnString(url); }

platform::Result<std::string> shownLedgerURL(std::string_view url) { return platform::redactConnString(url); }

}  // namespace state
