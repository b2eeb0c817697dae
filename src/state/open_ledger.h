// open_ledger.h
// The few values spending control takes from the application's configuration,
// and the one place where the kind of ledger is chosen for a run.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "state/ledger.h"

namespace state {

struct Settings {
    std::string stateDir;  // the private state directory (usage.json, usage.lock, ...)
    Budgets budgets;
    // A PostgreSQL connection string: the ledger lives in that database, shared by
    // every client that names it. Empty: the file ledger in stateDir.
    std::string ledgerURL;
    // Bounds connecting to the database and each statement, unless ledgerURL sets
    // its own connect_timeout.
    std::chrono::nanoseconds timeout{};
};

// The ledger these settings name: the database ledger when ledgerURL is set, else
// the file ledger in stateDir. Opening touches nothing, neither the disk nor the
// database (libpq is not even loaded); the first operation does.
platform::Result<std::unique_ptr<Ledger>> openLedger(const Settings& settings,
                                                     platform::Clock clock = platform::systemClock());

// A ledger URL (a PostgreSQL connection string) is well formed and names nothing
// libpq would refuse; the error says why not.
platform::Result<void> checkLedgerURL(std::string_view url);

// A ledger URL for display: every password removed.
platform::Result<std::string> shownLedgerURL(std::string_view url);

}  // namespace state
