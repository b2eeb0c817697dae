// database_ledger.h
// The usage ledger in a PostgreSQL database, shared by every client of a fleet.
//
// The table kavrel_usage (kLedgerTableSQL) holds one row per UTC day; the day is
// the database server's UTC date, so every machine rolls over at the same instant.
// kavrel_tool_usage (kToolUsageTableSQL) holds the API sats of each tool on each
// day, kavrel_client_usage (kClientUsageTableSQL) those of each identity,
// kavrel_pause (kPauseTableSQL) the pause switch as one row, and kavrel_calls
// (kCallsTableSQL) the journal, one row per paid call attempt, kavrel_policy
// (kPolicyTableSQL) the fleet policy and kavrel_policy_changes
// (kPolicyChangesTableSQL) its history. A booking whose request carries limits
// reads the policy in the same statement that reads the locked day's row.
// Rows of past days stay as a history. A booking and a settlement are each one
// transaction that locks the day's row (creating it when missing), reads it with
// the tool's row, the identity's row and the pause switch, applies the shared rules (applyBooking,
// applySettlement) to what they hold, and stores the result together with the
// call's journal row; concurrent clients on any number of machines are
// serialised on the day's row, which every writer of the day's tool rows holds
// too, so neither a budget nor a cap is ever overrun and no booking is lost.
// Each transaction is two round trips of statements prepared once per
// connection; a connection pooler in front of the server must keep a client's
// prepared statements (a session pool, or one that tracks them). A refused
// booking stores no counters; its journal row is written right after. A transaction the database aborts as a
// serialization failure or deadlock (SQLSTATE 40001, 40P01) is run again, up to
// kMaxAttempts times in all.
//
// The connection is opened on first use and kept for the life of the ledger; one
// that was lost is opened again at the next operation (a transaction it broke
// before COMMIT is then run once more, as it cannot have been stored). The tables
// are created when missing and their columns are checked once per connection; a
// kavrel_calls without the identity columns gets them (kCallsIdentityColumnsSQL).
//
// Errors, each one line without the password:
//   "cannot connect to the ledger database: <why>" (malformed connection string,
//     refused, unknown host, authentication, missing database, time-out);
//   "ledger table kavrel_usage has the wrong shape: <why>" (or another of its tables);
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
#include <vector>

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
inline constexpr std::string_view kToolUsageTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_tool_usage (\n"
    "    date_utc date NOT NULL,\n"
    "    tool text NOT NULL,\n"
    "    api_sats bigint NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (date_utc, tool)\n"
    ")";
// The API sats of each identity (CallRecord::client) on each day.
inline constexpr std::string_view kClientUsageTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_client_usage (\n"
    "    date_utc date NOT NULL,\n"
    "    client text NOT NULL,\n"
    "    api_sats bigint NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (date_utc, client)\n"
    ")";
inline constexpr std::string_view kPauseTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_pause (\n"
    "    id integer PRIMARY KEY CHECK (id = 1),\n"
    "    paused_at timestamptz NOT NULL,\n"
    "    reason text NOT NULL DEFAULT ''\n"
    ")";
inline constexpr std::string_view kCallsTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_calls (\n"
    "    call_id text PRIMARY KEY,\n"
    "    started_at timestamptz NOT NULL,\n"
    "    tool text NOT NULL,\n"
    "    price_sats bigint NOT NULL,\n"
    "    payment text NOT NULL,\n"
    "    outcome text NOT NULL,\n"
    "    http_status integer,\n"
    "    duration_ms bigint,\n"
    "    host text NOT NULL,\n"
    "    pid bigint NOT NULL,\n"
    "    mcp_client text NOT NULL DEFAULT '',\n"
    "    client text NOT NULL DEFAULT '',\n"
    "    client_id text NOT NULL DEFAULT ''\n"
    ")";
// The fleet policy (policy.h): one row per key that is set.
inline constexpr std::string_view kPolicyTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_policy (\n"
    "    key text PRIMARY KEY,\n"
    "    value text NOT NULL,\n"
    "    set_by text NOT NULL,\n"
    "    host text NOT NULL,\n"
    "    set_at timestamptz NOT NULL\n"
    ")";
// The policy history: one row per change; value NULL when the key was unset.
inline constexpr std::string_view kPolicyChangesTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_policy_changes (\n"
    "    changed_at timestamptz NOT NULL,\n"
    "    key text NOT NULL,\n"
    "    value text,\n"
    "    changed_by text NOT NULL,\n"
    "    host text NOT NULL\n"
    ")";
// What a kavrel_calls made before identities were journaled lacks; run when
// its probe finds a column missing (the first user allowed to alter it).
inline constexpr std::string_view kCallsIdentityColumnsSQL =
    "ALTER TABLE kavrel_calls ADD COLUMN IF NOT EXISTS client text NOT NULL DEFAULT '',"
    " ADD COLUMN IF NOT EXISTS client_id text NOT NULL DEFAULT ''";
// Keys shared by the fleet (signingKey), 64 hex digits each.
inline constexpr std::string_view kKeysTableSQL =
    "CREATE TABLE IF NOT EXISTS kavrel_keys (\n"
    "    name text PRIMARY KEY,\n"
    "    key text NOT NULL\n"
    ")";
// Created with kavrel_calls, for reports over a range of days.
inline constexpr std::string_view kCallsIndexSQL =
    "CREATE INDEX IF NOT EXISTS kavrel_calls_started_at ON kavrel_calls (started_at)";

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

    using Ledger::book;
    using Ledger::settle;
    platform::Result<UsageState> readToday() override;
    platform::Result<Booking> book(const BookingRequest& request) override;
    // Settles against the rows of booking.dateUTC.
    platform::Result<void> settle(const Booking& booking, const Settlement& settlement) override;
    // One transaction for the whole batch: each step locks and reads its rows
    // with the statements of book or settle alone, sees what the steps before it
    // stored, and stores its own; one COMMIT. A refusal stores no counters; its
    // journal row goes into the same transaction (alone, after the rollback, when
    // every step was refused). A failure or a lost COMMIT fails every step.
    void writeBatch(std::span<LedgerStep> steps) override;
    platform::Result<std::optional<Pause>> readPause() override;
    platform::Result<Pause> pause(const std::string& reason) override;
    platform::Result<bool> resume() override;
    platform::Result<void> admit(const CallRecord& call) override;
    platform::Result<std::vector<CallRecord>> readCalls(const std::string& since, const std::string& until) override;
    // The row "signing" of kavrel_keys (kKeysTableSQL), inserted when missing
    // (the first insert wins). The table is not among those checked at connect:
    // it is created at the first use, so a ledger whose user may not create
    // tables fails here alone until an administrator creates it.
    platform::Result<std::string> signingKey() override;
    // A change is one statement: the row of kavrel_policy and the row of
    // kavrel_policy_changes are stored together or not at all.
    platform::Result<Policy> readPolicy() override;
    platform::Result<std::optional<PolicyChange>> changePolicy(const PolicyChange& change) override;
    platform::Result<std::vector<PolicyChange>> readPolicyChanges() override;

    // What one transaction locks and sees: the day's counters (with the
    // identity's in usage.ClientSats, when it has a row), the tool's, the
    // pause switch, the transaction's time (RFC 3339) and the fleet policy's
    // values as one JSON object of texts by key (empty when nothing is set).
    struct DayRow {
        UsageState usage;
        int64_t toolSats = 0;
        std::optional<Pause> pause;
        std::string now;
        std::string policyValues{};
    };

private:
    using Steps = std::vector<platform::PgStep>;
    // When a change writes the tool's row: always (a booking, so that every tool
    // booked on a day has one), or only when its counter changed (a settlement).
    enum class ToolRow { Always, WhenChanged };
    // A transaction on one day's row, `tool`'s and `client`'s (none when
    // empty): lock the day's, read them, let `rule` change them, store them with the steps `store`
    // adds before COMMIT. A refusal of `rule` stores nothing; the steps `refused` adds run
    // after the rollback, and the refusal is returned.
    // One change of a transaction: the day's row, `tool`'s and `client`'s (none
    // when empty) locked and read, `rule` applied, `store` adding the steps that store it;
    // without `rule`, only the steps of `store` (a journal row alone).
    struct Change {
        platform::PgParam day{};
        std::string tool{};
        std::string client{};
        ToolRow toolRow = ToolRow::WhenChanged;
        std::function<platform::Result<void>(DayRow&)> rule{};
        std::function<void(const DayRow&, Steps&)> store{};
        std::function<void(const DayRow&, const platform::Error&, Steps&)> refused{};
        platform::Result<DayRow> result = DayRow{};  // the rows as stored, or the refusal or failure
    };
    // The changes in order, in one transaction (run again from the start on a
    // serialization failure or deadlock, as one change is).
    void changes(std::span<Change> all);
    Change bookingChange(const BookingRequest& request, Booking& booking);
    Change settlementChange(const Booking& booking, const Settlement& settlement);
    platform::Result<DayRow> change(const platform::PgParam& day, const std::string& tool, const std::string& client,
                                    ToolRow toolRow,
                                    const std::function<platform::Result<void>(DayRow&)>& rule,
                                    const std::function<void(const DayRow&, Steps&)>& store,
                                    const std::function<void(const DayRow&, const platform::Error&, Steps&)>& refused);
    // One statement on the kept connection, asked again once on a new one when
    // the kept one had died unused.
    platform::Result<platform::PgResult> run(std::string_view sql, const std::vector<platform::PgParam>& params = {});
    platform::Result<platform::PgConnection*> connection();
    platform::PgParam today() const;

    std::string conninfo_;
    Budgets budgets_;
    std::chrono::nanoseconds timeout_;
    platform::Clock day_;
    std::optional<platform::PgConnection> conn_;
};

}  // namespace state
