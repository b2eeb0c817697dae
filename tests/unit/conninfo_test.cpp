// Connection strings: checked and redacted without libpq, and held against libpq's
// own reader (linked into this test only) so that what passes the check is what
// libpq reads, and the redacted string is the same connection without its password.
#include "pg/conninfo.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace {

using platform::checkConnString;
using platform::redactConnString;

// What libpq reads from a string: keyword -> value, or the first line of its error.
struct LibpqReading {
    std::map<std::string, std::string> values;
    std::optional<std::string> error;
};

LibpqReading libpqReads(const std::string& conninfo) {
    LibpqReading out;
    char* err = nullptr;
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> opts(PQconninfoParse(conninfo.c_str(), &err),
                                                                        PQconninfoFree);
    if (!opts) {
        out.error = err ? err : "?";
        PQfreemem(err);
        return out;
    }
    for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o)
        if (o->val != nullptr) out.values[o->keyword] = o->val;
    return out;
}

// The password-free reading must be the original one without its passwords.
void expectSameWithoutPasswords(const std::string& conninfo, const std::string& redacted) {
    LibpqReading before = libpqReads(conninfo), after = libpqReads(redacted);
    ASSERT_FALSE(before.error) << *before.error;
    ASSERT_FALSE(after.error) << *after.error;
    before.values.erase("password");
    before.values.erase("sslpassword");
    EXPECT_EQ(after.values, before.values);
}

TEST(ConnString, RedactsPasswordsAndKeepsEverythingElse) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"postgresql://ledger:s3cret@db.example.com:5432/kavrel?sslmode=verify-full",
         "postgresql://ledger@db.example.com:5432/kavrel?sslmode=verify-full"},
        {"postgres://ledger@db.example.com/kavrel", "postgres://ledger@db.example.com/kavrel"},
        {"postgresql://", "postgresql://"},
        {"postgresql:///kavrel?host=/var/run/postgresql", "postgresql:///kavrel?host=/var/run/postgresql"},
        {"postgresql://u:p%40ss%3Aw@h1:5432,h2:5433/db", "postgresql://u@h1:5432,h2:5433/db"},
        {"postgresql://u:s3cret@[::1]:5432/db", "postgresql://u@[::1]:5432/db"},
        {"postgresql://u:@h/db", "postgresql://u@h/db"},
        {"postgresql://h/db?password=s3cret&sslmode=require", "postgresql://h/db?sslmode=require"},
        {"postgresql://h/db?sslpassword=s3cret", "postgresql://h/db"},
        {"postgresql://u:s3cret@h/db?passw%6Frd=other&application_name=a%20b",
         "postgresql://u@h/db?application_name=a%20b"},
        {"postgresql://h/d@b?user=u", "postgresql://h/d@b?user=u"},
        {"host=db.example.com port=5432 dbname=kavrel user=ledger password=s3cret sslmode=verify-full",
         "host=db.example.com port=5432 dbname=kavrel user=ledger sslmode=verify-full"},
        {"host=h password='s3 cr\\'et' dbname='k v'", "host=h dbname='k v'"},
        {"  password = s3cret\thost=h  ", "host=h"},
        {"password=s3\\ cret host=h", "host=h"},
        {"dbname=kavrel", "dbname=kavrel"},
        {"host=h sslpassword=s3cret", "host=h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_TRUE(checkConnString(c.in));
        auto got = redactConnString(c.in);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
        expectSameWithoutPasswords(c.in, *got);
    }
}

TEST(ConnString, RefusesMalformedStringsWithoutQuotingThem) {
    const std::string notPairs = "connection string is neither a postgresql:// URI nor key=value pairs";
    const struct {
        std::string in, want;
    } cases[] = {
        {"", notPairs},
        {"   ", notPairs},
        {"kavrel", notPairs},
        {"mysql://u:s3cret@h/db", notPairs},
        {"postgresql:/h/db", notPairs},
        {"host=h s3cret", notPairs},
        {"Host=h", notPairs},
        {"=s3cret", notPairs},
        {"host='s3cret", "connection string has a quoted value without its closing quote"},
        {"postgresql://u:s3%zzcret@h/db", "connection URI has an invalid %-escape"},
        {"postgresql://u:s3cret%0@h/db", "connection URI has an invalid %-escape"},
        {"postgresql://u:s3cret%00@h/db", "connection URI has an invalid %-escape"},
        {"postgresql://h/db?password=s3%g0cret", "connection URI has an invalid %-escape"},
        {"postgresql://u:s3/cret@h/db", "connection URI has a port that is not a number"},
        {"postgresql://h:5432x/db", "connection URI has a port that is not a number"},
        {"postgresql://u:s3cret@[::1/db", "connection URI has an IPv6 address without its closing \"]\""},
        {"postgresql://u:s3cret@[]/db", "connection URI has an empty IPv6 address"},
        {"postgresql://u:s3cret@[::1]x/db", "connection URI has an unexpected character after an IPv6 address"},
        {"postgresql://h/db?s3cret", "connection URI has a query parameter without \"=\""},
        {"postgresql://h/db?password=s3=cret", "connection URI has a query parameter with more than one \"=\""},
        {"postgresql://h/db?&sslmode=require", "connection URI has a query parameter without \"=\""},
        {"postgresql://h/db?Password=s3cret", "connection URI has a query parameter that is not a connection keyword"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto checked = checkConnString(c.in);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), c.want);
        auto redacted = redactConnString(c.in);
        ASSERT_FALSE(redacted);
        EXPECT_EQ(redacted.error().message(), c.want);
    }
}

// Random strings built from the pieces that matter to both readers: whatever the
// check accepts, libpq reads (an unknown keyword is libpq's to report, by name),
// and the redacted string is the same connection without a password.
TEST(ConnString, AgreesWithLibpqOnRandomStrings) {
    const std::string pieces[] = {"postgresql://", "postgres://", "u", "s3cret", ":", "@", "/", "?", "&", "=",
                                  ",", "[", "]", "::1", "%41", "%4", "%zz", "%00", "5432", "host", "password",
                                  "sslpassword", "dbname", " ", "'", "\\", "\t", "x y"};
    std::mt19937 rng(20240613);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        const int n = 1 + static_cast<int>(rng() % 9);
        for (int j = 0; j < n; ++j) s += pieces[rng() % std::size(pieces)];
        if (!checkConnString(s)) continue;
        ++accepted;
        SCOPED_TRACE(s);
        const LibpqReading reading = libpqReads(s);
        if (reading.error) {
            const bool unknownKeyword = reading.error->find("invalid connection option") != std::string::npos ||
                                        reading.error->find("invalid URI query parameter") != std::string::npos;
            ASSERT_TRUE(unknownKeyword) << *reading.error;
            continue;
        }
        auto redacted = redactConnString(s);
        ASSERT_TRUE(redacted);
        expectSameWithoutPasswords(s, *redacted);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(accepted, 500);
    RecordProperty("accepted", accepted);
}

}  // namespace
