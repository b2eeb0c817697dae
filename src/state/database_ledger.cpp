#include "state/database_ledger.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "json/json.h"
#include "os/fs.h"
#include "state/signing_key.h"

namespace state {

using platform::Error;
using platform::PgConnection;
using platform::PgParam;
using platform::PgResult;
using platform::Result;

namespace {

constexpr uint32_t kDateOid = 1082;
constexpr uint32_t kBigintOid = 20;
constexpr uint32_t kIntegerOid = 23;
constexpr uint32_t kTextOid = 25;
constexpr uint32_t kTimestamptzOid = 1184;

// A timestamp as RFC 3339 UTC to the second.
#define KAVREL_RFC3339(x) "to_char((" x ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"

// The day's counters, NULL for a day without a row. The day of a statement is the
// given one, else the server's UTC date (at the start of the transaction).
constexpr const char* kReadSQL =
    "SELECT CAST(d.day AS text), u.api_sats, u.successful_calls, u.qel402_topup_sats"
    " FROM (SELECT COALESCE($1::date, CAST(now() AT TIME ZONE 'UTC' AS date)) AS day) AS d"
    " LEFT JOIN kavrel_usage AS u ON u.date_utc = d.day";
constexpr const char* kReadToolsSQL =
    "SELECT tool, api_sats FROM kavrel_tool_usage WHERE date_utc = $1::date ORDER BY tool";
constexpr const char* kReadClientsSQL =
    "SELECT client, api_sats FROM kavrel_client_usage WHERE date_utc = $1::date ORDER BY client";
constexpr const char* kReadPauseSQL =
    "SELECT " KAVREL_RFC3339("paused_at") ", reason FROM kavrel_pause WHERE id = 1";
constexpr const char* kPauseSQL =
    "INSERT INTO kavrel_pause AS p (id, paused_at, reason) VALUES (1, now(), $1)"
    " ON CONFLICT (id) DO UPDATE SET paused_at = EXCLUDED.paused_at, reason = EXCLUDED.reason"
    " RETURNING " KAVREL_RFC3339("p.paused_at") ", p.reason";
constexpr const char* kResumeSQL = "DELETE FROM kavrel_pause WHERE id = 1";
// A call's time: when it was journaled, so that the calls of one transaction (a
// batch of bookings) come out in the order they were booked, but never past the
// end of the UTC day the transaction books on.
#define KAVREL_CALL_TIME                                                                              \
    "LEAST(clock_timestamp(), (CAST(now() AT TIME ZONE 'UTC' AS date) + 1)::timestamp AT TIME ZONE 'UTC'" \
    " - interval '1 microsecond')"
constexpr const char* kInsertCallSQL =
    "INSERT INTO kavrel_calls (call_id, started_at, tool, price_sats, payment, outcome, host, pid, mcp_client,"
    " client, client_id) VALUES ($1, " KAVREL_CALL_TIME ", $2, $3::bigint, $4, $5, $6, $7::bigint, $8, $9, $10)";
constexpr const char* kSettleCallSQL =
    "UPDATE kavrel_calls SET outcome = $2, http_status = $3::integer, duration_ms = $4::bigint WHERE call_id = $1";
constexpr const char* kReadCallsSQL =
    "SELECT call_id, " KAVREL_RFC3339("started_at") ", tool, price_sats, payment, outcome, http_status,"
    " duration_ms, host, pid, mcp_client, client, client_id FROM kavrel_calls"
    " WHERE started_at >= CAST($1 AS date)::timestamp AT TIME ZONE 'UTC'"
    " AND started_at < (CAST($2 AS date) + 1)::timestamp AT TIME ZONE 'UTC'"
    " ORDER BY started_at, call_id";

// The ledger's tables: what creates each, and the columns the ledger relies on.
struct Column {
    const char* name;
    uint32_t type;
    const char* typeName;
};
struct Table {
    const char* name;
    std::string_view create;
    std::string_view index;  // made with the table; may be empty
    std::vector<Column> columns;
    std::string_view migrate = {};  // adds columns a table of an earlier version lacks; may be empty
};
const std::vector<Table>& tables() {
    static const std::vector<Table> all = {
        {"kavrel_usage", kLedgerTableSQL, "",
         {{"date_utc", kDateOid, "date"},
          {"api_sats", kBigintOid, "bigint"},
          {"successful_calls", kBigintOid, "bigint"},
          {"qel402_topup_sats", kBigintOid, "bigint"}}},
        {"kavrel_tool_usage", kToolUsageTableSQL, "",
         {{"date_utc", kDateOid, "date"}, {"tool", kTextOid, "text"}, {"api_sats", kBigintOid, "bigint"}}},
        {"kavrel_client_usage", kClientUsageTableSQL, "",
         {{"date_utc", kDateOid, "date"}, {"client", kTextOid, "text"}, {"api_sats", kBigintOid, "bigint"}}},
        {"kavrel_pause", kPauseTableSQL, "",
         {{"id", kIntegerOid, "integer"}, {"paused_at", kTimestamptzOid, "timestamp with time zone"},
          {"reason", kTextOid, "text"}}},
        {"kavrel_calls", kCallsTableSQL, kCallsIndexSQL,
         {{"call_id", kTextOid, "text"},
          {"started_at", kTimestamptzOid, "timestamp with time zone"},
          {"tool", kTextOid, "text"},
          {"price_sats", kBigintOid, "bigint"},
          {"payment", kTextOid, "text"},
          {"outcome", kTextOid, "text"},
          {"http_status", kIntegerOid, "integer"},
          {"duration_ms", kBigintOid, "bigint"},
          {"host", kTextOid, "text"},
          {"pid", kBigintOid, "bigint"},
          {"mcp_client", kTextOid, "text"},
          {"client", kTextOid, "text"},
          {"client_id", kTextOid, "text"}},
         kCallsIdentityColumnsSQL},
        {"kavrel_policy", kPolicyTableSQL, "",
         {{"key", kTextOid, "text"},
          {"value", kTextOid, "text"},
          {"set_by", kTextOid, "text"},
          {"host", kTextOid, "text"},
          {"set_at", kTimestamptzOid, "timestamp with time zone"}}},
        {"kavrel_policy_changes", kPolicyChangesTableSQL, "",
         {{"changed_at", kTimestamptzOid, "timestamp with time zone"},
          {"key", kTextOid, "text"},
          {"value", kTextOid, "text"},
          {"changed_by", kTextOid, "text"},
          {"host", kTextOid, "text"}}},
    };
    return all;
}

// The day of a statement: the given one ($1), else the server's UTC date.
#define KAVREL_DAY "COALESCE($1::date, CAST(now() AT TIME ZONE 'UTC' AS date))"

// The statements of a change, prepared once per connection. A change is two
// round trips: the first opens the transaction, creates the day's row when
// missing and locks it until the transaction ends (the no-op update is what
// takes the lock when the row exists), and reads it with the tool's counter and
// the pause switch; the second stores the new counters and the journal row and
// commits. Every writer of a day's rows holds the day's lock first, so the
// tool's row needs no lock of its own: it is read after the day's is taken and
// written before COMMIT.
const platform::PgStatement kBegin{"kavrel_begin", "BEGIN ISOLATION LEVEL READ COMMITTED"};
const platform::PgStatement kCommit{"kavrel_commit", "COMMIT"};
const platform::PgStatement kRollback{"kavrel_rollback", "ROLLBACK"};
const platform::PgStatement kLockDay{
    "kavrel_lock_day",
    "INSERT INTO kavrel_usage AS u (date_utc, api_sats, successful_calls, qel402_topup_sats)"
    " VALUES (" KAVREL_DAY ", 0, 0, 0) ON CONFLICT (date_utc) DO UPDATE SET api_sats = u.api_sats"};
// $2: the tool, $3 the identity, each NULL for none.
const platform::PgStatement kReadLocked{
    "kavrel_read_locked",
    "SELECT CAST(u.date_utc AS text), u.api_sats, u.successful_calls, u.qel402_topup_sats,"
    " (SELECT t.api_sats FROM kavrel_tool_usage AS t WHERE t.date_utc = u.date_utc AND t.tool = $2::text), "
    KAVREL_RFC3339("p.paused_at") ", p.reason, " KAVREL_RFC3339("now()") ", "
    "(SELECT CAST(json_object_agg(k.key, k.value) AS text) FROM kavrel_policy AS k),"
    " (SELECT c.api_sats FROM kavrel_client_usage AS c WHERE c.date_utc = u.date_utc AND c.client = $3::text)"
    " FROM kavrel_usage AS u LEFT JOIN kavrel_pause AS p ON p.id = 1 WHERE u.date_utc = " KAVREL_DAY};
const platform::PgStatement kStoreDay{
    "kavrel_store_day",
    "UPDATE kavrel_usage SET api_sats = $2::bigint, successful_calls = $3::bigint, qel402_topup_sats = $4::bigint"
    " WHERE date_utc = $1::date"};
const platform::PgStatement kStoreTool{
    "kavrel_store_tool",
    "INSERT INTO kavrel_tool_usage AS t (date_utc, tool, api_sats) VALUES ($1::date, $2::text, $3::bigint)"
    " ON CONFLICT (date_utc, tool) DO UPDATE SET api_sats = EXCLUDED.api_sats"};
const platform::PgStatement kStoreClient{
    "kavrel_store_client",
    "INSERT INTO kavrel_client_usage AS c (date_utc, client, api_sats) VALUES ($1::date, $2::text, $3::bigint)"
    " ON CONFLICT (date_utc, client) DO UPDATE SET api_sats = EXCLUDED.api_sats"};
const platform::PgStatement kJournalCall{"kavrel_journal_call", kInsertCallSQL};

constexpr const char* kReadPolicySQL =
    "SELECT key, value, set_by, host, " KAVREL_RFC3339("set_at") " FROM kavrel_policy ORDER BY key";
constexpr const char* kSetPolicySQL =
    "WITH changed AS (INSERT INTO kavrel_policy AS p (key, value, set_by, host, set_at)"
    " VALUES ($1, $2, $3, $4, now()) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value,"
    " set_by = EXCLUDED.set_by, host = EXCLUDED.host, set_at = EXCLUDED.set_at RETURNING p.set_at)"
    " INSERT INTO kavrel_policy_changes (changed_at, key, value, changed_by, host)"
    " SELECT set_at, $1, $2, $3, $4 FROM changed RETURNING " KAVREL_RFC3339("changed_at");
constexpr const char* kUnsetPolicySQL =
    "WITH removed AS (DELETE FROM kavrel_policy WHERE key = $1 RETURNING key)"
    " INSERT INTO kavrel_policy_changes (changed_at, key, value, changed_by, host)"
    " SELECT now(), $1, NULL, $2, $3 FROM removed RETURNING " KAVREL_RFC3339("changed_at");
constexpr const char* kReadPolicyChangesSQL =
    "SELECT " KAVREL_RFC3339("changed_at") ", key, value, changed_by, host FROM kavrel_policy_changes"
    " ORDER BY changed_at, key";

// The policy's values as the locked read returns them: a JSON object of texts, or NULL.
Result<Policy> decodePolicyValues(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->isObject()) return platform::fail("the fleet policy is not a JSON object");
    Policy p;
    for (const json::Member& m : v->asObject()) {
        if (!m.value.isString()) return platform::fail("the fleet policy's value of " + m.key + " is not text");
        p[m.key].value = m.value.asString();
    }
    return p;
}
const platform::PgStatement kJournalSettlement{"kavrel_journal_settlement", kSettleCallSQL};

// The journal row of a booked or refused call, at the transaction's time.
platform::PgStep insertCall(const CallRecord& c) {
    return {&kJournalCall,
            {c.id, c.tool, std::to_string(c.priceSats), c.payment, std::string(outcomeName(c.outcome)), c.host,
             std::to_string(c.pid), c.mcpClient, c.client, c.clientId}};
}

std::vector<PgParam> settlementParams(const std::string& id, const Settlement& st) {
    return {id, std::string(outcomeName(st.outcome)),
            st.httpStatus != 0 ? PgParam(std::to_string(st.httpStatus)) : std::nullopt,
            st.durationMs >= 0 ? PgParam(std::to_string(st.durationMs)) : std::nullopt};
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

Error dbError(Error e, std::string_view table = "kavrel_usage") {
    if (isShapeError(e)) return Error::wrap("ledger table " + std::string(table) + " has the wrong shape", std::move(e));
    return Error::wrap("ledger database", std::move(e));
}

bool isDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

Result<int64_t> counter(std::string_view t) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return platform::fail("unexpected counter " + std::string(t));
    return v;
}

// The day as text, then the three counters (NULL for a day without a row), from
// column 0 of the one row of `r`.
Result<UsageState> decodeCounters(const PgResult& r) {
    if (r.rows() != 1 || r.columns() < 4) return platform::fail("unexpected result shape");
    UsageState s;
    s.DateUTC = std::string(r.text(0, 0));
    if (!isDate(s.DateUTC)) return platform::fail("unexpected date form " + s.DateUTC);
    int64_t UsageState::*const counters[] = {&UsageState::APISats, &UsageState::Calls, &UsageState::TopupSats};
    for (int i = 0; i < 3; ++i) {
        if (r.isNull(0, i + 1)) continue;
        auto v = counter(r.text(0, i + 1));
        if (!v) return platform::fail(v.error());
        s.*counters[i] = *v;
    }
    return s;
}

// The row of a lock script: the counters, the tool's counter, the pause
// switch's time and reason, the transaction's time, the policy's values, and
// `client`'s counter (into usage.ClientSats, when the identity has a row).
Result<DatabaseLedger::DayRow> decodeLockRow(const PgResult& r, const std::string& client) {
    if (r.columns() != 10) return platform::fail("unexpected result shape");
    auto s = decodeCounters(r);
    if (!s) return platform::fail(s.error());
    DatabaseLedger::DayRow row{std::move(*s), 0, std::nullopt, std::string(r.text(0, 7))};
    if (!r.isNull(0, 4)) {
        auto v = counter(r.text(0, 4));
        if (!v) return platform::fail(v.error());
        row.toolSats = *v;
    }
    if (!r.isNull(0, 5)) row.pause = Pause{std::string(r.text(0, 5)), std::string(r.text(0, 6))};
    if (!r.isNull(0, 8)) row.policyValues = std::string(r.text(0, 8));
    if (!client.empty() && !r.isNull(0, 9)) {
        auto v = counter(r.text(0, 9));
        if (!v) return platform::fail(v.error());
        row.usage.ClientSats[client] = *v;
    }
    return row;
}

// Checks the columns of the ledger's tables; creates a table that is missing.
Result<void> prepareTables(PgConnection& c) {
    for (const Table& table : tables()) {
        std::string probeSQL = "SELECT ";
        for (size_t i = 0; i < table.columns.size(); ++i) probeSQL += (i ? ", " : "") + std::string(table.columns[i].name);
        probeSQL += " FROM " + std::string(table.name) + " LIMIT 0";
        for (int attempt = 0;; ++attempt) {
            auto probe = c.exec(probeSQL);
            if (probe) {
                for (size_t i = 0; i < table.columns.size(); ++i) {
                    const Column& col = table.columns[i];
                    if (probe->columnType(static_cast<int>(i)) != col.type) {
                        return platform::fail(Error::wrap(
                            "ledger table " + std::string(table.name) + " has the wrong shape",
                            Error("column \"" + std::string(col.name) + "\" is not of type " + col.typeName)));
                    }
                }
                break;
            }
            // A table of an earlier version gets the columns it lacks, once.
            if (platform::sqlStateOf(probe.error()) == "42703" && !table.migrate.empty() && attempt == 0) {
                if (auto altered = c.exec(std::string(table.migrate)); !altered)
                    return platform::fail(dbError(altered.error(), table.name));
                continue;
            }
            // Only a missing table is created, once; two clients may race to create it.
            if (platform::sqlStateOf(probe.error()) != "42P01" || attempt > 0)
                return platform::fail(dbError(probe.error(), table.name));
            auto created = c.exec(std::string(table.create));
            if (created && !table.index.empty()) created = c.exec(std::string(table.index));
            if (!created) {
                const std::string state = platform::sqlStateOf(created.error());
                // Another client's CREATE of the same table may win the race
                // on the table's name or on its row type's.
                if (state != "42P07" && state != "42710" && state != "23505")
                    return platform::fail(dbError(created.error(), table.name));
            }
        }
    }
    return {};
}

// Whether `err` came from a connection kept since an earlier operation that had
// died meanwhile (say the server was restarted), rather than from a server that
// does not answer now.
bool diedUnused(const Error& err, bool reused, bool alive) {
    return reused && !alive && err.find<platform::PgNoAnswer>() == nullptr;
}

void backOff(int attempt) {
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
    // Dates come back as text; ISO is the one form decodeCounters reads.
    auto c = PgConnection::open(conninfo_, {timeout_, {{"DateStyle", "ISO"}}});
    if (!c) return platform::failWrap("cannot connect to the ledger database", c.error());
    if (auto ok = prepareTables(*c); !ok) return platform::fail(ok.error());
    conn_ = std::move(*c);
    return &*conn_;
}

Result<PgResult> DatabaseLedger::run(std::string_view sql, const std::vector<PgParam>& params) {
    for (bool again = true;; again = false) {
        const bool reused = conn_ && conn_->usable();
        auto c = connection();
        if (!c) return platform::fail(c.error());
        auto r = (*c)->exec(sql, params);
        if (r) return r;
        // A kept connection may have died since its last use (say the server was
        // restarted); a statement it never ran can simply be asked again on a new one.
        if (again && diedUnused(r.error(), reused, (*c)->usable())) continue;
        return platform::fail(dbError(r.error()));
    }
}

Result<UsageState> DatabaseLedger::readToday() {
    auto r = run(kReadSQL, {today()});
    if (!r) return platform::fail(r.error());
    auto s = decodeCounters(*r);
    if (!s) return platform::fail(dbError(s.error()));
    auto tools = run(kReadToolsSQL, {s->DateUTC});
    if (!tools) return platform::fail(tools.error());
    for (int i = 0; i < tools->rows(); ++i) {
        auto v = counter(tools->text(i, 1));
        if (!v) return platform::fail(dbError(v.error()));
        s->ToolSats[std::string(tools->text(i, 0))] = *v;
    }
    auto clients = run(kReadClientsSQL, {s->DateUTC});
    if (!clients) return platform::fail(clients.error());
    for (int i = 0; i < clients->rows(); ++i) {
        auto v = counter(clients->text(i, 1));
        if (!v) return platform::fail(dbError(v.error()));
        s->ClientSats[std::string(clients->text(i, 0))] = *v;
    }
    return s;
}

Result<DatabaseLedger::DayRow> DatabaseLedger::change(const PgParam& day, const std::string& tool,
                                                      const std::string& client, ToolRow toolRow,
                                                      const std::function<Result<void>(DayRow&)>& rule,
                                                      const std::function<void(const DayRow&, Steps&)>& store,
                                                      const std::function<void(const DayRow&, const Error&, Steps&)>& refused) {
    Change one{.day = day, .tool = tool, .client = client, .toolRow = toolRow, .rule = rule, .store = store, .refused = refused};
    changes(std::span(&one, 1));
    return std::move(one.result);
}

void DatabaseLedger::changes(std::span<Change> all) {
    auto failAll = [&](const Error& err) {
        for (Change& ch : all) ch.result = platform::fail(err);
    };
    for (const Change& ch : all) {
        if (ch.day && !isDate(*ch.day)) return failAll(Error("invalid day " + *ch.day));
    }
    bool reconnected = false;
    for (int attempt = 1;; ++attempt) {
        const bool reused = conn_ && conn_->usable();
        auto conn = connection();
        if (!conn) return failAll(conn.error());
        PgConnection& c = **conn;

        // Each change of this attempt: refused (with the row it saw) or stored.
        std::vector<std::optional<Error>> refusal(all.size());
        std::vector<std::optional<DayRow>> rows(all.size());
        bool committing = false, anyStored = false;
        auto outcome = [&]() -> Result<void> {
            // Each change locks and reads its rows after the changes before it
            // have stored theirs, in the same transaction: it sees what they
            // left. Its stores go out with the next one's lock and read. A
            // change that reads the very rows the change before it read (the
            // same day and tool) is given them as that one left them, which is
            // what reading them again would give: they stay locked, and all
            // they hold was just stored. Whatever kReadLocked reads must be in
            // the key for that to hold.
            Steps pending = {{&kBegin, {}}};
            std::vector<PgParam> lockedDays;
            std::optional<std::string> serverDay;  // what an unnamed day is in this transaction
            std::optional<std::pair<std::vector<PgParam>, DayRow>> last;
            auto keyOf = [&](const Change& ch) {
                PgParam day = ch.day ? ch.day : serverDay ? PgParam(*serverDay) : std::nullopt;
                return std::vector<PgParam>{day, ch.tool.empty() ? std::nullopt : PgParam(ch.tool),
                                            ch.client.empty() ? std::nullopt : PgParam(ch.client)};
            };
            for (size_t i = 0; i < all.size(); ++i) {
                const Change& ch = all[i];
                if (!ch.rule) {  // journal only: nothing to lock or read
                    rows[i] = DayRow{};
                    ch.store(*rows[i], pending);
                    anyStored = true;
                    continue;
                }
                std::optional<DayRow> row;
                if (auto key = keyOf(ch); last && key[0] && last->first == key) {
                    row = last->second;
                } else {
                    const PgParam toolParam = key[1], clientParam = key[2];
                    // A day's row stays locked until COMMIT once a change of the
                    // batch has locked it.
                    if (std::find(lockedDays.begin(), lockedDays.end(), key[0]) == lockedDays.end() || !key[0]) {
                        pending.push_back({&kLockDay, {ch.day}});
                        lockedDays.push_back(key[0]);
                    }
                    pending.push_back({&kReadLocked, {ch.day, toolParam, clientParam}});
                    auto locked = c.execPipeline(pending);
                    pending.clear();
                    if (!locked) return platform::fail(locked.error());
                    auto read = decodeLockRow(*locked, ch.client);
                    if (!read) return platform::fail(read.error());
                    if (!ch.day) {
                        serverDay = read->usage.DateUTC;
                        lockedDays.push_back(serverDay);
                    }
                    row = std::move(*read);
                }
                const int64_t toolSatsRead = row->toolSats;
                const auto clientIt = row->usage.ClientSats.find(ch.client);
                const bool clientHadRow = clientIt != row->usage.ClientSats.end();
                const int64_t clientRead = clientHadRow ? clientIt->second : 0;
                if (auto ok = ch.rule(*row); !ok) {
                    refusal[i] = ok.error();
                    rows[i] = std::move(*row);
                    last = {keyOf(ch), *rows[i]};
                    continue;
                }
                const UsageState& u = row->usage;
                pending.push_back({&kStoreDay,
                                   {u.DateUTC, std::to_string(u.APISats), std::to_string(u.Calls),
                                    std::to_string(u.TopupSats)}});
                if (!ch.tool.empty() && (ch.toolRow == ToolRow::Always || row->toolSats != toolSatsRead))
                    pending.push_back({&kStoreTool, {u.DateUTC, ch.tool, std::to_string(row->toolSats)}});
                if (auto it = u.ClientSats.find(ch.client); !ch.client.empty() && it != u.ClientSats.end() &&
                                                            (ch.toolRow == ToolRow::Always || !clientHadRow ||
                                                             it->second != clientRead))
                    pending.push_back({&kStoreClient, {u.DateUTC, ch.client, std::to_string(it->second)}});
                ch.store(*row, pending);
                rows[i] = std::move(*row);
                last = {keyOf(ch), *rows[i]};
                anyStored = true;
            }
            // Every change refused: nothing to commit (the rollback below ends it).
            if (!anyStored) return platform::fail("refused");
            // What records a refusal goes into the transaction of the others.
            for (size_t i = 0; i < all.size(); ++i)
                if (refusal[i]) all[i].refused(*rows[i], *refusal[i], pending);
            pending.push_back({&kCommit, {}});
            committing = true;
            if (auto ok = c.execPipeline(pending); !ok) return platform::fail(ok.error());
            return {};
        }();
        if (outcome) {
            for (size_t i = 0; i < all.size(); ++i) {
                if (refusal[i]) all[i].result = platform::fail(*refusal[i]);
                else all[i].result = std::move(*rows[i]);
            }
            return;
        }
        const bool allRefused = !anyStored && std::all_of(refusal.begin(), refusal.end(), [](const auto& r) {
            return r.has_value();
        });

        const Error& err = outcome.error();
        if (committing && !c.usable()) {
            return failAll(Error::wrap(
                "ledger database: the connection was lost while committing; the change may or may not be stored",
                err));
        }
        // Whatever the transaction did is undone; a lost connection undoes it anyway,
        // and one that cannot roll back is not used again. After refusals, what
        // records them runs right after the rollback, in the same round trip.
        Steps after = {{&kRollback, {}}};
        if (allRefused)
            for (size_t i = 0; i < all.size(); ++i) all[i].refused(*rows[i], *refusal[i], after);
        auto rolledBack = c.usable() ? c.execPipeline(after) : Result<PgResult>(platform::fail("lost"));
        const bool alive =
            c.usable() && (rolledBack || after.size() == 1 || c.execPipeline(std::span(after).first(1)).has_value());
        if (!alive) conn_.reset();
        if (allRefused) {
            if (!rolledBack && after.size() > 1) return failAll(dbError(rolledBack.error()));
            for (size_t i = 0; i < all.size(); ++i) all[i].result = platform::fail(*refusal[i]);
            return;
        }
        if (isRetryable(err) && attempt < kMaxAttempts) {
            backOff(attempt);
            continue;
        }
        // A kept connection that died before COMMIT stored nothing: run it once more
        // on a new one.
        if (!reconnected && diedUnused(err, reused, alive)) {
            reconnected = true;
            continue;
        }
        if (isRetryable(err)) {
            return failAll(Error::wrap("ledger database: gave up after " + std::to_string(kMaxAttempts) + " attempts",
                                       err));
        }
        return failAll(dbError(err));
    }
}

DatabaseLedger::Change DatabaseLedger::bookingChange(const BookingRequest& request, Booking& booking) {
    booking = Booking{"", request.apiSats, request.topupSats, request.tool, request.call, request.client};
    return Change{
        .day = today(),
        .tool = request.tool,
        .client = request.client,
        .toolRow = ToolRow::Always,
        .rule =
            [this, &request](DayRow& r) -> Result<void> {
                // The fleet policy as the locked read of this step saw it.
                Policy policy;
                if (request.limits && !r.policyValues.empty()) {
                    auto values = decodePolicyValues(r.policyValues);
                    if (!values) return platform::fail(dbError(values.error(), "kavrel_policy"));
                    policy = std::move(*values);
                }
                auto limits = bookingLimits(budgets_, request, policy);
                if (!limits) return platform::fail(limits.error());
                return applyBooking(r.usage, r.toolSats, *limits, request, r.pause);
            },
        .store =
            [&booking](const DayRow& r, Steps& steps) {
                if (!booking.call) return;
                booking.call->time = r.now;
                booking.call->outcome = CallOutcome::Uncertain;
                steps.push_back(insertCall(*booking.call));
            },
        .refused =
            [&booking](const DayRow&, const Error& refusal, Steps& steps) {
                const auto* why = refusal.find<BookingRefusal>();
                if (!booking.call || why == nullptr) return;
                CallRecord refused = *booking.call;
                refused.outcome = why->outcome;
                steps.push_back(insertCall(refused));
            },
    };
}

DatabaseLedger::Change DatabaseLedger::settlementChange(const Booking& booking, const Settlement& settlement) {
    // An uncertain outcome leaves every counter as it stands: only the journal row changes.
    if (settlement.outcome == CallOutcome::Uncertain) {
        return Change{.store = [&booking, &settlement](const DayRow&, Steps& steps) {
            if (booking.call) steps.push_back({&kJournalSettlement, settlementParams(booking.call->id, settlement)});
        }};
    }
    return Change{
        .day = booking.dateUTC,
        .tool = booking.tool,
        .client = booking.client,
        .toolRow = ToolRow::WhenChanged,
        .rule =
            [&booking, &settlement](DayRow& r) -> Result<void> {
                applySettlement(r.usage, r.toolSats, booking, settlement.outcome == CallOutcome::Succeeded,
                                settlement.paidTopupSats);
                return {};
            },
        .store =
            [&booking, &settlement](const DayRow&, Steps& steps) {
                if (booking.call) steps.push_back({&kJournalSettlement, settlementParams(booking.call->id, settlement)});
            },
        .refused = [](const DayRow&, const Error&, Steps&) {},
    };
}

Result<Booking> DatabaseLedger::book(const BookingRequest& request) {
    Booking booking;
    Change ch = bookingChange(request, booking);
    auto row = change(ch.day, ch.tool, ch.client, ch.toolRow, ch.rule, ch.store, ch.refused);
    if (!row) return platform::fail(row.error());
    booking.dateUTC = row->usage.DateUTC;
    return booking;
}

Result<void> DatabaseLedger::settle(const Booking& booking, const Settlement& settlement) {
    if (settlement.outcome == CallOutcome::Uncertain) {
        if (!booking.call) return {};
        auto r = run(kSettleCallSQL, settlementParams(booking.call->id, settlement));
        if (!r) return platform::fail(r.error());
        return {};
    }
    Change ch = settlementChange(booking, settlement);
    auto row = change(ch.day, ch.tool, ch.client, ch.toolRow, ch.rule, ch.store, ch.refused);
    if (!row) return platform::fail(row.error());
    return {};
}

void DatabaseLedger::writeBatch(std::span<LedgerStep> steps) {
    // One step is a transaction of its own, as book and settle make it.
    if (steps.size() <= 1) return Ledger::writeBatch(steps);
    std::vector<Booking> bookings(steps.size());
    std::vector<Change> all;
    all.reserve(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].request != nullptr) all.push_back(bookingChange(*steps[i].request, bookings[i]));
        else all.push_back(settlementChange(*steps[i].booking, *steps[i].settlement));
    }
    changes(all);
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!all[i].result) {
            steps[i].result = platform::fail(all[i].result.error());
        } else if (steps[i].request != nullptr) {
            bookings[i].dateUTC = all[i].result->usage.DateUTC;
            steps[i].result = std::move(bookings[i]);
        } else {
            steps[i].result = Booking{};
        }
    }
}

Result<std::optional<Pause>> DatabaseLedger::readPause() {
    auto r = run(kReadPauseSQL);
    if (!r) return platform::fail(r.error());
    if (r->rows() == 0) return std::nullopt;
    return Pause{std::string(r->text(0, 0)), std::string(r->text(0, 1))};
}

Result<Pause> DatabaseLedger::pause(const std::string& reason) {
    auto r = run(kPauseSQL, {reason});
    if (!r) return platform::fail(r.error());
    if (r->rows() != 1) return platform::fail(dbError(Error("unexpected result shape")));
    return Pause{std::string(r->text(0, 0)), std::string(r->text(0, 1))};
}

Result<bool> DatabaseLedger::resume() {
    auto r = run(kResumeSQL);
    if (!r) return platform::fail(r.error());
    return r->affectedRows() > 0;
}

Result<void> DatabaseLedger::admit(const CallRecord& call) {
    auto paused = readPause();
    if (!paused) return platform::fail(paused.error());
    if (!*paused) return {};
    auto r = run(kInsertCallSQL, {call.id, call.tool, std::to_string(call.priceSats), call.payment,
                                  std::string(outcomeName(CallOutcome::RefusedPause)), call.host,
                                  std::to_string(call.pid), call.mcpClient, call.client, call.clientId});
    if (!r) return platform::fail(r.error());
    return std::unexpected(Error::withPayload(pausedMessage(**paused), BookingRefusal{CallOutcome::RefusedPause}));
}

Result<std::vector<CallRecord>> DatabaseLedger::readCalls(const std::string& since, const std::string& until) {
    auto r = run(kReadCallsSQL, {since, until});
    if (!r) return platform::fail(r.error());
    std::vector<CallRecord> out;
    out.reserve(static_cast<size_t>(r->rows()));
    for (int i = 0; i < r->rows(); ++i) {
        CallRecord c;
        c.id = std::string(r->text(i, 0));
        c.time = std::string(r->text(i, 1));
        c.tool = std::string(r->text(i, 2));
        c.payment = std::string(r->text(i, 4));
        c.host = std::string(r->text(i, 8));
        c.mcpClient = std::string(r->text(i, 10));
        c.client = std::string(r->text(i, 11));
        c.clientId = std::string(r->text(i, 12));
        auto outcome = parseOutcome(r->text(i, 5));
        if (!outcome) return platform::fail(dbError(Error("unknown outcome " + std::string(r->text(i, 5)))));
        c.outcome = *outcome;
        for (auto [column, out] : {std::pair<int, int64_t*>{3, &c.priceSats}, {7, &c.durationMs}, {9, &c.pid}}) {
            if (r->isNull(i, column)) continue;
            auto v = counter(r->text(i, column));
            if (!v) return platform::fail(dbError(v.error()));
            *out = *v;
        }
        if (!r->isNull(i, 6)) {
            auto v = counter(r->text(i, 6));
            if (!v) return platform::fail(dbError(v.error()));
            c.httpStatus = static_cast<int>(*v);
        }
        out.push_back(std::move(c));
    }
    return out;
}

Result<Policy> DatabaseLedger::readPolicy() {
    auto r = run(kReadPolicySQL);
    if (!r) return platform::fail(r.error());
    Policy p;
    for (int i = 0; i < r->rows(); ++i)
        p[std::string(r->text(i, 0))] = PolicyEntry{std::string(r->text(i, 1)), std::string(r->text(i, 2)),
                                                    std::string(r->text(i, 3)), std::string(r->text(i, 4))};
    return p;
}

Result<std::optional<PolicyChange>> DatabaseLedger::changePolicy(const PolicyChange& change) {
    auto r = change.value ? run(kSetPolicySQL, {change.key, *change.value, change.by, change.host})
                          : run(kUnsetPolicySQL, {change.key, change.by, change.host});
    if (!r) return platform::fail(r.error());
    if (r->rows() == 0) return std::nullopt;
    PolicyChange made = change;
    made.time = std::string(r->text(0, 0));
    return made;
}

Result<std::vector<PolicyChange>> DatabaseLedger::readPolicyChanges() {
    auto r = run(kReadPolicyChangesSQL);
    if (!r) return platform::fail(r.error());
    std::vector<PolicyChange> out;
    out.reserve(static_cast<size_t>(r->rows()));
    for (int i = 0; i < r->rows(); ++i) {
        PolicyChange c{std::string(r->text(i, 0)), std::string(r->text(i, 1)), std::nullopt,
                       std::string(r->text(i, 3)), std::string(r->text(i, 4))};
        if (!r->isNull(i, 2)) c.value = std::string(r->text(i, 2));
        out.push_back(std::move(c));
    }
    return out;
}

Result<std::string> DatabaseLedger::signingKey() {
    constexpr std::string_view kRead = "SELECT key FROM kavrel_keys WHERE name = 'signing'";
    constexpr std::string_view kInsert =
        "INSERT INTO kavrel_keys (name, key) VALUES ('signing', $1) ON CONFLICT (name) DO NOTHING";
    auto read = run(kRead);
    if (!read && platform::sqlStateOf(read.error()) == "42P01") {
        // Made at the first use; two clients may race to create it.
        auto created = run(kKeysTableSQL);
        if (!created) {
            const std::string state = platform::sqlStateOf(created.error());
            if (state != "42P07" && state != "23505") return platform::fail(created.error());
        }
        read = run(kRead);
    }
    if (!read) return platform::fail(read.error());
    if (read->rows() == 0) {
        auto fresh = newSigningKeyText();
        if (!fresh) return platform::fail(fresh.error());
        if (auto inserted = run(kInsert, {*fresh}); !inserted) return platform::fail(inserted.error());
        read = run(kRead);  // the first insert wins
        if (!read) return platform::fail(read.error());
    }
    if (read->rows() != 1) return platform::fail(dbError(Error("unexpected result shape"), "kavrel_keys"));
    auto key = parseSigningKey(read->text(0, 0));
    if (!key) return platform::fail(dbError(Error("the signing key is not 32 bytes"), "kavrel_keys"));
    return *key;
}

}  // namespace state
