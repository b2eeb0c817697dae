// `kavrel usage` over a state directory prepared by hand: today's counters, the
// day rollover, ledgers that do not parse, and state directories that are refused.
// Reading never writes the ledger.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "support.h"

using testing_support::exists;
using testing_support::fileMode;
using testing_support::readFileText;
using testing_support::runKavrel;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFileText;
using testing_support::todayUTC;
using testing_support::listDir;

namespace {

using Env = std::map<std::string, std::string>;

// The layout serves both as ledger content and as the command's expected output. Output is
// compared byte for byte, so key order, the two-space indent and the final newline all matter.
std::string usageText(const std::string& date, int64_t api, int64_t calls, int64_t topup) {
    return "{\n  \"date_utc\": \"" + date + "\",\n  \"api_sats\": " + std::to_string(api) +
           ",\n  \"successful_calls\": " + std::to_string(calls) + ",\n  \"qel402_topup_sats\": " +
           std::to_string(topup) + "\n}\n";
}

class Usage : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdir's mode is reduced by the umask: with a umask of 0200 the directory would come out
        // as 0500. The chmod makes it exactly 0700, the mode the command requires.
        ASSERT_EQ(mkdir(stateDir().c_str(), 0700), 0);
        chmod(stateDir().c_str(), 0700);
    }
    // Returned by value, so a test can replace KAVREL_STATE_DIR in its copy and keep the other
    // settings.
    Env env() const {
        return {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"KAVREL_BASE_URL", "http://127.0.0.1:9"},
                {"KAVREL_STATE_DIR", stateDir()}};
    }
    std::string stateDir() const { return home.path() + "/state"; }
    std::string ledger() const { return stateDir() + "/usage.json"; }

    // Runs `kavrel usage`; `want` is built from the date the run saw, so a run
    // across midnight UTC is judged by either day.
    void expectShown(const std::function<std::string(const std::string& today)>& want) {
        std::string before = todayUTC();
        RunResult r = runKavrel({"usage"}, env());
        std::string after = todayUTC();
        // A fatal assertion here ends only this helper; the calling test goes on to its own checks
        // of the ledger.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == want(before) || r.out == want(after)) << r.out;
    }

    TempDir home;
};

TEST_F(Usage, ShowsTodaysCountersWithoutWriting) {
    struct Case {
        std::string name;
        std::string file;  // {today} stands for the current UTC date
        // The counters expected in the output, not those in the file: a counter the ledger lacks
        // is expected as 0.
        int64_t api, calls, topup;
    };
    // Keys may come in another order or be unknown. A missing or null date counts as today, so
    // {"api_sats":5,...} without a date still shows 5 rather than 0.
    const Case cases[] = {
        {"as written", usageText("{today}", 12, 3, 40), 12, 3, 40},
        {"compact with unknown keys",
         R"({"qel402_topup_sats":1,"note":"x","date_utc":"{today}","api_sats":2,"successful_calls":9})", 2, 9, 1},
        {"negative counters", R"({"date_utc":"{today}","api_sats":-10,"successful_calls":-1})", -10, -1, 0},
        {"signed 64-bit limits",
         R"({"date_utc":"{today}","api_sats":9223372036854775807,"qel402_topup_sats":-9223372036854775808})",
         INT64_MAX, 0, INT64_MIN},
        {"null counts as absent", R"({"date_utc":"{today}","api_sats":null,"successful_calls":4})", 0, 4, 0},
        {"no date keeps the counters", R"({"api_sats":5,"successful_calls":2,"qel402_topup_sats":8})", 5, 2, 8},
        {"null date keeps the counters", R"({"date_utc":null,"api_sats":6})", 6, 0, 0},
        {"empty object", "{}", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = c.file;
        // 7 is the length of "{today}". Rows without the placeholder are written as they stand.
        if (size_t at = content.find("{today}"); at != std::string::npos) content.replace(at, 7, todayUTC());
        // The mode is compared again after the run, so a ledger replaced by a copy with equal text
        // but another mode would still be noticed.
        writeFileText(ledger(), content, 0640);
        expectShown([&](const std::string& today) { return usageText(today, c.api, c.calls, c.topup); });
        EXPECT_EQ(readFileText(ledger()), content);
        EXPECT_EQ(fileMode(ledger()), 0640);
        // The exact set allows the lock file and nothing else, so a temporary file left behind
        // fails the test too.
        EXPECT_EQ(listDir(stateDir()), (std::set<std::string>{"usage.json", "usage.lock"}));
    }
}

TEST_F(Usage, AnotherDayShowsZerosAndLeavesTheFile) {
    // Future dates and text that is no date at all are treated like a past day: they differ from
    // today, and that is no parse error.
    for (const std::string date : {"2000-01-01", "2999-12-31", "", "yesterday", "2024-1-01"}) {
        SCOPED_TRACE(date);
        // Nonzero counters make sure that the zeros shown cannot have come from the file.
        const std::string content = usageText(date, 70, 7, 300);
        writeFileText(ledger(), content);
        expectShown([](const std::string& today) { return usageText(today, 0, 0, 0); });
        EXPECT_EQ(readFileText(ledger()), content);
    }
}

TEST_F(Usage, FreshStateCreatesOnlyPrivateDirectoriesAndLock) {
    Env e = env();
    // Three missing levels, so the modes of the created parents are checked as well as that of the
    // last directory.
    e["KAVREL_STATE_DIR"] = home.path() + "/x/y/state";
    RunResult r = runKavrel({"usage"}, e);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* dir : {"/x", "/x/y", "/x/y/state"}) EXPECT_EQ(fileMode(home.path() + dir), 0700) << dir;
    // No usage.json appears: a missing ledger is shown without being created.
    EXPECT_EQ(listDir(home.path() + "/x/y/state"), std::set<std::string>{"usage.lock"});
    EXPECT_EQ(fileMode(home.path() + "/x/y/state/usage.lock"), 0600);
    EXPECT_EQ(readFileText(home.path() + "/x/y/state/usage.lock"), "");
}

TEST_F(Usage, UnparsableLedgerIsReportedAndKept) {
    const std::string today = todayUTC();
    // Covers cut-off text, a top level that is not an object, fields of the wrong type, numbers
    // out of range and data before or after the object. 9223372036854775808 is one above
    // INT64_MAX, and 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits. 1e2 is
    // refused although it equals 100, because counters must be written as integers.
    const std::string cases[] = {
        "",
        "   \n",
        "{",
        "{\"date_utc\":\"" + today + "\",\"api_sats\":1",
        "[]",
        "null",
        "\"" + today + "\"",
        "42",
        R"({"api_sats":"75"})",
        R"({"api_sats":1.5})",
        R"({"successful_calls":1e2})",
        R"({"qel402_topup_sats":true})",
        R"({"api_sats":9223372036854775808})",
        R"({"api_sats":-9223372036854775809})",
        R"({"successful_calls":18446744073709551616})",
        R"({"date_utc":20240101})",
        usageText(today, 1, 2, 3) + "{}",
        usageText(today, 1, 2, 3) + "x",
        "\xef\xbb\xbf" + usageText(today, 1, 2, 3),
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        writeFileText(ledger(), content, 0644);
        RunResult r = runKavrel({"usage"}, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string prefix = "kavrel: parse usage state: ";
        // rfind with position 0 can match only at the start, so this is a "starts with" test.
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        // The extra 1 is the final newline; at least one character of reason must stand before it.
        EXPECT_GT(r.err.size(), prefix.size() + 1) << "the decoder's reason is missing";
        // The first newline is also the last character, so the message is a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_TRUE(readFileText(ledger()) == content) << "the ledger was changed";
        EXPECT_EQ(fileMode(ledger()), 0644);
        EXPECT_EQ(listDir(stateDir()), (std::set<std::string>{"usage.json", "usage.lock"}));
    }
}

TEST_F(Usage, StateDirectoryOthersCanEnterIsRefused) {
    const std::string content = usageText(todayUTC(), 1, 1, 1);
    writeFileText(ledger(), content);
    // One bit for group or others is enough for a refusal, as 0701 and 0710 show.
    for (mode_t mode : {0755, 0750, 0701, 0710, 0702, 0777}) {
        // The trace prints the mode in decimal, so 0755 appears as 493.
        SCOPED_TRACE(mode);
        chmod(stateDir().c_str(), mode);
        RunResult r = runKavrel({"usage"}, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kavrel: state directory " + stateDir() + " is too permissive; require mode 0700\n");
        // The command refuses the directory but does not tighten its mode itself.
        EXPECT_EQ(fileMode(stateDir()), static_cast<int>(mode));
        // No run has succeeded yet in this test, so a lock file here would mean that the mode was
        // checked too late.
        EXPECT_EQ(listDir(stateDir()), std::set<std::string>{"usage.json"}) << "the lock file was created";
        EXPECT_EQ(readFileText(ledger()), content);
    }

    // The bits that count are those of the directory a link points to.
    chmod(stateDir().c_str(), 0755);
    const std::string link = home.path() + "/link";
    ASSERT_EQ(symlink(stateDir().c_str(), link.c_str()), 0);
    Env e = env();
    // The trailing space must be trimmed: the message below names the link without it, and names
    // the link rather than its target.
    e["KAVREL_STATE_DIR"] = link + " ";
    RunResult r = runKavrel({"usage"}, e);
    EXPECT_EQ(r.err, "kavrel: state directory " + link + " is too permissive; require mode 0700\n");

    // The same link is accepted once its target is 0700, so the refusal came from the mode and not
    // from the link.
    chmod(stateDir().c_str(), 0700);
    r = runKavrel({"usage"}, e);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listDir(stateDir()), (std::set<std::string>{"usage.json", "usage.lock"}));
}

TEST_F(Usage, UnusableStatePathsAreReported) {
    const std::string file = home.path() + "/plain";
    writeFileText(file, "data");
    // The first path is a plain file where a directory is needed, the second lies below that file
    // and cannot be created. Both contain the file's path, which the message must name.
    for (const std::string& dir : {file, file + "/state"}) {
        SCOPED_TRACE(dir);
        Env e = env();
        e["KAVREL_STATE_DIR"] = dir;
        RunResult r = runKavrel({"usage"}, e);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("kavrel: ", 0), 0u);
        EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
        EXPECT_EQ(readFileText(file), "data");
    }

    // A ledger that cannot be read is reported in the system's words and left alone.
    ASSERT_EQ(mkdir(ledger().c_str(), 0700), 0);
    RunResult r = runKavrel({"usage"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kavrel: ", 0), 0u);
    EXPECT_EQ(r.err.find("parse usage state"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(ledger()), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(ledger()));
}

}  // namespace
