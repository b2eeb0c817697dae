// database_ledger.h
// The usage ledger in a PostgreSQL database, shared by every client of a fleet.
//
// The table kavrel_usage (kLedgerTableSQL) holds one row per UTC day; the day is
// the database server's UTC date, so every machine rolls over at the same instant.
// Rows of past days stay as a history. A booking and a settlement are each one
// transaction that locks the day's row (creating it when missing), applies the
// shared rules (applyBooking, applySettlement) to what it holds, and stores the
// result; concurrent clients on any number of machines are serialised on that row,
// so a budget is never overrun and no booking is lost. A transaction the database
// aborts as a serialization failure or deadlock (SQLSTATE 40001, 40P01) is run
// again, up to kMaxAttempts times in all.
//
// The connection is opened on first use and kept for the life of the ledger; one
// that was lost is opened again at the next operation (a transaction it broke
// before COMMIT is then run once more, as it cannot have been stored). The table
// is created when missing and its columns are checked once per connection.
//
// Errors, each one line without the password:
//   "cannot connect to the ledger database: <why>" (malformed connection string,
//     refused, unknown host, authentication, missing database, time-out);
//   "ledger table kavrel_usage has the wrong shape: <why>";
//   "ledger database: <the server's message>" (for example a missing privilege),
//     with the server's SQLSTATE in the chain (platform::SqlState);
//   "ledger database: the connection was lost while committing; the change may
//     or may not be stored: <why>";
//   the refusals of applyBooking, unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "pg/postgres.h"
#include "state/ledger.h"

namespace state {

// The table as the ledger creates it when missing.
inline constexpr std::string_view kLedgerTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_usage (\n"
    "    date_utc date PRIMARY KEY,\n"
    "    api_sats bigint NOT NULL DEFAULT 0,\n"
    "    successful_calls bigint NOT NULL DEFAULT 0,\n"
    "    qel402_topup_sats bigint NOT NULL DEFAULT 0\n"
    ")";

// One process's handle on the ledger; not for use by several threads at once (give
// each thread its own).
class DatabaseLedger final : public Ledger {
public:
    static constexpr int kMaxAttempts = 8;

    // `conninfo`: a PostgreSQL connection string (pg/conninfo.h), checked at
    // first use. `timeout` bounds connecting and each statement unless the string
    // sets its own (zero: no bound). `day`: left empty, the day is the database
    // server's UTC date; tests pass a clock whose UTC date is taken instead.
    DatabaseLedger(std::string conninfo, Budgets budgets, std::chrono::nanoseconds timeout,
                   platform::Clock day = {});

    platform::Result<UsageState> readToday() override;
    platform::Result<Booking> book(int64_t apiSats, int64_t topupSats) override;
    // Settles against the row of booking.dateUTC.
    platform::Result<void> settle(const Booking& booking, bool success, int64_t paidTopupSats) override;

private:
    // A transaction on one day's row: lock it, let `rule` change it, store it. A
    // refusal of `rule` stores nothing and is returned as it is.
    platform::Result<UsageState> change(const platform::PgParam& day,
                                        const std::function<platform::Result<void>(UsageState&)>& rule);
    platform::Result<platform::PgConnection*> connection();
    platform::PgParam today() const;

    std::string conninfo_;
    Budgets budgets_;
    std::chrono::nanoseconds timeout_;
    platform::Clock day_;
    std::optional<platform::PgConnection> conn_;
};

}  // namespace state
