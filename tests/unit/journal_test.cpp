// The file ledger's journal and the per-tool counters in usage.json: the lines
// and how they join into one record per call, what a killed writer leaves,
// files of the wrong kind or mode, the month files a range reads, and usage.json
// files of earlier versions.
#include "state/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "state/file_ledger.h"

namespace {

using state::CallOutcome;
using state::CallRecord;
using testing_support::readFileText;
using testing_support::TempDir;
using testing_support::writeFileText;

CallRecord record(std::string id, std::string time, CallOutcome outcome = CallOutcome::Uncertain) {
    return CallRecord{.id = std::move(id), .time = std::move(time), .tool = "dns-lookup", .priceSats = 3,
                      .payment = "qel402", .outcome = outcome, .httpStatus = 0, .durationMs = -1,
                      .host = "agent-1", .pid = 77, .mcpClient = ""};
}

TEST(Journal, LinesAreCompactJSONWithTheResultOnlyWhatIsKnown) {
    CallRecord r = record("00000000000000aa", "2026-12-16T17:12:26Z");
    r.mcpClient = "claude \"code\"";
    r.client = "user-7";
    r.clientId = "web-host";
    EXPECT_EQ(state::encodeCallLine(r),
              R"({"call_id":"00000000000000aa","time":"2026-12-16T17:12:26Z","tool":"dns-lookup","price_sats":3,)"
              R"("payment":"qel402","outcome":"uncertain","host":"agent-1","pid":77,"mcp_client":"claude \"code\"",)"
              R"("client":"user-7","client_id":"web-host"})"
              "\n");
    EXPECT_EQ(state::encodeResultLine("aa", {.outcome = CallOutcome::Succeeded, .httpStatus = 200, .durationMs = 41}),
              R"({"call_id":"aa","outcome":"succeeded","http_status":200,"duration_ms":41})" "\n");
    EXPECT_EQ(state::encodeResultLine("aa", {.outcome = CallOutcome::Uncertain, .httpStatus = 0, .durationMs = -1}),
              R"({"call_id":"aa","outcome":"uncertain"})" "\n");
    EXPECT_EQ(state::journalFileName("2026-12-16T17:12:26Z"), "calls-2026-12.jsonl");
    EXPECT_EQ(state::rfc3339(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                             std::chrono::milliseconds(4999)),
              "2026-01-02T03:00:04Z");
}

TEST(Journal, ReadsOneRecordPerCallWithItsLastOutcomeWithinTheDays) {
    TempDir dir;
    auto append = [&](const std::string& month, const std::string& line) {
        ASSERT_TRUE(state::appendJournal(dir / ("calls-" + month + ".jsonl"), line));
    };
    append("2026-11", state::encodeCallLine(record("a", "2026-11-30T23:59:59Z")));
    append("2026-12", state::encodeCallLine(record("c", "2026-12-01T00:00:00Z")));
    append("2026-12", state::encodeCallLine(record("b", "2026-12-01T00:00:00Z")));
    // Settled after midnight: the result joins its call in the month the call began.
    append("2026-11", state::encodeResultLine("a", {.outcome = CallOutcome::Succeeded, .httpStatus = 200, .durationMs = 5}));
    append("2026-12", state::encodeResultLine("b", {.outcome = CallOutcome::GivenBack, .httpStatus = 402, .durationMs = 7}));
    append("2026-12", state::encodeResultLine("nobody", {.outcome = CallOutcome::Succeeded}));
    append("2026-12", state::encodeCallLine(record("d", "2026-12-31T10:00:00Z", CallOutcome::RefusedCap)));
    append("2027-01", state::encodeCallLine(record("e", "2027-01-01T00:00:00Z")));

    auto all = state::readJournal(dir.path(), "2026-11-30", "2027-01-01");
    ASSERT_TRUE(all) << all.error().message();
    std::vector<std::string> seen;
    for (const CallRecord& r : *all) seen.push_back(r.id + " " + std::string(state::outcomeName(r.outcome)));
    // In the order they were booked, c before b within one second whatever their
    // ids; a call never settled keeps the outcome it was booked with.
    EXPECT_EQ(seen, (std::vector<std::string>{"a succeeded", "c uncertain", "b given_back", "d refused_cap",
                                              "e uncertain"}));
    EXPECT_EQ((*all)[2].httpStatus, 402);
    EXPECT_EQ((*all)[2].durationMs, 7);
    EXPECT_EQ((*all)[1].durationMs, -1);

    auto december = state::readJournal(dir.path(), "2026-12-01", "2026-12-01");
    ASSERT_TRUE(december);
    ASSERT_EQ(december->size(), 2u);
    EXPECT_EQ((*december)[0].id, "c");
    EXPECT_TRUE(state::readJournal(dir.path(), "2025-01-01", "2025-12-31")->empty());
}

// The identity keys read back; a line written before they existed reads with
// none.
TEST(Journal, IdentitiesReadBackAndLinesWithoutThemStillRead) {
    TempDir dir;
    const std::string file = dir / "calls-2026-12.jsonl";
    ASSERT_TRUE(state::appendJournal(
        file, R"({"call_id":"old","time":"2026-12-01T10:00:00Z","tool":"echo","price_sats":1,"payment":"bearer",)"
              R"("outcome":"uncertain","host":"h","pid":1,"mcp_client":"x"})" "\n"));
    CallRecord r = record("new", "2026-12-01T11:00:00Z");
    r.client = "cli:alice";
    ASSERT_TRUE(state::appendJournal(file, state::encodeCallLine(r)));
    r.client = "sub-1";
    r.clientId = "app";
    r.id = "oauth";
    ASSERT_TRUE(state::appendJournal(file, state::encodeCallLine(r)));
    auto read = state::readJournal(dir.path(), "2026-12-01", "2026-12-01");
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[0].mcpClient, "x");
    EXPECT_EQ((*read)[0].client + "|" + (*read)[0].clientId, "|");
    EXPECT_EQ((*read)[1].client + "|" + (*read)[1].clientId, "cli:alice|");
    EXPECT_EQ((*read)[2].client + "|" + (*read)[2].clientId, "sub-1|app");
}

TEST(Journal, ALineAKilledWriterLeftUnfinishedIsSkippedAndCutOffByTheNextWriter) {
    TempDir dir;
    const std::string path = dir / "calls-2026-12.jsonl";
    const std::string whole = state::encodeCallLine(record("a", "2026-12-16T10:00:00Z"));
    const std::string torn = state::encodeCallLine(record("b", "2026-12-16T10:00:01Z")).substr(0, 40);
    for (const std::string& before : {whole + torn, torn, whole + std::string(5000, 'x')}) {
        SCOPED_TRACE(before.size());
        writeFileText(path, before);
        auto read = state::readJournal(dir.path(), "2026-12-16", "2026-12-16");
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->size(), before.starts_with(whole) ? 1u : 0u);
        const std::string next = state::encodeCallLine(record("c", "2026-12-16T10:00:02Z"));
        ASSERT_TRUE(state::appendJournal(path, next));
        EXPECT_EQ(readFileText(path), (before.starts_with(whole) ? whole : "") + next);
    }
}

TEST(Journal, FilesOfTheWrongKindOrModeAreRefusedAndLeftAlone) {
    TempDir dir;
    const std::string path = dir / "calls-2026-12.jsonl";
    const std::string line = state::encodeCallLine(record("a", "2026-12-16T10:00:00Z"));
    const struct {
        std::string name;
        std::function<void()> make;
        std::string want;
    } cases[] = {
        {"symbolic link", [&] {
             writeFileText(dir / "elsewhere", "", 0600);
             ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
         },
         "call journal " + path + " is a symbolic link"},
        {"dangling link", [&] { ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), path.c_str()), 0); },
         "call journal " + path + " is a symbolic link"},
        {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         "call journal " + path + " is not a regular file"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "call journal " + path + " is not a regular file"},
        {"readable by others", [&] { writeFileText(path, line, 0644); },
         "call journal " + path + " has mode 0644; require mode 0600"},
        {"unreadable", [&] { writeFileText(path, line, 0200); },
         "call journal " + path + " has mode 0200; require mode 0600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        auto appended = state::appendJournal(path, line);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().message(), c.want);
        auto read = state::readJournal(dir.path(), "2026-12-01", "2026-12-31");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.want);
        EXPECT_FALSE(testing_support::exists(dir / "nowhere"));
        EXPECT_EQ(readFileText(dir / "elsewhere"), "");
        if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
    }
    // Made anew with exactly mode 0600, whatever the umask.
    testing_support::Umask mask(0277);
    ASSERT_TRUE(state::appendJournal(path, line));
    EXPECT_EQ(testing_support::fileMode(path), 0600);
}

TEST(Journal, ALineThatIsNoRecordIsReportedWithItsNumber) {
    TempDir dir;
    const std::string path = dir / "calls-2026-12.jsonl";
    const std::string good = state::encodeCallLine(record("a", "2026-12-16T10:00:00Z"));
    const struct {
        std::string line, want;
    } cases[] = {
        {"{\n", "unexpected end of JSON input"},
        {"[]\n", "not a JSON object"},
        {R"({"time":"2026-12-16T10:00:00Z","outcome":"uncertain"})" "\n", "no call_id"},
        {R"({"call_id":"x","outcome":"lost"})" "\n", "unknown outcome lost"},
        {R"({"call_id":"x","outcome":"succeeded","http_status":"200"})" "\n",
         "cannot decode string into integer field http_status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeFileText(path, good + c.line + good);
        auto read = state::readJournal(dir.path(), "2026-12-16", "2026-12-16");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "call journal " + path + " line 2: " + c.want);
    }
}

TEST(UsageFile, ToolCountersAreAFifthKeyThatEarlierFilesLackAndEarlierVersionsIgnore) {
    // A file of an earlier version reads with no tool counters and is written back
    // byte for byte as long as none is added.
    const std::string earlier =
        "{\n  \"date_utc\": \"2026-12-15\",\n  \"api_sats\": 12,\n  \"successful_calls\": 3,\n"
        "  \"qel402_topup_sats\": 40\n}\n";
    state::UsageState s;
    ASSERT_TRUE(state::decodeUsageFile(earlier, s));
    EXPECT_TRUE(s.ToolSats.empty());
    EXPECT_EQ(state::encodeUsageFile(s), earlier);

    s.ToolSats = {{"word-count", 10}, {"dns-lookup", 2}};
    const std::string now = state::encodeUsageFile(s);
    EXPECT_EQ(now,
              "{\n  \"date_utc\": \"2026-12-15\",\n  \"api_sats\": 12,\n  \"successful_calls\": 3,\n"
              "  \"qel402_topup_sats\": 40,\n  \"tool_sats\": {\n    \"dns-lookup\": 2,\n    \"word-count\": 10\n  }\n}\n");
    state::UsageState back;
    ASSERT_TRUE(state::decodeUsageFile(now, back));
    EXPECT_EQ(back, s);

    for (std::string_view bad : {R"({"tool_sats":[]})", R"({"tool_sats":{"a":1.5}})", R"({"tool_sats":{"a":"1"}})"}) {
        state::UsageState into;
        auto r = state::decodeUsageFile(bad, into);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("parse usage state: ")) << r.error().message();
    }
}

}  // namespace
