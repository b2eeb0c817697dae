// The libpq client facility against a real PostgreSQL server on 127.0.0.1.
#include "pg/postgres.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "pg/conninfo.h"
#include "os/fs.h"
#include "support/postgres.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using platform::PgConnection;
using platform::PgOptions;
using testing_support::libraryMapped;
using testing_support::PostgresServer;

// Pasted unescaped into a URL and into a keyword string below, so it must stay free of characters
// special to either, such as @, / or a blank.
constexpr const char* kPassword = "pg-test-s3cret";

// Runs in a fresh process (the thread-safe death-test style re-executes the test
// binary), so nothing has loaded libpq yet.
TEST(PostgresLoading, LibpqIsLoadedOnFirstConnectionOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells which stage failed: 2 when the library was mapped from the start, 3 when
    // checking or redacting the string failed or loaded it, 4 when the connection was made after
    // all or the attempt did not load it. Nothing is expected to listen on port 1, so open fails,
    // but only after loading libpq.
    EXPECT_EXIT(
        {
            if (libraryMapped("libpq.so")) std::exit(2);
            const std::string url = "postgresql://u:pw@127.0.0.1:1/db";
            if (!platform::checkConnString(url) || !platform::redactConnString(url) || libraryMapped("libpq.so")) std::exit(3);
            auto c = PgConnection::open(url, {5s, {}});
            if (c || !libraryMapped("libpq.so")) std::exit(4);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The tests share one server but open their own connections. Tables outlive a connection, so a
// test that creates one drops it at its end.
class PostgresTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PostgresServer();
        if (server_->ok()) server_->createUser("tester", kPassword, "kavrel");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A failed start is reported here, for each test, and the fatal assertion keeps the test body
    // from running against a missing server.
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty optional returned; callers must check it before dereferencing.
    static std::optional<PgConnection> connect(const std::string& url, PgOptions options = {30s, {}}) {
        auto c = PgConnection::open(url, options);
        EXPECT_TRUE(c) << c.error().message();
        if (!c) return std::nullopt;
        return std::move(*c);
    }
    static std::string url(const std::string& query = "") {
        return server_->url("tester", kPassword) + (query.empty() ? "" : "?" + query);
    }
    static std::string one(PgConnection& c, const std::string& sql) {
        auto r = c.exec(sql);
        EXPECT_TRUE(r) << r.error().message();
        return r && r->rows() == 1 ? std::string(r->text(0, 0)) : "<none>";
    }

    static PostgresServer* server_;
};
PostgresServer* PostgresTest::server_ = nullptr;

TEST_F(PostgresTest, ParametersTravelAsValuesNeverAsSQL) {
    auto cOpt = connect(url());
    ASSERT_TRUE(cOpt);
    PgConnection& c = *cOpt;
    ASSERT_TRUE(c.exec("CREATE TABLE victim (x int)"));
    const std::string hostile = "x'); DROP TABLE victim; SELECT ('";
    // The casts fix the parameter types, as the values are given as text: "41" becomes a bigint
    // and returns as "42". The length shows that the quotes inside the first value arrived
    // uncounted as syntax and unaltered.
    auto r = c.exec("SELECT $1::text, $2::text IS NULL, octet_length($1), $3::bigint + 1", {hostile, std::nullopt, "41"});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->rows(), 1);
    ASSERT_EQ(r->columns(), 4);
    EXPECT_EQ(r->text(0, 0), hostile);
    EXPECT_EQ(r->text(0, 1), "t");
    EXPECT_EQ(r->text(0, 2), std::to_string(hostile.size()));
    EXPECT_EQ(r->text(0, 3), "42");
    // The type is the server's numeric type id; 20 is bigint, which bigint + 1 yields.
    EXPECT_EQ(r->columnType(3), 20u);
    EXPECT_TRUE(c.exec("SELECT count(*) FROM victim")) << "the parameter ran as SQL";

    auto ins = c.exec("INSERT INTO victim SELECT generate_series(1, $1::int)", {"3"});
    ASSERT_TRUE(ins) << ins.error().message();
    EXPECT_EQ(ins->affectedRows(), 3);
    auto nulls = c.exec("SELECT NULL::text");
    ASSERT_TRUE(nulls);
    // The text of a NULL equals that of an empty string, so only isNull tells them apart.
    EXPECT_TRUE(nulls->isNull(0, 0));
    EXPECT_EQ(nulls->text(0, 0), "");
    ASSERT_TRUE(c.exec("DROP TABLE victim"));
}

TEST_F(PostgresTest, PipelinesPrepareEachStatementOncePerConnectionAndStopAtTheFirstError) {
    auto cOpt = connect(url());
    ASSERT_TRUE(cOpt);
    PgConnection& c = *cOpt;
    ASSERT_TRUE(c.exec("CREATE TABLE piped (n int PRIMARY KEY, s text)"));
    using platform::PgStatement;
    using platform::PgStep;
    const PgStatement begin{"t_begin", "BEGIN"}, commit{"t_commit", "COMMIT"};
    const PgStatement insert{"t_insert", "INSERT INTO piped VALUES ($1::int, $2::text)"};
    const PgStatement count{"t_count", "SELECT count(*), string_agg(coalesce(s, '-'), '|' ORDER BY n) FROM piped"};
    const PgStatement divide{"t_divide", "SELECT 1 / $1::int"};
    const PgStatement broken{"t_broken", "SELEKT 1"};
    const std::string hostile = "x'); DROP TABLE piped; SELECT ('";
    // Lists the named statements that the server holds for this very connection. It goes through
    // plain exec, which must add no name of its own to the list.
    auto prepared = [&] {
        auto r = c.exec("SELECT string_agg(name, ' ' ORDER BY name) FROM pg_prepared_statements");
        return r ? std::string(r->text(0, 0)) : r.error().message();
    };

    // One transaction over two pipelines: the rows are seen inside it.
    const std::vector<PgStep> first = {{&begin, {}}, {&insert, {"1", hostile}}, {&insert, {"2", std::nullopt}}, {&count, {}}};
    // The result is that of the last step, the count: 2 rows, with the NULL shown as "-" after the
    // bar.
    auto r = c.execPipeline(first);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(0, 0), "2");
    EXPECT_EQ(r->text(0, 1), hostile + "|-");
    // BEGIN came in the previous pipeline, so the transaction has stayed open between the two
    // calls.
    ASSERT_TRUE(c.execPipeline(std::vector<PgStep>{{&commit, {}}}));
    // The insert ran twice but is listed once; preparing the same name again would be an error on
    // the server.
    EXPECT_EQ(prepared(), "t_begin t_commit t_count t_insert");

    // The first error is returned and skips the rest; without BEGIN the pipeline is
    // one transaction, so the row before the error is not stored either.
    const std::vector<PgStep> failing = {{&insert, {"3", "kept?"}}, {&divide, {"0"}}, {&insert, {"4", "skipped"}}};
    auto err = c.execPipeline(failing);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "division by zero");
    EXPECT_EQ(platform::sqlStateOf(err.error()), "22012");
    EXPECT_TRUE(c.usable());
    auto after = c.execPipeline(std::vector<PgStep>{{&divide, {"1"}}, {&count, {}}});
    ASSERT_TRUE(after) << after.error().message();
    // Still the two committed rows: 3 was rolled back and 4 never ran. The division, which failed
    // only for its value 0, works with 1.
    EXPECT_EQ(after->text(0, 0), "2");

    // A statement the server cannot prepare is not taken as prepared: it fails
    // alike each time, and the others go on working.
    for (int i = 0; i < 2; ++i) {
        auto bad = c.execPipeline(std::vector<PgStep>{{&count, {}}, {&broken, {}}});
        ASSERT_FALSE(bad);
        // Had the first failure been remembered as prepared, the second round would fail with an
        // unknown statement name instead of this syntax error.
        EXPECT_EQ(platform::sqlStateOf(bad.error()), "42601") << bad.error().message();
    }
    EXPECT_EQ(prepared(), "t_begin t_commit t_count t_divide t_insert");
    ASSERT_TRUE(c.exec("DROP TABLE piped"));
}

TEST_F(PostgresTest, ServerErrorsCarryTheirSqlStateAndOneLine) {
    auto cOpt = connect(url());
    ASSERT_TRUE(cOpt);
    PgConnection& c = *cOpt;
    // The last case raises a message with a line break in place of the percent sign, which must
    // come back as a blank: "two lines".
    const struct {
        const char* sql;
        const char* state;
        const char* message;
    } cases[] = {
        {"SELECT 1/0", "22012", "division by zero"},
        {"SELECT * FROM missing_table", "42P01", "relation \"missing_table\" does not exist"},
        {"SELEKT 1", "42601", "syntax error at or near \"SELEKT\""},
        {"DO $$ BEGIN RAISE EXCEPTION 'two%lines', E'\\n' USING ERRCODE = '40001'; END $$", "40001", "two lines"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.sql);
        auto r = c.exec(tc.sql);
        ASSERT_FALSE(r);
        EXPECT_EQ(platform::sqlStateOf(r.error()), tc.state);
        EXPECT_EQ(r.error().message(), tc.message);
        EXPECT_TRUE(c.usable());
    }
    EXPECT_EQ(one(c, "SELECT 'still here'"), "still here");
}

TEST_F(PostgresTest, TimeOutBoundsEachStatementUnlessTheStringSetsItsOwn) {
    auto cOpt = connect(url(), {1500ms, {{"DateStyle", "SQL, DMY"}}});
    ASSERT_TRUE(cOpt);
    PgConnection& c = *cOpt;
    // The limit is a setting of the server session, so the server itself cancels a slow statement
    // and the connection survives.
    EXPECT_EQ(one(c, "SHOW statement_timeout"), "1500ms");
    EXPECT_EQ(one(c, "SHOW DateStyle"), "SQL, DMY");
    const auto start = std::chrono::steady_clock::now();
    auto r = c.exec("SELECT pg_sleep(30)");
    ASSERT_FALSE(r);
    EXPECT_EQ(platform::sqlStateOf(r.error()), "57014");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(c.usable());

    // The string's own settings win over ours, and its other options stay.
    auto ownOpt = connect(url("options=-c%20statement_timeout%3D250%20-c%20search_path%3Dother"),
                               {60s, {{"DateStyle", "SQL, DMY"}, {"search_path", "ignored"}}});
    // Decoded, the string's options read "-c statement_timeout=250 -c search_path=other". A number
    // without a unit is in milliseconds, so 250 ms replaces our 60 s; DateStyle is set only by us
    // and still applies.
    ASSERT_TRUE(ownOpt);
    PgConnection& own = *ownOpt;
    EXPECT_EQ(one(own, "SHOW statement_timeout"), "250ms");
    EXPECT_EQ(one(own, "SHOW search_path"), "other");
    EXPECT_EQ(one(own, "SHOW DateStyle"), "SQL, DMY");

    // Zero turns the limit off, rather than ending statements at once.
    auto unboundedOpt = connect(url(), {0s, {}});
    ASSERT_TRUE(unboundedOpt);
    PgConnection& unbounded = *unboundedOpt;
    EXPECT_EQ(one(unbounded, "SHOW statement_timeout"), "0");
}

TEST_F(PostgresTest, ClientStopsWaitingForAServerThatDoesNotAnswer) {
    auto cOpt = connect(url(), {1s, {}});
    ASSERT_TRUE(cOpt);
    PgConnection& c = *cOpt;
    const pid_t backend = std::stoi(one(c, "SELECT pg_backend_pid()"));
    // A stopped backend cannot act on its own statement limit, while its socket stays open, so
    // only the client's wait can end the call. That wait is 2000 ms here against a limit of 1 s,
    // leaving the server time to cancel first.
    ASSERT_EQ(::kill(backend, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.exec("SELECT 1");
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(backend, SIGCONT);
    // The checks start only after the backend is resumed, because a fatal one leaves the test and
    // would keep it frozen.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no answer from the database within 2000 ms");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 6s);
    // The answer may still arrive later and would be taken for that of the next statement, so the
    // connection is given up.
    EXPECT_FALSE(c.usable());
    auto again = c.exec("SELECT 1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the database connection is closed");
}

TEST_F(PostgresTest, ConnectingIsBoundedByTheTimeOut) {
    // A listener that never answers: the TCP connection is made, the server's
    // greeting never comes.
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the system picks a free one, and getsockname reads it back.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The system completes connections to a listening socket by itself, so no accept is needed.
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));

    const auto start = std::chrono::steady_clock::now();
    auto c = PgConnection::open("postgresql://u:" + std::string(kPassword) + "@127.0.0.1:" + port + "/db", {1s, {}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c);
    // Compared whole, so a password showing up in the text would fail the test.
    EXPECT_EQ(c.error().message(), "connection to server at \"127.0.0.1\", port " + port + " failed: timeout expired");
    EXPECT_LT(took, 6s);  // libpq waits at least 2 s

    auto refused = PgConnection::open("host=127.0.0.1 port=1 user=u password=" + std::string(kPassword), {1s, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "connection to server at \"127.0.0.1\", port 1 failed: Connection refused");
}

TEST_F(PostgresTest, LostConnectionIsReportedAndNeverReused) {
    auto cOpt = connect(url());
    ASSERT_TRUE(cOpt);
    PgConnection& c = *cOpt;
    const std::string backend = one(c, "SELECT pg_backend_pid()");
    // Sent through the server helper, as the connection under test is the one to be ended.
    auto killed = server_->query("SELECT pg_terminate_backend($1::int)", {backend});
    ASSERT_TRUE(killed) << killed.error().message();
    auto r = c.exec("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
    // Only a part is compared, since libpq may add its own words about the lost connection.
    EXPECT_NE(r.error().message().find("terminating connection due to administrator command"), std::string::npos)
        << r.error().message();
    EXPECT_FALSE(c.usable());
}

}  // namespace
