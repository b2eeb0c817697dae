// settings.h
// The few values spending control takes from the application's configuration,
// and the one place where the kind of ledger is chosen for a run.
#pragma once

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "state/ledger.h"

namespace state {

struct Settings {
    std::string stateDir;  // the private state directory (usage.json, usage.lock, ...)
    Budgets budgets;
};

// The ledger these settings name; today the file ledger in stateDir. Opening touches
// nothing on disk; the first operation does.
platform::Result<std::unique_ptr<Ledger>> openLedger(const Settings& settings,
                                                     platform::Clock clock = platform::systemClock());

}  // namespace state
