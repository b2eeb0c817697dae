#include "state/file_ledger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "files.h"
#include "json/json.h"
#include "state/reservation.h"

namespace state {
void PrintTo(const UsageState& s, std::ostream* os) {
    *os << "{" << s.DateUTC << ", " << s.APISats << ", " << s.Calls << ", " << s.TopupSats << "}";
}
}  // namespace state

namespace {

using namespace std::chrono;
using state::UsageState;
using namespace testing_support;

platform::Clock clockAt(sys_days day, system_clock::duration sinceMidnight = hours(12)) {
    const auto t = system_clock::time_point(day) + sinceMidnight;
    return [t] { return t; };
}

constexpr sys_days kDay = 2026y / 12 / 15;
constexpr sys_days kYesterday = 2026y / 12 / 14;
constexpr sys_days kTomorrow = 2026y / 12 / 16;

std::string file(std::string_view date, int64_t api, int64_t calls, int64_t topup) {
    return "{\n  \"date_utc\": \"" + std::string(date) + "\",\n  \"api_sats\": " + std::to_string(api) +
           ",\n  \"successful_calls\": " + std::to_string(calls) + ",\n  \"qel402_topup_sats\": " +
           std::to_string(topup) + "\n}\n";
}

class Ledger : public ::testing::Test {
protected:
    Ledger() { ::mkdir(stateDir.c_str(), 0700); }
    std::string usagePath() const { return stateDir + "/usage.json"; }
    std::string stored() const { return readFileText(usagePath()); }
    void store(const std::string& content, mode_t mode = 0600) const { writeFileText(usagePath(), content, mode); }

    TempDir dir;
    std::string stateDir = dir / "state";
    platform::Clock today = clockAt(kDay);
};

TEST(UsageFile, EncodesFourKeysInOrderWithTwoSpaceIndentAndNewline) {
    EXPECT_EQ(state::encodeUsageFile({"2026-12-15", 0, 0, 0}),
              "{\n  \"date_utc\": \"2026-12-15\",\n  \"api_sats\": 0,\n  \"successful_calls\": 0,\n"
              "  \"qel402_topup_sats\": 0\n}\n");
    EXPECT_EQ(state::encodeUsageFile({"2026-01-02", -10, 9223372036854775807, 42}),
              file("2026-01-02", -10, 9223372036854775807, 42));

    json::Writer compact(json::WriteOptions{});
    UsageState{"2026-12-15", 1, 2, 3}.writeJSON(compact);
    EXPECT_EQ(compact.str(),
              "{\"date_utc\":\"2026-12-15\",\"api_sats\":1,\"successful_calls\":2,\"qel402_topup_sats\":3}");
}

TEST_F(Ledger, MissingFileReadsAsTodayAndCreatesOnlyTheLock) {
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        Umask um(mask);
        const std::string top = dir / ("new" + std::to_string(mask));
        stateDir = top + "/state";
        auto got = state::readUsage(stateDir, today);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (UsageState{"2026-12-15", 0, 0, 0}));
        EXPECT_EQ(fileMode(top), 0700);
        EXPECT_EQ(listDir(stateDir), std::set<std::string>{"usage.lock"});
        EXPECT_EQ(fileMode(stateDir + "/usage.lock"), 0600);
        EXPECT_EQ(readFileText(stateDir + "/usage.lock"), "");

        ASSERT_TRUE(state::updateUsage(stateDir, [](UsageState& s) { s.APISats += 5; return platform::Result<void>{}; }, today));
        EXPECT_EQ(readFileText(stateDir + "/usage.json"), file("2026-12-15", 5, 0, 0));
        EXPECT_EQ(fileMode(stateDir + "/usage.json"), 0600);
        EXPECT_EQ(listDir(stateDir), (std::set<std::string>{"usage.json", "usage.lock"}));
        // The lock file is never written, so it stays empty.
        EXPECT_EQ(readFileText(stateDir + "/usage.lock"), "");
    }
}

TEST_F(Ledger, AnyOtherDayRollsOverOnReadWithoutWriting) {
    for (sys_days other : {kYesterday, kTomorrow}) {
        const std::string old = file(platform::utcDate(system_clock::time_point(other)), 70, 3, 40);
        store(old);
        auto got = state::readUsage(stateDir, today);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (UsageState{"2026-12-15", 0, 0, 0}));
        EXPECT_EQ(stored(), old);

        ASSERT_TRUE(state::updateUsage(stateDir, [](UsageState& s) { s.Calls++; return platform::Result<void>{}; },
                                       today));
        EXPECT_EQ(stored(), file("2026-12-15", 0, 1, 0));
    }
    // Dates are compared as text: anything but today's exact form starts afresh.
    for (std::string odd : {"", "2026-12-15 ", "2026-12-5", "15.12.2026"}) {
        SCOPED_TRACE(odd);
        store(file(odd, 9, 9, 9));
        auto got = state::readUsage(stateDir, today);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (UsageState{"2026-12-15", 0, 0, 0}));
    }
}

TEST_F(Ledger, DayChangesAtUtcMidnightWhateverTheLocalZone) {
    const char* oldTz = ::getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
    ::tzset();
    store(file("2026-12-15", 11, 1, 0));
    auto before = state::readUsage(stateDir, clockAt(kDay, hours(24) - milliseconds(1)));
    auto after = state::readUsage(stateDir, clockAt(kTomorrow, hours(0)));
    if (oldTz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    ASSERT_TRUE(before);
    ASSERT_TRUE(after);
    EXPECT_EQ(*before, (UsageState{"2026-12-15", 11, 1, 0}));
    EXPECT_EQ(*after, (UsageState{"2026-12-16", 0, 0, 0}));
}

TEST_F(Ledger, ReadsAnyObjectTakingCountersAsTheyAre) {
    const struct {
        std::string content;
        UsageState want;
        std::string afterUpdate;  // the file after an update that changes nothing
    } cases[] = {
        // No date: counts as today, written back with today's date.
        {R"({"api_sats": 7, "successful_calls": 2})", {"2026-12-15", 7, 2, 0}, file("2026-12-15", 7, 2, 0)},
        {R"({"date_utc":"2026-12-15","api_sats":-10})", {"2026-12-15", -10, 0, 0}, file("2026-12-15", -10, 0, 0)},
        // null counts as absent; unknown keys vanish at the next write.
        {R"({"date_utc":null,"api_sats":null,"qel402_topup_sats":4,"note":"x","extra":[1]})",
         {"2026-12-15", 0, 0, 4},
         file("2026-12-15", 0, 0, 4)},
        {" \n{}\n\t", {"2026-12-15", 0, 0, 0}, file("2026-12-15", 0, 0, 0)},
        {R"({"api_sats":9223372036854775807,"successful_calls":-9223372036854775808})",
         {"2026-12-15", INT64_MAX, INT64_MIN, 0},
         file("2026-12-15", INT64_MAX, INT64_MIN, 0)},
        // Keys differing only in case are taken when the exact key is absent.
        {R"({"API_SATS":3,"Successful_Calls":1})", {"2026-12-15", 3, 1, 0}, file("2026-12-15", 3, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        store(c.content, 0644);
        auto got = state::readUsage(stateDir, today);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
        ASSERT_TRUE(state::updateUsage(stateDir, [](UsageState&) { return platform::Result<void>{}; }, today));
        EXPECT_EQ(stored(), c.afterUpdate);
        EXPECT_EQ(fileMode(usagePath()), 0600);
    }
}

TEST_F(Ledger, UndecodableFileFailsEveryOperationAndStaysByteForByte) {
    const std::string bad[] = {
        "",
        "{",
        R"({"date_utc":"2026-12-15","api_sats":)",
        "[]",
        "null",
        "42",
        R"("usage")",
        R"({"api_sats":"75"})",
        R"({"api_sats":1.5})",
        R"({"api_sats":1e2})",
        R"({"successful_calls":true})",
        R"({"qel402_topup_sats":9223372036854775808})",
        R"({"api_sats":-9223372036854775809})",
        R"({"date_utc":20261215})",
        R"({"date_utc":"2026-12-15"} {})",
        R"({"date_utc":"2026-12-15"}x)",
        "\xef\xbb\xbf{}",
    };
    for (const auto& content : bad) {
        SCOPED_TRACE(content);
        store(content);
        auto read = state::readUsage(stateDir, today);
        ASSERT_FALSE(read);
        const std::string msg = read.error().message();
        EXPECT_EQ(msg.rfind("parse usage state: ", 0), 0u) << msg;
        EXPECT_GT(msg.size(), std::string("parse usage state: ").size());
        ASSERT_NE(read.error().cause(), nullptr);

        bool changed = false;
        auto upd = state::updateUsage(stateDir, [&](UsageState&) { changed = true; return platform::Result<void>{}; },
                                      today);
        ASSERT_FALSE(upd);
        EXPECT_EQ(upd.error().message(), msg);
        EXPECT_FALSE(changed);
        state::FileLedger ledger(stateDir, {}, today);
        auto res = state::reserveUsage(ledger, 0, 0);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), msg);
        EXPECT_EQ(stored(), content);
        EXPECT_EQ(listDir(stateDir), (std::set<std::string>{"usage.json", "usage.lock"}));
    }
}

TEST_F(Ledger, RefusedChangeWritesNothingNotEvenTheRollover) {
    const std::string old = file("2026-12-14", 50, 5, 5);
    store(old);
    auto r = state::updateUsage(stateDir,
        [](UsageState& s) -> platform::Result<void> {
            s.APISats = 999;
            return platform::fail("no thanks");
        },
        today);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no thanks");
    EXPECT_EQ(stored(), old);
}

TEST_F(Ledger, OtherReadFailuresArePassedUpUnchanged) {
    ASSERT_EQ(::mkdir(usagePath().c_str(), 0700), 0);
    auto r = state::readUsage(stateDir, today);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read " + usagePath() + ": Is a directory");
}

TEST_F(Ledger, PermissiveStateDirIsRefusedBeforeAnythingIsTouched) {
    ASSERT_EQ(::chmod(stateDir.c_str(), 0750), 0);
    const std::string want = "state directory " + stateDir + " is too permissive; require mode 0700";
    bool ran = false;
    auto locked = state::withUsageLock(stateDir, [&](const std::string&) { ran = true; return platform::Result<void>{}; });
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), want);
    EXPECT_FALSE(ran);
    auto upd = state::updateUsage(stateDir, [](UsageState&) { return platform::Result<void>{}; }, today);
    ASSERT_FALSE(upd);
    EXPECT_EQ(upd.error().message(), want);
    EXPECT_TRUE(listDir(stateDir).empty());
    EXPECT_EQ(fileMode(stateDir), 0750);
}

TEST_F(Ledger, LockIsHeldDuringTheCallbackAndReleasedOnEveryPath) {
    stateDir += "/";  // a trailing separator does not double
    auto tryLock = [&] {
        int fd = ::open((dir / "state/usage.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return got;
    };
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        std::string seenPath;
        bool heldInside = false;
        auto r = state::withUsageLock(stateDir, [&](const std::string& path) -> platform::Result<void> {
            seenPath = path;
            heldInside = !tryLock();
            if (fails) return platform::fail("callback failed");
            return {};
        });
        EXPECT_EQ(r.has_value(), !fails);
        if (fails) {
            EXPECT_EQ(r.error().message(), "callback failed");
        }
        EXPECT_EQ(seenPath, dir / "state/usage.json");
        EXPECT_TRUE(heldInside);
        EXPECT_TRUE(tryLock());
    }
}

}  // namespace

namespace {

// The lock is taken on a descriptor opened for each cycle, so it excludes the
// threads of one process as it excludes processes: threads booking through
// ledgers of their own on one state directory lose no update.
TEST_F(Ledger, ThreadsOfOneProcessBookWithoutLosingAnUpdate) {
    constexpr int kThreads = 4, kBookings = 50;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                state::FileLedger own(stateDir, {.apiSats = 1000, .topupSats = 1000}, today);
                for (int i = 0; i < kBookings; ++i) ASSERT_TRUE(own.book(1, 2));
            });
    }
    EXPECT_EQ(stored(), file("2026-12-15", kThreads * kBookings, 0, 2 * kThreads * kBookings));
}

}  // namespace

namespace {

// Processes (here: ledgers on threads) asking at once agree on one key, kept
// private; a file that holds no key is refused, never replaced.
TEST_F(Ledger, SigningKeyIsMadeOnceAndSharedByEveryUser) {
    std::vector<std::string> keys(8);
    {
        std::vector<std::jthread> threads;
        for (auto& k : keys)
            threads.emplace_back([&k, this] { k = state::FileLedger(stateDir, {}, today).signingKey().value(); });
    }
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(keys[0].size(), 32u);
    EXPECT_EQ(fileMode(stateDir + "/signing.key"), 0600);
    EXPECT_EQ(state::FileLedger(stateDir, {}, today).signingKey().value(), keys[0]);

    writeFileText(stateDir + "/signing.key", "not a key\n", 0600);
    EXPECT_EQ(state::FileLedger(stateDir, {}, today).signingKey().error().message(),
              "signing key " + stateDir + "/signing.key is not 32 bytes");
    EXPECT_EQ(readFileText(stateDir + "/signing.key"), "not a key\n");
}

}  // namespace
