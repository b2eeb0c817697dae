// locked_ledger.h
// A ledger that the threads of one process share: each operation runs under one
// mutex, so a ledger that keeps a single connection (the database ledger) is
// never used by two threads at once. Other processes are kept in step by the
// ledger itself, as before.
#pragma once

#include <memory>

#include "state/ledger.h"

namespace state {

std::unique_ptr<Ledger> lockedLedger(std::unique_ptr<Ledger> inner);

}  // namespace state
