#include "state/database_ledger.h"

#include <charconv>
#include <thread>

#include "os/fs.h"

namespace state {

using platform::Error;
using platform::PgConnection;
using platform::PgParam;
using platform::PgResult;
using platform::Result;

namespace {

constexpr uint32_t kDateOid = 1082;
constexpr uint32_t kBigintOid = 20;

constexpr const char* kProbeSQL =
    "SELECT date_utc, api_sats, successful_calls, qel402_topup_sats FROM kavrel_usage LIMIT 0";

// The day's counters, NULL for a day without a row. The day of a statement is the
// given one, else the server's UTC date (at the start of the transaction).
constexpr const char* kReadSQL =
    "SELECT CAST(d.day AS text), u.api_sats, u.successful_calls, u.qel402_topup_sats"
    " FROM (SELECT COALESCE($1::date, CAST(now() AT TIME ZONE 'UTC' AS date)) AS day) AS d"
    " LEFT JOIN kavrel_usage AS u ON u.date_utc = d.day";

// A change is two round trips, each a script of statements with their values
// written in as literals (a day checked by isDate, whole numbers): the first opens
// the transaction, creates the day's row when missing and locks it until the
// transaction ends (the no-op update is what takes the lock when the row exists);
// the second stores the new counters and commits.
std::string lockScript(const std::string& dayLiteral) {
    return "BEGIN ISOLATION LEVEL READ COMMITTED;"
           " INSERT INTO kavrel_usage AS u (date_utc, api_sats, successful_calls, qel402_topup_sats)"
           " VALUES (COALESCE(" + dayLiteral + "::date, CAST(now() AT TIME ZONE 'UTC' AS date)), 0, 0, 0)"
           " ON CONFLICT (date_utc) DO UPDATE SET api_sats = u.api_sats"
           " RETURNING CAST(u.date_utc AS text), u.api_sats, u.successful_calls, u.qel402_topup_sats";
}

std::string storeScript(const UsageState& s) {
    return "UPDATE kavrel_usage SET api_sats = " + std::to_string(s.APISats) +
           ", successful_calls = " + std::to_string(s.Calls) + ", qel402_topup_sats = " +
           std::to_string(s.TopupSats) + " WHERE date_utc = '" + s.DateUTC + "'::date; COMMIT";
}

bool isRetryable(const Error& e) {
    const std::string state = platform::sqlStateOf(e);
    return state == "40001" || state == "40P01";
}

// Failures that say the table is not the ledger's: a column missing or of another
// type, no unique key on the day.
bool isShapeError(const Error& e) {
    const std::string state = platform::sqlStateOf(e);
    return state == "42703" || state == "42804" || state == "42P10" || state == "42883";
}

Error dbError(Error e) {
    if (isShapeError(e)) return Error::wrap("ledger table kavrel_usage has the wrong shape", std::move(e));
    return Error::wrap("ledger database", std::move(e));
}

bool isDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// `day` as an SQL literal: NULL leaves the day to the server.
Result<std::string> dayLiteral(const PgParam& day) {
    if (!day) return std::string("NULL");
    if (!isDate(*day)) return platform::fail("invalid day " + *day);
    return "'" + *day + "'";
}

// The one row of a read or a lock: the day as text, then the three counters (NULL
// for a day without a row).
Result<UsageState> decodeRow(const PgResult& r) {
    if (r.rows() != 1 || r.columns() != 4) return platform::fail("unexpected result shape");
    UsageState s;
    s.DateUTC = std::string(r.text(0, 0));
    if (!isDate(s.DateUTC)) return platform::fail("unexpected date form " + s.DateUTC);
    int64_t UsageState::*const counters[] = {&UsageState::APISats, &UsageState::Calls, &UsageState::TopupSats};
    for (int i = 0; i < 3; ++i) {
        if (r.isNull(0, i + 1)) continue;
        std::string_view t = r.text(0, i + 1);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), s.*counters[i]);
        if (ec != std::errc() || end != t.data() + t.size())
            return platform::fail("unexpected counter " + std::string(t));
    }
    return s;
}

// Checks the columns of the ledger table; creates the table when it is missing.
Result<void> prepareTable(PgConnection& c) {
    for (int attempt = 0;; ++attempt) {
        auto probe = c.exec(kProbeSQL);
        if (probe) {
            const struct {
                const char* name;
                uint32_t type;
                const char* typeName;
            } want[] = {{"date_utc", kDateOid, "date"},
                        {"api_sats", kBigintOid, "bigint"},
                        {"successful_calls", kBigintOid, "bigint"},
                        {"qel402_topup_sats", kBigintOid, "bigint"}};
            for (int i = 0; i < 4; ++i) {
                if (probe->columnType(i) != want[i].type) {
                    return platform::fail(Error::wrap(
                        "ledger table kavrel_usage has the wrong shape",
                        Error("column \"" + std::string(want[i].name) + "\" is not of type " + want[i].typeName)));
                }
            }
            return {};
        }
        // Only a missing table is created, once; two clients may race to create it.
        if (platform::sqlStateOf(probe.error()) != "42P01" || attempt > 0) return platform::fail(dbError(probe.error()));
        auto created = c.exec(std::string(kLedgerTableSQL));
        if (!created) {
            const std::string state = platform::sqlStateOf(created.error());
            if (state != "42P07" && state != "23505") return platform::fail(dbError(created.error()));
        }
    }
}

// Whether `err` came from a connection kept since an earlier operation that had
// died meanwhile (say the server was restarted), rather than from a server that
// does not answer now.
bool diedUnused(const Error& err, bool reused, bool alive) {
    return reused && !alive && err.find<platform::PgNoAnswer>() == nullptr;
}

void pause(int attempt) {
    auto r = platform::randomU32();
    const uint32_t spread = 2u << std::min(attempt, 6);  // up to 128 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + (r ? *r % spread : spread / 2)));
}

}  // namespace

DatabaseLedger::DatabaseLedger(std::string conninfo, Budgets budgets, std::chrono::nanoseconds timeout,
                               platform::Clock day)
    : conninfo_(std::move(conninfo)), budgets_(budgets), timeout_(timeout), day_(std::move(day)) {}

PgParam DatabaseLedger::today() const {
    if (day_) return platform::utcDate(day_());
    return std::nullopt;
}

Result<PgConnection*> DatabaseLedger::connection() {
    if (conn_ && conn_->usable()) return &*conn_;
    conn_.reset();
    // Dates come back as text; ISO is the one form decodeRow reads.
    auto c = PgConnection::open(conninfo_, {timeout_, {{"DateStyle", "ISO"}}});
    if (!c) return platform::failWrap("cannot connect to the ledger database", c.error());
    if (auto ok = prepareTable(*c); !ok) return platform::fail(ok.error());
    conn_ = std::move(*c);
    return &*conn_;
}

Result<UsageState> DatabaseLedger::readToday() {
    for (bool again = true;; again = false) {
        const bool reused = conn_ && conn_->usable();
        auto c = connection();
        if (!c) return platform::fail(c.error());
        auto r = (*c)->exec(kReadSQL, {today()});
        if (r) {
            auto s = decodeRow(*r);
            if (!s) return platform::fail(dbError(s.error()));
            return s;
        }
        // A kept connection may have died since its last use (say the server was
        // restarted); a read can simply be asked again on a new one.
        if (again && diedUnused(r.error(), reused, (*c)->usable())) continue;
        return platform::fail(dbError(r.error()));
    }
}

Result<UsageState> DatabaseLedger::change(const PgParam& day,
                                          const std::function<Result<void>(UsageState&)>& rule) {
    const auto literal = dayLiteral(day);
    if (!literal) return platform::fail(literal.error());
    bool reconnected = false;
    for (int attempt = 1;; ++attempt) {
        const bool reused = conn_ && conn_->usable();
        auto conn = connection();
        if (!conn) return platform::fail(conn.error());
        PgConnection& c = **conn;

        bool refused = false, committing = false;
        auto outcome = [&]() -> Result<UsageState> {
            auto locked = c.execScript(lockScript(*literal));
            if (!locked) return platform::fail(locked.error());
            auto s = decodeRow(*locked);
            if (!s) return s;
            if (auto ok = rule(*s); !ok) {
                refused = true;
                return platform::fail(ok.error());
            }
            committing = true;
            if (auto ok = c.execScript(storeScript(*s)); !ok) return platform::fail(ok.error());
            return s;
        }();
        if (outcome) return outcome;

        const Error& err = outcome.error();
        if (committing && !c.usable()) {
            return platform::failWrap(
                "ledger database: the connection was lost while committing; the change may or may not be stored",
                err);
        }
        // Whatever the transaction did is undone; a lost connection undoes it anyway,
        // and one that cannot roll back is not used again.
        const bool alive = c.usable() && c.exec("ROLLBACK").has_value();
        if (!alive) conn_.reset();
        if (refused) return outcome;
        if (isRetryable(err) && attempt < kMaxAttempts) {
            pause(attempt);
            continue;
        }
        // A kept connection that died before COMMIT stored nothing: run it once more
        // on a new one.
        if (!reconnected && diedUnused(err, reused, alive)) {
            reconnected = true;
            continue;
        }
        if (isRetryable(err)) {
            return platform::fail(Error::wrap(
                "ledger database: gave up after " + std::to_string(kMaxAttempts) + " attempts", err));
        }
        return platform::fail(dbError(err));
    }
}

Result<Booking> DatabaseLedger::book(int64_t apiSats, int64_t topupSats) {
    auto s = change(today(), [&](UsageState& s) { return applyBooking(s, budgets_, apiSats, topupSats); });
    if (!s) return platform::fail(s.error());
    return Booking{s->DateUTC, apiSats, topupSats};
}

Result<void> DatabaseLedger::settle(const Booking& booking, bool success, int64_t paidTopupSats) {
    auto s = change(booking.dateUTC, [&](UsageState& s) -> Result<void> {
        applySettlement(s, booking, success, paidTopupSats);
        return {};
    });
    if (!s) return platform::fail(s.error());
    return {};
}

}  // namespace state
