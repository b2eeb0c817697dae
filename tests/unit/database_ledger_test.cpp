// The database ledger against a real PostgreSQL server: the shared rules, the
// database's day, the table, the privileges, the failures it must report, and the
// transactions it must run again.
#include "state/database_ledger.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/postgres.h"

namespace {

using namespace std::chrono_literals;
using state::Booking;
using state::Budgets;
using state::DatabaseLedger;
using state::UsageState;
using testing_support::PostgresServer;

// The password of all three database roles; FailsClosedWithOneClearLine also searches the expected
// error texts for it.
constexpr const char* kPassword = "ledger-s3cret-pw";
using Rows = std::vector<std::vector<std::string>>;
// kLedgerTableSQL without "CREATE TABLE IF NOT EXISTS ", to create it in a schema.
constexpr size_t kCreatePrefix = sizeof "CREATE TABLE IF NOT EXISTS";

// A clock whose UTC date is `day` (YYYY-MM-DD).
platform::Clock dayClock(const std::string& day) {
    // `day` must be a well-formed date, because the number of fields sscanf read is not checked.
    int y = 0;
    unsigned m = 0, d = 0;
    std::sscanf(day.c_str(), "%d-%u-%u", &y, &m, &d);
    // Noon keeps the instant well inside the UTC day: "2031-03-04" becomes 2031-03-04 12:00 UTC.
    const auto t = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} + 12h;
    // The instant is captured by value, so the clock outlives `day` and stands still; a test that
    // needs the date to move must build a new clock for each call.
    return [t] { return std::chrono::system_clock::time_point(t); };
}

// Starts one server for the whole suite and keeps tests apart by schema name alone, so a new test
// must choose a schema that no other test uses. Roles and sessions are shared by the suite: a
// changed role setting or a connection left open by one test can be seen by the next.
class DatabaseLedgerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PostgresServer();
        // A server that did not start is not reported here; SetUp then fails each test with the
        // server's own error.
        if (!server_->ok()) return;
        server_->createUser("ledger", kPassword, "kavrel");
        server_->createUser("limited", kPassword);
        server_->createUser("nogrants", kPassword);
    }
    static void TearDownTestSuite() {
        delete server_;
        // Cleared so that a repeated run of the suite starts from a null pointer.
        server_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the server
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    // A URL whose tables live in `schema` (made for the ledger user when missing).
    static std::string url(const std::string& schema, const std::string& user = "ledger",
                           const std::string& password = kPassword) {
        // Ownership of the schema is what lets `ledger` create tables in it. The other two roles
        // get USAGE, which lets them reach the schema but not create anything there; the privilege
        // tests depend on this difference. IF NOT EXISTS makes a second call for the same schema
        // harmless.
        admin("CREATE SCHEMA IF NOT EXISTS " + schema + " AUTHORIZATION ledger");
        admin("GRANT USAGE ON SCHEMA " + schema + " TO limited, nogrants");
        // The percent-encoded option reads "-c search_path=<schema>", so table names without a
        // schema resolve there. It has to stay last in the URL, because the stall test appends
        // another "-c" setting to it.
        return server_->url(user, password) + "?options=-c%20search_path%3D" + schema;
    }
    // A failed statement is recorded as a non-fatal failure and gives no rows, so the test goes
    // on. Callers that then use .at(0) throw instead of reading past the end.
    static Rows admin(const std::string& sql, const std::vector<platform::PgParam>& params = {}) {
        auto r = server_->query(sql, params, "kavrel");
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : Rows{};
    }
    // Reads the table behind the ledger's back. The columns come in the same order as in row(),
    // and sorting by date makes comparisons over several days stable.
    static Rows rows(const std::string& schema) {
        return admin("SELECT CAST(date_utc AS text), api_sats, successful_calls, qel402_topup_sats FROM " + schema +
                     ".kavrel_usage ORDER BY date_utc");
    }

    // Injected failures: a trigger fails the first `failures` runs with `code`,
    // either at the statement (BEFORE) or at COMMIT (a deferred constraint trigger).
    class FlakyTable {
    public:
        // The initialisers do part of the work: url(schema) creates the schema that the statements
        // below need. The table and its trigger are in place before a test opens its ledger, so
        // the ledger finds this table and does not create one.
        FlakyTable(const std::string& schema, bool atCommit) : schema_(schema), url_(url(schema)) {
            const std::string t = schema + ".kavrel_usage";
            // sizeof counts the terminating NUL, which here stands for the space after EXISTS: 26
            // characters plus 1 skips 27, leaving the text from the table's name onward.
            admin("CREATE TABLE " + schema + "." + std::string(state::kLedgerTableSQL).substr(kCreatePrefix));
            admin("CREATE TABLE " + schema + ".plan (failures int, code text)");
            // The plan is a single row that starts with zero failures, so the trigger lets
            // everything through until plan() is called.
            admin("INSERT INTO " + schema + ".plan VALUES (0, '00000')");
            // A sequence does the counting because nextval() is not undone by a rollback. A
            // counter kept in a table would return to its old value with every aborted
            // transaction, and the trigger would fail forever.
            admin("CREATE SEQUENCE " + schema + ".runs");
            // ON ALL TABLES covers just the tables that exist at this moment, so the grants must
            // follow the CREATE statements. The trigger function runs with the rights of the
            // ledger's role, which therefore needs to read the plan and advance the sequence.
            admin("GRANT ALL ON ALL TABLES IN SCHEMA " + schema + " TO ledger");
            admin("GRANT ALL ON ALL SEQUENCES IN SCHEMA " + schema + " TO ledger");
            // Each run takes the next number and fails while that number is within the plan. With
            // failures = 3, runs 1, 2 and 3 raise the planned code and run 4 passes. The code
            // 'kill' is not an SQLSTATE but makes the session terminate itself. RETURN NEW is
            // needed for the BEFORE trigger, where returning null would drop the row.
            admin("CREATE FUNCTION " + schema + ".fail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                  " IF nextval('" + schema + ".runs') <= (SELECT failures FROM " + schema + ".plan) THEN"
                  "  IF (SELECT code FROM " + schema + ".plan) = 'kill' THEN"
                  "   PERFORM pg_terminate_backend(pg_backend_pid());"
                  "  ELSE RAISE EXCEPTION 'injected failure' USING ERRCODE = (SELECT code FROM " + schema + ".plan);"
                  "  END IF;"
                  " END IF; RETURN NEW; END $$");
            // INITIALLY DEFERRED moves the check to COMMIT: the statement itself succeeds and the
            // error arrives as the answer to the commit. PostgreSQL allows that for constraint
            // triggers only, and those must be AFTER triggers for each row.
            admin(atCommit ? "CREATE CONSTRAINT TRIGGER fail AFTER INSERT OR UPDATE ON " + t +
                                 " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + schema + ".fail()"
                           : "CREATE TRIGGER fail BEFORE INSERT OR UPDATE ON " + t +
                                 " FOR EACH ROW EXECUTE FUNCTION " + schema + ".fail()");
        }
        // The next `failures` trigger runs fail with `code` ("kill": the session ends).
        void plan(int failures, const std::string& code) {
            admin("UPDATE " + schema_ + ".plan SET failures = $1::int, code = $2", {std::to_string(failures), code});
            // The false argument marks the value as not yet used, so the next nextval() returns 1
            // and not 2.
            admin("SELECT setval('" + schema_ + ".runs', 1, false)");
        }
        // How often the trigger ran since plan().
        int runs() {
            // last_value is 1 both before the first nextval() and after it; is_called tells zero
            // runs from one.
            return std::stoi(admin("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + schema_ + ".runs")
                                 .at(0)
                                 .at(0));
        }
        const std::string& ledgerURL() const { return url_; }

    private:
        std::string schema_, url_;
    };

    static PostgresServer* server_;
};
PostgresServer* DatabaseLedgerTest::server_ = nullptr;

// One string for all four counters, such as "2031-03-04 0 2 3": date, API sats, calls, top-up
// sats.
std::string row(const UsageState& s) {
    return s.DateUTC + " " + std::to_string(s.APISats) + " " + std::to_string(s.Calls) + " " +
           std::to_string(s.TopupSats);
}

// Puts every step through the ledger and through the shared rules in memory, then compares the two
// states, so a difference shows at the step that caused it.
TEST_F(DatabaseLedgerTest, BooksRefusesAndSettlesByTheSharedRules) {
    const std::string day = "2031-03-04";
    const Budgets budgets{100, 50};
    DatabaseLedger ledger(url("rules"), budgets, 30s, dayClock(day));
    // The model: the same rules on a record in memory.
    UsageState model{day, 0, 0, 0};
    // Holds accepted bookings only; Settle steps refer to them by position here, not by step
    // number. They are 0: 40/10, 1: 60/0, 2: 0/40 and 3: 30/0 (API/top-up).
    std::vector<Booking> booked;

    struct Step {
        enum { Book, Settle, Lower } op;
        int64_t a = 0, b = 0;  // Book: api, top-up; Settle: booking index, paid; Lower: api, top-up stored
        bool success = false;
        // Null means that the booking must be accepted.
        const char* refusal = nullptr;
    };
    // API/top-up totals through the steps: 40/10, 100/10, then 60/0 once booking 0 fails, 60/40,
    // 90/40, and 90/15 after booking 2 paid 15 of 40. Step two exceeds both budgets and expects
    // the API message, which fixes the order of the checks. The last step would overflow a plain
    // 64-bit addition of 3 and the amount, and must still be refused with the exact numbers.
    const Step steps[] = {
        {Step::Book, 1, 51, false, "daily Qel-402 top-up budget would be exceeded: 0 + 51 > 50 sats"},
        {Step::Book, 101, 51, false, "daily API budget would be exceeded: 0 + 101 > 100 sats"},
        {Step::Book, 40, 10},
        {Step::Book, 60, 0},  // a total equal to the budget is accepted
        {Step::Book, 1, 0, false, "daily API budget would be exceeded: 100 + 1 > 100 sats"},
        {Step::Settle, 0, 0, false},  // failure: both amounts come back
        {Step::Book, 0, 40},
        {Step::Book, 30, 0},
        {Step::Settle, 2, 15, true},  // success: 25 unspent top-up sats come back
        {Step::Settle, 3, 0, true},
        {Step::Lower, 5, 3},           // counters below what open bookings hold
        {Step::Settle, 1, 0, false},   // ends at zero, not below
        {Step::Book, 0, INT64_MAX, false, "daily Qel-402 top-up budget would be exceeded: 3 + 9223372036854775807 > 50 sats"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (st.op == Step::Book) {
            // The booking is tried on a copy, which replaces the model only when accepted, so a
            // refusal cannot change what later steps are compared with.
            UsageState next = model;
            auto want = state::applyBooking(next, budgets, st.a, st.b);
            auto got = ledger.book(st.a, st.b);
            // Fatal on a mismatch, because the lines below read the error or the value according
            // to the expected outcome.
            ASSERT_EQ(got.has_value(), want.has_value());
            if (st.refusal) {
                EXPECT_EQ(got.error().message(), st.refusal);
                EXPECT_EQ(want.error().message(), st.refusal);
            } else {
                EXPECT_EQ(got->dateUTC, day);
                EXPECT_EQ(got->apiSats, st.a);
                EXPECT_EQ(got->topupSats, st.b);
                booked.push_back(*got);
                model = next;
            }
        } else if (st.op == Step::Settle) {
            const Booking& b = booked.at(static_cast<size_t>(st.a));
            // The model and the ledger are given the same booking, outcome and paid amount; the
            // comparison after the branches checks that they agree.
            state::applySettlement(model, b, st.success, st.b);
            auto got = ledger.settle(b, st.success, st.b);
            ASSERT_TRUE(got) << got.error().message();
        } else {
            // No WHERE is needed because the table holds one day's row by now. The call counter is
            // left alone, so the model changes just the same two amounts.
            admin("UPDATE rules.kavrel_usage SET api_sats = $1, qel402_topup_sats = $2", {std::to_string(st.a),
                                                                                           std::to_string(st.b)});
            model.APISats = st.a;
            model.TopupSats = st.b;
        }
        // Reading through the ledger after every step, refusals included, shows what was stored
        // and not just what the call returned.
        auto now = ledger.readToday();
        ASSERT_TRUE(now) << now.error().message();
        EXPECT_EQ(row(*now), row(model));
        // The first two steps were refused: a refusal stores nothing, not even the day.
        EXPECT_EQ(rows("rules").size(), booked.empty() ? 0u : 1u);
    }
    // Settling booking 1 takes 60 from a stored 5 and stops at 0; its top-up part is 0, so the 3
    // stays. The two calls are the successful settlements of bookings 2 and 3.
    EXPECT_EQ(row(model), day + " 0 2 3");
}

TEST_F(DatabaseLedgerTest, SettlesAgainstTheBookingsOwnDayAndKeepsPastDays) {
    std::string day = "2031-12-31";
    const std::string u = url("rollover");
    // The lambda holds `day` by reference and builds a clock at each call, so assigning to `day`
    // moves the ledger to another date while it keeps running. `day` must therefore outlive the
    // ledger.
    DatabaseLedger ledger(u, {1000, 1000}, 30s, [&day] { return dayClock(day)(); });
    auto early = ledger.book(10, 5);
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_EQ(early->dateUTC, "2031-12-31");

    day = "2032-01-01";
    auto fresh = ledger.readToday();
    ASSERT_TRUE(fresh) << fresh.error().message();
    // A day without any booking reads as zeros, although the table already holds the day before.
    EXPECT_EQ(row(*fresh), "2032-01-01 0 0 0");
    auto late = ledger.book(7, 3);
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_EQ(late->dateUTC, "2032-01-01");

    // Yesterday's booking fails today: it comes off yesterday's row only.
    ASSERT_TRUE(ledger.settle(*early, false, 0));
    ASSERT_TRUE(ledger.settle(*late, true, 1));
    // The 31st goes from 10/5 back to 0/0, and its row stays. The 1st keeps its 7 API sats, gives
    // back 2 of 3 top-up sats because 1 was paid, and counts one call.
    EXPECT_EQ(rows("rollover"), (Rows{{"2031-12-31", "0", "0", "0"}, {"2032-01-01", "7", "1", "1"}}));
    auto today = ledger.readToday();
    ASSERT_TRUE(today);
    EXPECT_EQ(row(*today), "2032-01-01 7 1 1");
}

// No clock is passed to this ledger, so the date it books under has to come from the server.
TEST_F(DatabaseLedgerTest, DayIsTheDatabaseServersUTCDate) {
    // The role's own zone and date style must not change the day or its form.
    admin("ALTER ROLE ledger SET timezone = 'Pacific/Kiritimati'");
    // Role settings take effect when a session starts, so both must be set before the ledger
    // connects. Kiritimati is 14 hours ahead of UTC, which makes its local date differ from the
    // UTC date for most of the day; this style would write 4 March 2031 as 04/03/2031.
    admin("ALTER ROLE ledger SET DateStyle = 'SQL, DMY'");
    DatabaseLedger ledger(url("serverday"), {1000, 1000}, 30s);
    auto booked = ledger.book(4, 0);
    // Reset before the first assertion: a fatal failure leaves the test at once, and the settings
    // would stay on the role for the tests that follow.
    admin("ALTER ROLE ledger RESET timezone");
    admin("ALTER ROLE ledger RESET DateStyle");
    ASSERT_TRUE(booked) << booked.error().message();
    const std::string serverDay = admin("SELECT CAST(CAST(now() AT TIME ZONE 'UTC' AS date) AS text)").at(0).at(0);
    EXPECT_EQ(booked->dateUTC, serverDay);
    auto today = ledger.readToday();
    ASSERT_TRUE(today);
    EXPECT_EQ(row(*today), serverDay + " 4 0 0");
    EXPECT_EQ(rows("serverday"), (Rows{{serverDay, "4", "0", "0"}}));
}

TEST_F(DatabaseLedgerTest, CreatesTheTableWhenMissingAndWorksWithTheLeastPrivileges) {
    DatabaseLedger creator(url("created"), {1000, 1000}, 30s, dayClock("2030-01-01"));
    // Reading is enough to create the tables; no booking comes before the checks below.
    auto s = creator.readToday();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(row(*s), "2030-01-01 0 0 0");
    // Compares the whole definition in column order. "<null>" is how the query helper writes an
    // SQL null, here for a date column without a default.
    EXPECT_EQ(admin("SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns"
                    " WHERE table_schema = 'created' AND table_name = 'kavrel_usage' ORDER BY ordinal_position"),
              (Rows{{"date_utc", "date", "NO", "<null>"},
                    {"api_sats", "bigint", "NO", "0"},
                    {"successful_calls", "bigint", "NO", "0"},
                    {"qel402_topup_sats", "bigint", "NO", "0"}}));
    EXPECT_EQ(admin("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid"
                    " AND a.attnum = ANY(i.indkey) WHERE i.indrelid = 'created.kavrel_usage'::regclass"
                    " AND i.indisprimary"),
              (Rows{{"date_utc"}}));
    // The list is complete, so a table added to those made at connect has to be added here too.
    EXPECT_EQ(admin("SELECT tablename FROM pg_tables WHERE schemaname = 'created' ORDER BY tablename"),
              (Rows{{"kavrel_calls"}, {"kavrel_client_usage"}, {"kavrel_pause"}, {"kavrel_policy"}, {"kavrel_policy_changes"},
                    {"kavrel_tool_usage"}, {"kavrel_usage"}}));
    EXPECT_EQ(admin("SELECT indexname FROM pg_indexes WHERE schemaname = 'created' AND tablename = 'kavrel_calls'"
                    " ORDER BY indexname"),
              (Rows{{"kavrel_calls_pkey"}, {"kavrel_calls_started_at"}}));

    // Made by an administrator; the ledger's user may only read, insert and update
    // (and lift the pause).
    const std::string limitedURL = url("granted", "limited");
    // `limited` cannot create tables in this schema, so all seven must exist before its ledger
    // connects.
    for (std::string_view table : {state::kLedgerTableSQL, state::kToolUsageTableSQL, state::kClientUsageTableSQL,
                                   state::kPauseTableSQL,
                                   state::kCallsTableSQL, state::kPolicyTableSQL, state::kPolicyChangesTableSQL})
        admin("CREATE TABLE granted." + std::string(table).substr(kCreatePrefix));
    admin("GRANT SELECT ON granted.kavrel_policy, granted.kavrel_policy_changes TO limited");
    admin("ALTER TABLE granted.kavrel_usage OWNER TO postgres");
    admin("GRANT SELECT, INSERT, UPDATE ON granted.kavrel_usage, granted.kavrel_tool_usage, granted.kavrel_client_usage,"
          " granted.kavrel_calls"
          " TO limited");
    // The pause table is the one table here on which DELETE is granted.
    admin("GRANT SELECT, INSERT, UPDATE, DELETE ON granted.kavrel_pause TO limited");
    DatabaseLedger limited(limitedURL, {1000, 1000}, 30s, dayClock("2030-01-02"));
    auto b = limited.book(9, 2);
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_TRUE(limited.settle(*b, true, 2));
    auto after = limited.readToday();
    ASSERT_TRUE(after) << after.error().message();
    // 9/2 was booked and all 2 top-up sats were paid, so nothing comes back and one call is
    // counted.
    EXPECT_EQ(row(*after), "2030-01-02 9 1 2");
    ASSERT_TRUE(limited.pause("drill")) << "pausing needs no more than these grants";
    EXPECT_TRUE(limited.resume().value());
}

// A journal table made before identities were journaled gets their columns
// from the first ledger that may alter it; its rows read with no identity. A
// user that may not alter it gets one clear line and books nothing.
TEST_F(DatabaseLedgerTest, AJournalTableWithoutIdentitiesGetsTheirColumns) {
    // This form already has mcp_client but neither of the two identity columns.
    const std::string old =
        " (call_id text PRIMARY KEY, started_at timestamptz NOT NULL, tool text NOT NULL,"
        " price_sats bigint NOT NULL, payment text NOT NULL, outcome text NOT NULL, http_status integer,"
        " duration_ms bigint, host text NOT NULL, pid bigint NOT NULL, mcp_client text NOT NULL DEFAULT '')";
    const std::string before = " VALUES ('0000000000000001', '2021-03-01T10:00:00Z', 'echo',"
                               " 1, 'bearer', 'succeeded', 200, 5, 'h', 1, 'claude')";
    for (const std::string schema : {"upgraded", "unaltered"}) {
        (void)url(schema);
        admin("CREATE TABLE " + schema + ".kavrel_calls" + old);
        admin("INSERT INTO " + schema + ".kavrel_calls" + before);
    }
    // PostgreSQL lets only a table's owner (or a superuser) alter it. The two schemas differ in
    // just this: `ledger` owns the journal in one and has plain row privileges in the other.
    admin("ALTER TABLE upgraded.kavrel_calls OWNER TO ledger");
    admin("GRANT SELECT, INSERT, UPDATE ON unaltered.kavrel_calls TO ledger");

    DatabaseLedger ledger(url("upgraded"), {1000, 1000}, 30s, dayClock("2030-03-01"));
    // Naming a client makes the booking count against that client as well, in a table of its own;
    // the 2 sats fit its budget of 5.
    state::BookingRequest req{
        .apiSats = 2, .topupSats = 0, .tool = "echo", .toolCap = {}, .client = "sub-9", .clientBudget = 5, .call = {}};
    state::CallRecord record;
    record.id = "0000000000000002";
    record.tool = "echo";
    record.priceSats = 2;
    record.payment = "bearer";
    record.host = "h";
    record.pid = 2;
    record.mcpClient = "web";
    record.client = "sub-9";
    record.clientId = "app-3";
    // The journal record travels inside the booking request, so one book() call writes both the
    // counters and the journal row.
    req.call = record;
    auto booked = ledger.book(req);
    ASSERT_TRUE(booked) << booked.error().message();
    auto calls = ledger.readCalls("2020-01-01", "2040-01-01");  // journaled at the server's time
    ASSERT_TRUE(calls) << calls.error().message();
    ASSERT_EQ(calls->size(), 2u);
    // The earlier row comes first. Its client name survives the added columns, and both identities
    // read as empty strings.
    EXPECT_EQ((*calls)[0].client + "|" + (*calls)[0].clientId + "|" + (*calls)[0].mcpClient, "||claude");
    EXPECT_EQ((*calls)[1].client + "|" + (*calls)[1].clientId + "|" + (*calls)[1].mcpClient, "sub-9|app-3|web");
    EXPECT_EQ(admin("SELECT client, api_sats FROM upgraded.kavrel_client_usage"), (Rows{{"sub-9", "2"}}));

    DatabaseLedger refused(url("unaltered"), {1000, 1000}, 30s, dayClock("2030-03-01"));
    // This booking carries no identity and no journal record, yet it is refused too: the journal's
    // columns are settled before anything is booked.
    auto failed = refused.book(3, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "ledger database: must be owner of table kavrel_calls");
    EXPECT_EQ(rows("unaltered"), Rows{});
}

// The signing key: its table is made at the first use, not at connect (so a
// user that may not create tables loses nothing else), and every ledger on the
// database reads the first key inserted.
TEST_F(DatabaseLedgerTest, SigningKeyIsOneRowSharedByEveryClient) {
    const std::string shared = url("keys");
    DatabaseLedger a(shared, {1000, 1000}, 30s), b(shared, {1000, 1000}, 30s);
    // Connects and creates the ordinary tables first, so that the count below shows the key table
    // is not among them.
    ASSERT_TRUE(a.readToday());
    EXPECT_EQ(admin("SELECT count(*) FROM pg_tables WHERE schemaname = 'keys' AND tablename = 'kavrel_keys'"),
              (Rows{{"0"}}));
    auto key = a.signingKey();
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->size(), 32u);
    // The second ledger asks after the row exists and must return the stored key, not one of its
    // own.
    EXPECT_EQ(b.signingKey().value(), *key);
    // The 32-byte key is stored as 64 characters, in a single row.
    EXPECT_EQ(admin("SELECT name, length(key) FROM keys.kavrel_keys"), (Rows{{"signing", "64"}}));

    // Without the table and without the right to create it: this alone fails.
    const std::string limitedURL = url("nokeys", "limited");
    for (std::string_view table : {state::kLedgerTableSQL, state::kToolUsageTableSQL, state::kClientUsageTableSQL,
                                   state::kPauseTableSQL,
                                   state::kCallsTableSQL, state::kPolicyTableSQL, state::kPolicyChangesTableSQL})
        admin("CREATE TABLE nokeys." + std::string(table).substr(kCreatePrefix));
    admin("GRANT SELECT ON nokeys.kavrel_policy, nokeys.kavrel_policy_changes TO limited");
    admin("GRANT SELECT, INSERT, UPDATE ON nokeys.kavrel_usage, nokeys.kavrel_tool_usage, nokeys.kavrel_client_usage, nokeys.kavrel_calls"
          " TO limited");
    admin("GRANT SELECT ON nokeys.kavrel_pause TO limited");
    DatabaseLedger limited(limitedURL, {1000, 1000}, 30s);
    ASSERT_TRUE(limited.readToday());
    auto refused = limited.signingKey();
    ASSERT_FALSE(refused);
    // Checks just the start of the message, since the rest is the server's own wording.
    EXPECT_EQ(refused.error().message().rfind("ledger database: ", 0), 0u) << refused.error().message();
    // The refused key must not spoil the connection for ordinary operations.
    EXPECT_TRUE(limited.readToday());
}

// Each case opens a ledger that cannot work and expects booking and settling to fail with the same
// single line, with nothing stored.
TEST_F(DatabaseLedgerTest, FailsClosedWithOneClearLine) {
    const std::string port = std::to_string(server_->port());
    const std::string at = "@127.0.0.1:" + port;
    // Tables of the wrong shape, each in a schema of its own.
    url("intcolumn");
    admin("CREATE TABLE intcolumn.kavrel_usage (date_utc date PRIMARY KEY, api_sats integer NOT NULL,"
          " successful_calls bigint NOT NULL, qel402_topup_sats bigint NOT NULL)");
    admin("ALTER TABLE intcolumn.kavrel_usage OWNER TO ledger");
    url("nocolumn");
    admin("CREATE TABLE nocolumn.kavrel_usage (date_utc date PRIMARY KEY, api_sats bigint NOT NULL,"
          " successful_calls bigint NOT NULL)");
    admin("ALTER TABLE nocolumn.kavrel_usage OWNER TO ledger");
    url("nokey");
    // Every column is right, but nothing makes the day unique. Reading works; a write needs that
    // constraint for its ON CONFLICT clause and fails.
    admin("CREATE TABLE nokey.kavrel_usage (date_utc date, api_sats bigint NOT NULL,"
          " successful_calls bigint NOT NULL, qel402_topup_sats bigint NOT NULL)");
    admin("ALTER TABLE nokey.kavrel_usage OWNER TO ledger");
    url("shared");
    // The shape is right here and no grant follows, so `nogrants` reaches the schema but not the
    // table.
    admin("CREATE TABLE shared." + std::string(state::kLedgerTableSQL).substr(kCreatePrefix));
    admin("ALTER TABLE shared.kavrel_usage OWNER TO postgres");
    const std::string connectFailed = "cannot connect to the ledger database: connection to server at \"127.0.0.1\", port ";
    const std::string wrongShape = "ledger table kavrel_usage has the wrong shape: ";

    const struct {
        std::string name, url, want;
        // False for the table without a unique day alone, which can be read but not written.
        bool readFails = true;
    } cases[] = {
        {"malformed", "postgresql://ledger:" + std::string(kPassword) + "%zz" + at + "/kavrel",
         "cannot connect to the ledger database: connection URI has an invalid %-escape"},
        {"not a connection string", std::string(kPassword),
         "cannot connect to the ledger database: connection string is neither a postgresql:// URI nor key=value pairs"},
        {"wrong password", "postgresql://ledger:wrong-" + std::string(kPassword) + at + "/kavrel",
         connectFailed + port + " failed: FATAL: password authentication failed for user \"ledger\""},
        {"missing database", server_->url("ledger", kPassword, "nope"),
         connectFailed + port + " failed: FATAL: database \"nope\" does not exist"},
        {"nothing listening", "host=127.0.0.1 port=1 user=ledger dbname=kavrel password=" + std::string(kPassword),
         "cannot connect to the ledger database: connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
        {"no privileges", url("shared", "nogrants"), "ledger database: permission denied for table kavrel_usage"},
        {"integer column", url("intcolumn"), wrongShape + "column \"api_sats\" is not of type bigint"},
        {"missing column", url("nocolumn"), wrongShape + "column \"qel402_topup_sats\" does not exist"},
        {"no unique day", url("nokey"),
         wrongShape + "there is no unique or exclusion constraint matching the ON CONFLICT specification", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ledger for each case, so no connection is carried over from the one before.
        DatabaseLedger ledger(c.url, {1000, 1000}, 10s, dayClock("2029-05-05"));
        auto read = ledger.readToday();
        auto booked = ledger.book(1, 1);
        // The booking is made by hand, because book() has just failed and left none to settle.
        auto settled = ledger.settle({"2029-05-05", 1, 1}, false, 0);
        ASSERT_FALSE(booked);
        ASSERT_FALSE(settled);
        EXPECT_EQ(booked.error().message(), c.want);
        EXPECT_EQ(settled.error().message(), c.want);
        EXPECT_EQ(read.has_value(), !c.readFails);
        if (!read) {
            EXPECT_EQ(read.error().message(), c.want);
        }
        // The messages were found equal to `want` above, so searching `want` covers them too. The
        // wrong password contains the real one, so that case would be caught as well.
        EXPECT_EQ(c.want.find(kPassword), std::string::npos);
        EXPECT_EQ(c.want.find('\n'), std::string::npos);
    }
    // The four tables that exist must still be empty after the failed bookings and settlements.
    for (const char* schema : {"intcolumn", "nocolumn", "nokey", "shared"})
        EXPECT_EQ(admin("SELECT count(*) FROM " + std::string(schema) + ".kavrel_usage"), (Rows{{"0"}})) << schema;
}

TEST_F(DatabaseLedgerTest, RunsAbortedTransactionsAgainABoundedNumberOfTimes) {
    // The same cases run twice, because an abort can come back from the statement or, once that
    // has succeeded, from COMMIT.
    for (bool atCommit : {false, true}) {
        SCOPED_TRACE(atCommit ? "at COMMIT" : "at the statement");
        const std::string schema = atCommit ? "flakycommit" : "flakystatement";
        FlakyTable table(schema, atCommit);
        DatabaseLedger ledger(table.ledgerURL(), {1000, 1000}, 30s, dayClock("2028-02-29"));
        // The total that should be stored; it grows by successful bookings only.
        int64_t booked = 0;
        // 40001 (serialization failure) and 40P01 (deadlock) mean the transaction may be run
        // again; 23514 (check violation) does not. Three failures succeed on the fourth attempt,
        // kMaxAttempts - 1 failures leave exactly the last attempt, and kMaxAttempts failures use
        // them all up. The last case plans five failures but must stop after one.
        const struct {
            int failures;
            std::string code;
            bool ok;
            int runs;  // trigger runs that failed, all told
        } cases[] = {
            {3, "40001", true, 3},
            {DatabaseLedger::kMaxAttempts - 1, "40P01", true, DatabaseLedger::kMaxAttempts - 1},
            {DatabaseLedger::kMaxAttempts, "40001", false, DatabaseLedger::kMaxAttempts},
            {5, "23514", false, 1},  // any other failure is not run again
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.code + " x" + std::to_string(c.failures));
            table.plan(c.failures, c.code);
            auto b = ledger.book(10, 0);
            EXPECT_EQ(b.has_value(), c.ok);
            if (b) booked += 10;
            if (!c.ok && c.code == "40001") {
                EXPECT_EQ(b.error().message(), "ledger database: gave up after " +
                                                   std::to_string(DatabaseLedger::kMaxAttempts) +
                                                   " attempts: injected failure");
            } else if (!c.ok) {
                EXPECT_EQ(b.error().message(), "ledger database: injected failure");
            }
            // A lower bound, because a booking that succeeds runs the trigger again after the
            // planned failures. min() matters for the last case, where 5 are planned and 1 is
            // expected.
            EXPECT_GE(table.runs(), std::min(c.failures, c.runs));
            if (!c.ok) {
                // With no success every run was a failure, so the count equals the number of
                // attempts.
                EXPECT_EQ(table.runs(), c.runs);
            }
            // Aborted attempts leave nothing behind: the total is 10 after the first case, then
            // 20, and stays 20 through the two that fail.
            EXPECT_EQ(rows(schema), (Rows{{"2028-02-29", std::to_string(booked), "0", "0"}}));
        }
    }
}

// A connection lost during COMMIT leaves the outcome unknown to the client. Running the booking
// again could count it twice, so it is reported instead.
TEST_F(DatabaseLedgerTest, ConnectionLostAtCommitIsReportedAndNotRunAgain) {
    FlakyTable table("lostcommit", true);
    DatabaseLedger ledger(table.ledgerURL(), {1000, 1000}, 30s, dayClock("2028-03-01"));
    // Opens the connection and stores a first amount while the plan still lets everything pass.
    ASSERT_TRUE(ledger.book(5, 0));
    table.plan(1, "kill");
    auto b = ledger.book(10, 0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(),
              "ledger database: the connection was lost while committing; the change may or may not be stored: "
              "terminating connection due to administrator command");
    // A second attempt would have run the trigger a second time.
    EXPECT_EQ(table.runs(), 1);
    // Here the server ended the session before the commit, so nothing was stored;
    // the next operation opens a new connection by itself.
    EXPECT_EQ(rows("lostcommit"), (Rows{{"2028-03-01", "5", "0", "0"}}));
    // The trigger's next run is number 2, beyond the one planned failure, so this booking passes
    // and the total becomes 5 + 1.
    auto again = ledger.book(1, 0);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(rows("lostcommit"), (Rows{{"2028-03-01", "6", "0", "0"}}));
}

TEST_F(DatabaseLedgerTest, KeptConnectionLostBetweenOperationsIsOpenedAgain) {
    DatabaseLedger ledger(url("reconnect"), {1000, 1000}, 30s, dayClock("2028-04-01"));
    ASSERT_TRUE(ledger.book(2, 0));
    // Ends every session it lists and returns one row for each, so the size of the result is also
    // the number of connections the ledger held. It counts by role, so no other session of
    // `ledger` may be open.
    const std::string sessions =
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'ledger' AND datname = 'kavrel'";
    EXPECT_EQ(admin(sessions).size(), 1u);
    auto b = ledger.book(3, 0);
    ASSERT_TRUE(b) << b.error().message();
    // One session again: the ledger replaced the dead connection and did not add to it. This query
    // ends the new session too, so the read below has to reconnect as well.
    EXPECT_EQ(admin(sessions).size(), 1u);
    auto r = ledger.readToday();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(row(*r), "2028-04-01 5 0 0");
    EXPECT_EQ(rows("reconnect"), (Rows{{"2028-04-01", "5", "0", "0"}}));
}

TEST_F(DatabaseLedgerTest, ServerThatStopsAnsweringFailsTheOperationWithinTheTimeOut) {
    // Extends the options at the end of the URL with an application name, by which the test finds
    // this ledger's server process.
    DatabaseLedger ledger(url("stall") + "%20-c%20application_name%3Dstall", {1000, 1000}, 1s, dayClock("2028-05-01"));
    // Opens the connection now, so there is a process to stop and the booking below does not wait
    // on a new connect.
    ASSERT_TRUE(ledger.readToday());
    const Rows backend = admin("SELECT pid FROM pg_stat_activity WHERE application_name = 'stall'");
    ASSERT_EQ(backend.size(), 1u);
    const pid_t pid = std::stoi(backend[0][0]);
    // A stopped process keeps its socket open, so the ledger gets no error, just silence; only its
    // own time limit can end the wait. This needs the server to run on the same machine.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    auto b = ledger.book(4, 0);
    // The time is taken and the process resumed before any further assertion, as a fatal failure
    // would otherwise leave the process stopped.
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(pid, SIGCONT);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "ledger database: no answer from the database within 2000 ms");
    // One wait, not a second one on a new connection.
    EXPECT_GE(took, 2s);
    // Two waits of 2 s would reach this limit, so staying under it shows that the booking was not
    // tried again.
    EXPECT_LT(took, 4s);
    auto again = ledger.book(1, 0);
    ASSERT_TRUE(again) << again.error().message();
    // The total is 1 and not 5: the booking of 4 that timed out was not stored, even after its
    // process ran on.
    EXPECT_EQ(rows("stall"), (Rows{{"2028-05-01", "1", "0", "0"}}));
}

TEST_F(DatabaseLedgerTest, ClientThatLosesTheRaceToCreateTheTableUsesTheWinnersTable) {
    url("race");
    // Another client's CREATE TABLE, not yet committed: invisible to the ledger's
    // probe, yet in the way of its own CREATE TABLE until it commits.
    auto other = platform::PgConnection::open(server_->url("ledger", kPassword) + "?options=-c%20search_path%3Drace",
                                              {30s, {}});
    ASSERT_TRUE(other) << other.error().message();
    // Without an explicit transaction the CREATE TABLE would commit at once, and there would be no
    // race.
    ASSERT_TRUE(other->exec("BEGIN"));
    ASSERT_TRUE(other->exec(std::string(state::kLedgerTableSQL)));
    DatabaseLedger ledger(url("race"), {1000, 1000}, 30s, dayClock("2028-06-01"));
    // A placeholder until the thread assigns the real result; `booked` is not read before join().
    platform::Result<Booking> booked = platform::fail("not run");
    std::thread racer([&] { booked = ledger.book(6, 0); });
    // Gives the ledger time to connect, miss the table and block on its own CREATE TABLE.
    std::this_thread::sleep_for(500ms);
    // Must be read before the COMMIT, which ends the wait. It counts lock waits on the whole
    // server, so nothing else may be waiting.
    const Rows waiting = admin("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
    ASSERT_TRUE(other->exec("COMMIT"));
    racer.join();
    EXPECT_EQ(waiting, (Rows{{"1"}})) << "the ledger's CREATE TABLE did not wait for the other one";
    ASSERT_TRUE(booked) << booked.error().message();
    // The booking went into the table that the other client created.
    EXPECT_EQ(rows("race"), (Rows{{"2028-06-01", "6", "0", "0"}}));
}

}  // namespace
