// postgres.h
// A small PostgreSQL client over libpq.
//
// libpq is not linked into the program: "libpq.so.5" is opened with dlopen on the
// first connection, so runs that never touch a database do not load it.
//
// Only parameterised statements: values travel as parameters ($1, $2, ...) in text
// form, never spliced into SQL. Results come back as text. Statements run often
// can be prepared once per connection and sent several at a time in one round
// trip (execPipeline, over libpq's pipeline mode, libpq 14 or later).
//
// Waits are bounded by the time-out given to open(), unless the connection string
// (or libpq's environment, PGCONNECT_TIMEOUT and PGOPTIONS) sets its own:
// connecting by libpq's connect_timeout (whole seconds, at least 2), each
// statement by the server's statement_timeout, and, where the time-out is ours,
// the client also stops waiting for an answer a second after it and drops the
// connection.
//
// Errors: a failure the server reported carries its SQLSTATE as a SqlState
// payload (err.find<SqlState>()), with the server's primary message as text.
// libpq's own messages are folded into one line. No message contains the password:
// libpq never prints it, and connection strings are checked (checkConnString)
// before libpq parses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct pg_conn;
struct pg_result;

namespace platform {

// The five-character SQLSTATE of an error the server reported, e.g. "40001".
struct SqlState {
    std::string code;
};

// The SQLSTATE carried by `err`'s chain, or "" when the server gave none.
std::string sqlStateOf(const Error& err);

// The payload of "no answer from the database within <n> ms": the client stopped
// waiting and closed the connection; what the statement did is unknown.
struct PgNoAnswer {};

struct PgOptions {
    // Bounds connecting and each statement; zero or less means no bound.
    std::chrono::nanoseconds timeout{0};
    // Session settings sent at connection start ("-c name=value" in libpq's
    // options), each unless the connection's options already name it.
    std::vector<std::pair<std::string, std::string>> settings;
};

// The rows of one statement, as text. Move-only; frees the libpq result.
class PgResult {
public:
    PgResult(PgResult&&) noexcept;
    PgResult& operator=(PgResult&&) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    ~PgResult();

    int rows() const;
    int columns() const;
    bool isNull(int row, int column) const;
    // The value as text; "" for NULL.
    std::string_view text(int row, int column) const;
    std::string_view columnName(int column) const;
    // The type OID of a column (20 bigint, 25 text, 1082 date, ...).
    uint32_t columnType(int column) const;
    // Rows affected by an INSERT, UPDATE or DELETE; 0 for other statements.
    int64_t affectedRows() const;

private:
    friend class PgConnection;
    explicit PgResult(pg_result* r) : r_(r) {}
    pg_result* r_ = nullptr;
};

// A parameter: text, or NULL.
using PgParam = std::optional<std::string>;

// A statement a connection prepares under `name` the first time it runs it, so
// that the server parses and plans it once per connection. Its parameters take
// the types the SQL gives them ($1::bigint); `name` is unique per statement.
struct PgStatement {
    const char* name;
    const char* sql;
};

// One statement of a pipeline and the values of its parameters.
struct PgStep {
    const PgStatement* statement;
    std::vector<PgParam> params;
};

// One connection. Move-only; closes it on destruction.
class PgConnection {
public:
    // Checks the connection string (checkConnString), loads libpq and connects.
    // Errors: the string's error; "cannot load libpq.so.5 ..."; libpq's message
    // when connecting fails (refused, unknown host, authentication, ...).
    static Result<PgConnection> open(std::string_view conninfo, const PgOptions& options);

    PgConnection(PgConnection&&) noexcept;
    PgConnection& operator=(PgConnection&&) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // Runs one statement with `params` bound to $1, $2, ... Errors: the server's
    // (with SqlState), a lost connection, or "no answer from the database within
    // <n> ms" (with PgNoAnswer; the connection is closed then). Not for concurrent
    // use.
    Result<PgResult> exec(std::string_view sql, const std::vector<PgParam>& params = {});
    // Runs `steps` in order in one round trip, preparing first each statement
    // this connection has not prepared yet. The result of the last step; the
    // first error skips the rest and is returned (an open transaction is then
    // aborted, as after any failed statement). Errors as exec; a connection lost
    // or timed out mid-way is closed, and which steps ran is unknown.
    Result<PgResult> execPipeline(std::span<const PgStep> steps);

    // False once the connection is lost or closed after a time-out: every further
    // statement fails, and the caller may open a new one.
    bool usable() const;

private:
    struct Impl;
    explicit PgConnection(std::unique_ptr<Impl> impl);
    // Waits for every result of the statement sent.
    Result<PgResult> awaitResult();
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
