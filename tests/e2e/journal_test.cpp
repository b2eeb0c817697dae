// build/kavrel's spending policy with the file ledger, against kavrel-sandbox:
// the journal after many paid calls killed at random moments, the usage
// reports it gives byte for byte, per-tool caps under concurrent calls of one
// state directory, the pause switch, and bad input that must end in one line
// with nothing spent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support.h"

using testing_support::exists;
using testing_support::listDir;
using testing_support::readFileText;
using testing_support::runKavrel;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::todayUTC;
using testing_support::writeFileText;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "journal-test-token";

// build/kavrel started with its output discarded; killed and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& args, const Env& env) {
        std::vector<std::string> all{KAVREL_BINARY}, envList;
        all.insert(all.end(), args.begin(), args.end());
        for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envList) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        kill();
        wait();
    }
    pid_t pid() const { return pid_; }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // Its wait status once it has ended (-1 when it never started).
    int wait() {
        if (pid_ <= 0) return status_;
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

class Journal : public testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = new Sandbox(); }
    static void TearDownTestSuite() {
        delete sandbox_;
        sandbox_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(sandbox_->ok());
        sandbox_->reset();
        sandbox_->seedSession(kToken, int64_t{1} << 40);
        ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
    }
    Env env() const {
        return {{"HOME", home.path()},
                {"PATH", "/usr/bin:/bin"},
                {"KAVREL_BASE_URL", sandbox_->url()},
                {"KAVREL_STATE_DIR", stateDir()},
                {"KAVREL_TOKEN", kToken},
                {"KAVREL_DAILY_BUDGET_SATS", "1000000000"},
                {"KAVREL_TIMEOUT_SECONDS", "30"}};
    }
    // `kavrel usage` with `args` succeeds, silent on standard error, and prints exactly `want`.
    void expectUsage(const std::vector<std::string>& args, const std::string& want) const {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> argv{"usage"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = runKavrel(argv, env());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, want);
    }
    // `kavrel call echo` with `e` in `n` processes at once, each run's result.
    static std::vector<std::unique_ptr<RunResult>> echoesAtOnce(size_t n, const Env& e) {
        std::vector<std::unique_ptr<RunResult>> results(n);
        std::vector<std::thread> threads;
        for (auto& r : results)
            threads.emplace_back([&r, &e] { r = std::make_unique<RunResult>(runKavrel({"call", "echo"}, e)); });
        for (auto& t : threads) t.join();
        return results;
    }
    std::string stateDir() const { return home / "state"; }
    std::string journalPath() const { return stateDir() + "/calls-" + todayUTC().substr(0, 7) + ".jsonl"; }
    static int64_t paidRequests() {
        int64_t n = 0;
        for (const auto& r : sandbox_->requests()) n += r.value("path", "").starts_with("/api/");
        return n;
    }

    TempDir home;
    static Sandbox* sandbox_;
};
Sandbox* Journal::sandbox_ = nullptr;

TEST_F(Journal, EveryRequestTheServiceSawHasARecordAfterManyKills) {
#if KAVREL_SANITIZED
    constexpr int kKills = 150;  // each run is several times slower
#else
    constexpr int kKills = 1000;
#endif
    constexpr int kParallel = 8;
    // The service takes a moment to answer, so kills land inside the paid request too.
    sandbox_->route(json{{"path", "/api/echo"}, {"delay_ms", 15}});
    const Env e = env();
    auto callArgs = [](int tag) { return std::vector<std::string>{"call", "echo", "--data", json{{"tag", tag}}.dump()}; };

    // One whole call sets the first scale of the moments to kill at; a call that
    // ends on its own before its moment shrinks it.
    const auto before = Clock::now();
    ASSERT_EQ(runKavrel(callArgs(-1), e).status, 0);
    auto scale = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);

    std::mt19937 rng(std::random_device{}());
    struct Run {
        std::unique_ptr<Child> child;
        int tag;
        Clock::time_point startedAt, killAt;
    };
    std::map<int, pid_t> pidOf;  // tag -> process
    std::set<pid_t> finishedPids, killedPids;
    int nextTag = 0;
    auto start = [&] {
        const int tag = nextTag++;
        auto child = std::make_unique<Child>(callArgs(tag), e);
        EXPECT_GT(child->pid(), 0);
        pidOf[tag] = child->pid();
        std::uniform_int_distribution<int64_t> moment(0, scale.count());
        const auto now = Clock::now();
        return Run{std::move(child), tag, now, now + std::chrono::microseconds(moment(rng))};
    };
    std::vector<Run> running;
    for (int i = 0; i < kParallel; ++i) running.push_back(start());
    int kills = 0, failed = 0;
    const auto deadline = Clock::now() + 300s;
    while (kills < kKills && Clock::now() < deadline) {
        auto next = std::min_element(running.begin(), running.end(),
                                     [](const Run& a, const Run& b) { return a.killAt < b.killAt; });
        std::this_thread::sleep_until(next->killAt);
        next->child->kill();
        const pid_t pid = pidOf[next->tag];
        const int st = next->child->wait();
        if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) {
            ++kills;
            killedPids.insert(pid);
        } else {
            failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            finishedPids.insert(pid);
            const auto given = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - next->startedAt);
            scale = std::min(scale, given * 9 / 10);
        }
        *next = start();
    }
    for (Run& r : running) {
        r.child->kill();
        const int st = r.child->wait();
        (WIFSIGNALED(st) ? killedPids : finishedPids).insert(pidOf[r.tag]);
    }
    running.clear();
    ASSERT_GE(kills, kKills) << "only " << kills << " calls were killed in time";
    EXPECT_EQ(failed, 0) << "calls that ended on their own must have succeeded";

    // No record is torn: every line is one whole record, whatever the kills cut.
    // (A line cut in its write is taken off by the next writer; one more call.)
    ASSERT_EQ(runKavrel(callArgs(-2), e).status, 0);
    const std::string text = readFileText(journalPath());
    ASSERT_TRUE(text.ends_with("\n"));
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        const json line = json::parse(text.substr(at, nl - at), nullptr, false);
        ASSERT_TRUE(line.is_object() && line.contains("call_id") && line.contains("outcome"))
            << "line " << lines + 1 << ": " << text.substr(at, nl - at);
    }

    // The records as `usage` reads them: one per call.
    RunResult report = runKavrel({"usage", "--format", "json"}, e);
    ASSERT_EQ(report.status, 0) << report.err;
    const json calls = json::parse(report.out)["calls"];
    std::multimap<int64_t, std::string> outcomeOf;  // pid -> outcome
    for (const json& c : calls) outcomeOf.emplace(c["pid"].get<int64_t>(), c["outcome"].get<std::string>());
    for (const auto& [pid, outcome] : outcomeOf)
        EXPECT_TRUE(outcome == "succeeded" || outcome == "uncertain") << pid << " " << outcome;

    // Every paid request the service saw has its record, settled or uncertain.
    int64_t seen = 0;
    for (const auto& r : sandbox_->requests()) {
        if (r.value("path", "") != "/api/echo") continue;
        const int tag = json::parse(r.value("body", "{}")).value("tag", -100);
        if (tag < 0) continue;
        ++seen;
        ASSERT_TRUE(pidOf.contains(tag));
        EXPECT_TRUE(outcomeOf.contains(pidOf[tag])) << "the service saw call " << tag << " without a record";
    }
    // A call that ended on its own is one succeeded record; a killed call has at
    // most one, and unfinished it reads as uncertain.
    int64_t uncertain = 0, killedSettled = 0;
    for (pid_t pid : finishedPids) {
        if (killedPids.contains(pid)) continue;  // a number used again
        auto [lo, hi] = outcomeOf.equal_range(pid);
        ASSERT_EQ(std::distance(lo, hi), 1) << pid;
        EXPECT_EQ(lo->second, "succeeded");
    }
    for (pid_t pid : killedPids) {
        auto [lo, hi] = outcomeOf.equal_range(pid);
        for (auto it = lo; it != hi; ++it) {
            uncertain += it->second == "uncertain";
            killedSettled += it->second == "succeeded";
        }
    }
    // The journal never counts less than the ledger: it is written before a
    // booking and after a settlement.
    const json ledger = json::parse(readFileText(stateDir() + "/usage.json"));
    const int64_t succeeded = static_cast<int64_t>(calls.size()) - uncertain;
    EXPECT_GE(static_cast<int64_t>(calls.size()), ledger["api_sats"].get<int64_t>());
    EXPECT_LE(succeeded, ledger["successful_calls"].get<int64_t>());
    RecordProperty("calls_killed", kills);
    RecordProperty("requests_seen", static_cast<int>(seen));
    RecordProperty("records", static_cast<int>(calls.size()));
    RecordProperty("killed_uncertain", static_cast<int>(uncertain));
    RecordProperty("killed_after_settling", static_cast<int>(killedSettled));
    std::printf("%d calls killed, %ld requests seen, %zu records (%ld uncertain, %ld killed after settling)\n", kills,
                static_cast<long>(seen), calls.size(), static_cast<long>(uncertain), static_cast<long>(killedSettled));
}

// A journal written by hand in the file format: each report byte for byte.
TEST_F(Journal, UsageReportsAreExactAndTheRangeIsInclusive) {
    const std::string today = todayUTC();
    auto start = [](const std::string& id, const std::string& time, const std::string& tool, int price,
                    const std::string& outcome, const std::string& host, int pid, const std::string& client) {
        return json{{"call_id", id},     {"time", time}, {"tool", tool}, {"price_sats", price}, {"payment", "bearer"},
                    {"outcome", outcome}, {"host", host}, {"pid", pid},   {"mcp_client", client}}
                   .dump() +
               "\n";
    };
    auto result = [](const std::string& id, const std::string& outcome, int status, int ms) {
        return json{{"call_id", id}, {"outcome", outcome}, {"http_status", status}, {"duration_ms", ms}}.dump() + "\n";
    };
    writeFileText(stateDir() + "/calls-2025-03.jsonl",
                  start("a1", "2025-03-30T23:59:59Z", "echo", 1, "uncertain", "box-a", 7, "") +
                      start("a2", "2025-03-31T08:00:00Z", "dns-lookup", 3, "uncertain", "box-a", 8, "claude-code") +
                      start("a3", "2025-03-31T23:59:59Z", "word-count", 10, "uncertain", "box,b", 9, "") +
                      result("a2", "succeeded", 200, 41) + result("a3", "given_back", 402, 12));
    writeFileText(stateDir() + "/calls-2025-04.jsonl",
                  start("b1", "2025-04-01T00:00:00Z", "dns-lookup", 3, "refused_cap", "box-a", 10, "") +
                      start("b2", "2025-04-01T10:00:00Z", "dns-lookup", 3, "uncertain", "box-a", 11, ""));
    writeFileText(journalPath(), start("c1", today + "T12:00:00Z", "echo", 1, "uncertain", "box-a", 12, "") +
                                     result("c1", "succeeded", 200, 3));

    const struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"--since", "2025-03-31", "--until", "2025-04-01", "--format", "csv"},
         "time,tool,price_sats,payment,outcome,http_status,duration_ms,host,pid,mcp_client,call_id,client\n"
         "2025-03-31T08:00:00Z,dns-lookup,3,bearer,succeeded,200,41,box-a,8,claude-code,a2,\n"
         "2025-03-31T23:59:59Z,word-count,10,bearer,given_back,402,12,\"box,b\",9,,a3,\n"
         "2025-04-01T00:00:00Z,dns-lookup,3,bearer,refused_cap,,,box-a,10,,b1,\n"
         "2025-04-01T10:00:00Z,dns-lookup,3,bearer,uncertain,,,box-a,11,,b2,\n"},
        {{"--since", "2025-03-31", "--until", "2025-03-31", "--by", "host", "--format", "csv"},
         "host,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
         "\"box,b\",1,0,1,0,0,0\n"
         "box-a,1,1,0,0,0,3\n"},
        // A day without calls has a row of zeros.
        {{"--since", "2025-03-30", "--until", "2025-04-02", "--by", "day"},
         "{\n  \"since\": \"2025-03-30\",\n  \"until\": \"2025-04-02\",\n  \"by\": \"day\",\n  \"rows\": [\n"
         "    {\n      \"day\": \"2025-03-30\",\n      \"calls\": 1,\n      \"succeeded\": 0,\n      \"given_back\": 0,\n"
         "      \"uncertain\": 1,\n      \"refused\": 0,\n      \"spent_sats\": 1\n    },\n"
         "    {\n      \"day\": \"2025-03-31\",\n      \"calls\": 2,\n      \"succeeded\": 1,\n      \"given_back\": 1,\n"
         "      \"uncertain\": 0,\n      \"refused\": 0,\n      \"spent_sats\": 3\n    },\n"
         "    {\n      \"day\": \"2025-04-01\",\n      \"calls\": 2,\n      \"succeeded\": 0,\n      \"given_back\": 0,\n"
         "      \"uncertain\": 1,\n      \"refused\": 1,\n      \"spent_sats\": 3\n    },\n"
         "    {\n      \"day\": \"2025-04-02\",\n      \"calls\": 0,\n      \"succeeded\": 0,\n      \"given_back\": 0,\n"
         "      \"uncertain\": 0,\n      \"refused\": 0,\n      \"spent_sats\": 0\n    }\n  ],\n"
         "  \"total\": {\n    \"calls\": 5,\n    \"succeeded\": 1,\n    \"given_back\": 1,\n    \"uncertain\": 2,\n"
         "    \"refused\": 1,\n    \"spent_sats\": 7\n  }\n}\n"},
        // Without --since the range is today's.
        {{"--format", "json"},
         "{\n  \"since\": \"" + today + "\",\n  \"until\": \"" + today + "\",\n  \"calls\": [\n    {\n"
         "      \"time\": \"" + today + "T12:00:00Z\",\n      \"tool\": \"echo\",\n      \"price_sats\": 1,\n"
         "      \"payment\": \"bearer\",\n      \"outcome\": \"succeeded\",\n      \"http_status\": 200,\n"
         "      \"duration_ms\": 3,\n      \"host\": \"box-a\",\n      \"pid\": 12,\n      \"mcp_client\": null,\n"
         "      \"call_id\": \"c1\",\n      \"client\": null\n    }\n  ],\n  \"total\": {\n    \"calls\": 1,\n    \"succeeded\": 1,\n"
         "    \"given_back\": 0,\n    \"uncertain\": 0,\n    \"refused\": 0,\n    \"spent_sats\": 1\n  }\n}\n"},
        {{"--by", "tool", "--format", "csv"}, "tool,calls,succeeded,given_back,uncertain,refused,spent_sats\necho,1,1,0,0,0,1\n"},
        {{"--since", "2024-01-01", "--until", "2024-12-31", "--format=csv"},
         "time,tool,price_sats,payment,outcome,http_status,duration_ms,host,pid,mcp_client,call_id,client\n"},
    };
    for (const auto& c : cases) expectUsage(c.args, c.want);

    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--since", "2025-02-30"}, "kavrel: --since must be a date written YYYY-MM-DD\n"},
        {{"--until", "yesterday"}, "kavrel: --until must be a date written YYYY-MM-DD\n"},
        {{"--since", "2025-04-02", "--until", "2025-04-01"},
         "kavrel: the range ends on 2025-04-01, before it starts on 2025-04-02\n"},
        {{"--by", "week"},
         "kavrel: --by must be tool, day, host or client, or two of them separated by a comma: \"week\"\n"},
        {{"--by", "day,"},
         "kavrel: --by must be tool, day, host or client, or two of them separated by a comma: \"day,\"\n"},
        {{"--by", "day,tool,host"}, "kavrel: --by takes at most two keys\n"},
        {{"--by", "tool", "--by", "day", "--by", "host"}, "kavrel: --by takes at most two keys\n"},
        {{"--by", "day", "--by", "day"}, "kavrel: --by names day twice\n"},
        {{"--tool", " "}, "kavrel: --tool must name a tool or a glob\n"},
        {{"--format", "xml"}, "kavrel: --format must be json, csv or table\n"},
        {{"--by", "tool", "extra"},
         "kavrel: usage: kavrel usage [--since DATE] [--until DATE] [--by KEY[,KEY]] [--tool PATTERN] "
         "[--format json|csv|table]\n"},
        {{"--sinse", "2025-01-01"}, "kavrel: flag provided but not defined: -sinse\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"usage"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runKavrel(args, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// The forms for a person and the new keys, over a journal written by hand: two
// calls booked within one second come out as they were made, whatever their ids.
TEST_F(Journal, UsageTablesTwoKeysAToolFilterAndTheOrderCallsWereMadeIn) {
    auto start = [](const std::string& id, const std::string& time, const std::string& tool, int price,
                    const std::string& host, const std::string& client = "cli:dana") {
        return json{{"call_id", id},      {"time", time}, {"tool", tool}, {"price_sats", price},
                    {"payment", "bearer"}, {"outcome", "uncertain"}, {"host", host}, {"pid", 7},
                    {"mcp_client", ""},    {"client", client}}
                   .dump() +
               "\n";
    };
    auto settled = [](const std::string& id) {
        return json{{"call_id", id}, {"outcome", "succeeded"}, {"http_status", 200}, {"duration_ms", 4}}.dump() + "\n";
    };
    writeFileText(stateDir() + "/calls-2025-04.jsonl",
                  start("ff01", "2025-04-01T09:00:00Z", "dns-lookup", 30, "box-a") +
                      start("0a02", "2025-04-01T09:00:00Z", "word-count", 10, "box-a") + settled("ff01") +
                      settled("0a02") + start("5503", "2025-04-03T10:00:00Z", "dns-lookup", 15, "box-\x1b[2Jb", "laptop") +
                      settled("5503"));

    const struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"--since", "2025-04-01", "--until", "2025-04-03", "--by", "day", "--format", "table"},
         "day         calls  succeeded  given_back  uncertain  refused  spent_sats\n"
         "2025-04-01      2          2           0          0        0          40  ########################\n"
         "2025-04-02      0          0           0          0        0           0\n"
         "2025-04-03      1          1           0          0        0          15  #########\n"
         "total           3          3           0          0        0          55\n"},
        {{"--since", "2025-04-01", "--until", "2025-04-03", "--format", "table"},
         "time                  tool        price_sats  outcome    payment  client    mcp_client  host       call_id\n"
         "2025-04-01T09:00:00Z  dns-lookup          30  succeeded  bearer   cli:dana              box-a      ff01     "
         "########################\n"
         "2025-04-01T09:00:00Z  word-count          10  succeeded  bearer   cli:dana              box-a      0a02     "
         "########\n"
         "2025-04-03T10:00:00Z  dns-lookup          15  succeeded  bearer   laptop                box-?[2Jb  5503     "
         "############\n"
         "total: 3 calls, 55 sats spent\n"},
        // The day first: a day without calls once, with no tool.
        {{"--since", "2025-04-01", "--until", "2025-04-03", "--by", "day,tool", "--format", "csv"},
         "day,tool,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
         "2025-04-01,dns-lookup,1,1,0,0,0,30\n"
         "2025-04-01,word-count,1,1,0,0,0,10\n"
         "2025-04-02,,0,0,0,0,0,0\n"
         "2025-04-03,dns-lookup,1,1,0,0,0,15\n"},
        // The day second, the flag given twice: every day under each tool.
        {{"--since", "2025-04-01", "--until", "2025-04-03", "--by", "tool", "--by", "day", "--format", "csv"},
         "tool,day,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
         "dns-lookup,2025-04-01,1,1,0,0,0,30\n"
         "dns-lookup,2025-04-02,0,0,0,0,0,0\n"
         "dns-lookup,2025-04-03,1,1,0,0,0,15\n"
         "word-count,2025-04-01,1,1,0,0,0,10\n"
         "word-count,2025-04-02,0,0,0,0,0,0\n"
         "word-count,2025-04-03,0,0,0,0,0,0\n"},
        // A tool in another spelling, and a glob.
        {{"--since", "2025-04-01", "--until", "2025-04-03", "--tool", "DNS_LOOKUP", "--by", "tool", "--format", "csv"},
         "tool,calls,succeeded,given_back,uncertain,refused,spent_sats\ndns-lookup,2,2,0,0,0,45\n"},
        {{"--since", "2025-04-01", "--until", "2025-04-03", "--tool", "kavrel_word*", "--format", "csv"},
         "time,tool,price_sats,payment,outcome,http_status,duration_ms,host,pid,mcp_client,call_id,client\n"
         "2025-04-01T09:00:00Z,word-count,10,bearer,succeeded,200,4,box-a,7,,0a02,cli:dana\n"},
        // By who made the calls.
        {{"--since", "2025-04-01", "--until", "2025-04-03", "--by", "client", "--format", "csv"},
         "client,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
         "cli:dana,2,2,0,0,0,40\n"
         "laptop,1,1,0,0,0,15\n"},
        {{"--since", "2025-04-01", "--until", "2025-04-01", "--tool", "nothing-*", "--by", "day", "--format", "table"},
         "day         calls  succeeded  given_back  uncertain  refused  spent_sats\n"
         "2025-04-01      0          0           0          0        0           0\n"
         "total           0          0           0          0        0           0\n"},
    };
    for (const auto& c : cases) expectUsage(c.args, c.want);
}

// Text from the journal that a spreadsheet would run as a formula (a tool path
// from the service, a host's name, an MCP host's own name) starts with a single
// quote in CSV; a number the report writes, negative or not, stays a number.
TEST_F(Journal, CsvCellsASpreadsheetWouldRunStayText) {
    auto start = [](const std::string& id, const std::string& tool, int price, const std::string& host,
                    const std::string& client) {
        return json{{"call_id", id},      {"time", "2025-05-02T10:00:00Z"}, {"tool", tool}, {"price_sats", price},
                    {"payment", "bearer"}, {"outcome", "uncertain"}, {"host", host}, {"pid", 7},
                    {"mcp_client", client}}
                   .dump() +
               "\n";
    };
    writeFileText(stateDir() + "/calls-2025-05.jsonl",
                  start("c1", "=HYPERLINK(\"http://127.0.0.2/\",\"open\")", 1, "box", "") +
                      start("c2", "+1", 2, "-2", "@SUM(A1)") + start("c3", "\tindent", 3, "box", "=cmd|' /C calc'!A0") +
                      start("=c4", "\rline", -4, "box", "") + start("c5", "a=b", 5, "b-o-x", "claude-code"));

    const struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{},
         "time,tool,price_sats,payment,outcome,http_status,duration_ms,host,pid,mcp_client,call_id,client\n"
         "2025-05-02T10:00:00Z,\"'=HYPERLINK(\"\"http://127.0.0.2/\"\",\"\"open\"\")\",1,bearer,uncertain,,,box,7,,c1,\n"
         "2025-05-02T10:00:00Z,'+1,2,bearer,uncertain,,,'-2,7,'@SUM(A1),c2,\n"
         "2025-05-02T10:00:00Z,'\tindent,3,bearer,uncertain,,,box,7,'=cmd|' /C calc'!A0,c3,\n"
         "2025-05-02T10:00:00Z,\"'\rline\",-4,bearer,uncertain,,,box,7,,'=c4,\n"
         "2025-05-02T10:00:00Z,a=b,5,bearer,uncertain,,,b-o-x,7,claude-code,c5,\n"},
        {{"--by", "tool"},
         "tool,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
         "'\tindent,1,0,0,1,0,3\n"
         "\"'\rline\",1,0,0,1,0,-4\n"
         "'+1,1,0,0,1,0,2\n"
         "\"'=HYPERLINK(\"\"http://127.0.0.2/\"\",\"\"open\"\")\",1,0,0,1,0,1\n"
         "a=b,1,0,0,1,0,5\n"},
        {{"--by", "host"},
         "host,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
         "'-2,1,0,0,1,0,2\n"
         "b-o-x,1,0,0,1,0,5\n"
         "box,3,0,0,3,0,0\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--since", "2025-05-01", "--until", "2025-05-31", "--format", "csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectUsage(args, c.want);
    }
}

TEST_F(Journal, CapsHoldForConcurrentCallsOfOneStateDirectory) {
    Env e = env();
    e["KAVREL_TOOL_BUDGETS"] = "kavrel_echo=5, no-such-tool=1";  // a tool the catalog lacks is no error
    const auto results = echoesAtOnce(24, e);
    int ok = 0;
    for (const auto& r : results) {
        if (r->status == 0) {
            ++ok;
            continue;
        }
        EXPECT_EQ(r->err, "kavrel: daily budget of tool echo would be exceeded: 5 + 1 > 5 sats\n");
    }
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(paidRequests(), 5);
    const json ledger = json::parse(readFileText(stateDir() + "/usage.json"));
    EXPECT_EQ(ledger["api_sats"], 5);
    EXPECT_EQ(ledger["tool_sats"], (json{{"echo", 5}}));
    RunResult report = runKavrel({"usage", "--by", "tool", "--format", "csv"}, e);
    EXPECT_EQ(report.out, "tool,calls,succeeded,given_back,uncertain,refused,spent_sats\necho,24,5,0,0,19,5\n");
    // Another tool is not held by echo's cap.
    EXPECT_EQ(runKavrel({"call", "sum", "--data", R"({"a":1,"b":1})"}, e).status, 0);
}

// The command line's calls are the local user's: held to that identity's
// budget across processes, journaled under it, shown by config show.
TEST_F(Journal, TheLocalUsersBudgetHoldsForConcurrentCalls) {
    Env e = env();
    e["KAVREL_CLIENT_BUDGETS"] = "ci-bot=1, cli:*=4";
    const std::string me = testing_support::localIdentityName();
    ASSERT_TRUE(me.starts_with("cli:")) << me;
    const auto results = echoesAtOnce(16, e);
    int ok = 0;
    for (const auto& r : results) {
        if (r->status == 0) {
            ++ok;
            continue;
        }
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(r->err, "kavrel: daily budget of client " + me + " would be exceeded: 4 + 1 > 4 sats\n");
    }
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(paidRequests(), 4);
    const json ledger = json::parse(readFileText(stateDir() + "/usage.json"));
    EXPECT_EQ(ledger["api_sats"], 4);
    EXPECT_EQ(ledger["client_sats"], (json{{me, 4}}));
    std::map<std::string, int> outcomes;
    std::istringstream lines(readFileText(journalPath()));
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        if (!j.contains("time")) continue;
        EXPECT_EQ(j["client"], me);
        EXPECT_EQ(j["client_id"], "");
        ++outcomes[j["outcome"]];
    }
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"refused_budget", 12}, {"uncertain", 4}}));
    RunResult shown = runKavrel({"config", "show"}, e);
    EXPECT_NE(shown.out.find("\n  \"client_budgets\": \"ci-bot=1, cli:*=4\",\n  \"daily_budget_sats\""), std::string::npos)
        << shown.out;
}

// A cap written in any spelling of a tool holds the calls of that tool, however
// the call names it; nothing is booked or sent for a refused call.
TEST_F(Journal, CapsHoldWhateverSpellingTheyAndTheCallUse) {
    const std::string catalog = R"({"endpoints":[
        {"path":"/threads/{thread_id}","method":"POST","cost_sats":3,"description":"Thread."},
        {"path":"/v2/echo","method":"POST","cost_sats":1,"description":"Echo."}]})";
    const struct {
        std::string caps, tool, refusal;  // refusal empty: the call goes through
    } cases[] = {
        {"kavrel_threads_thread_id=2", "kavrel_threads_thread_id", "/threads/{thread_id} would be exceeded: 0 + 3 > 2"},
        {"kavrel_threads_thread_id=2", "/threads/{thread_id}", "/threads/{thread_id} would be exceeded: 0 + 3 > 2"},
        {"/threads/{thread_id}=2", "kavrel_threads_thread_id", "/threads/{thread_id} would be exceeded: 0 + 3 > 2"},
        {"kavrel_/threads/{thread_id}=2", "kavrel_/threads/{thread_id}", "/threads/{thread_id} would be exceeded: 0 + 3 > 2"},
        {"kavrel_threads_*=2", "/threads/{thread_id}", "/threads/{thread_id} would be exceeded: 0 + 3 > 2"},
        {"kavrel_threads_thread_id=3", "/threads/{thread_id}", ""},
        {"kavrel_v2_echo=0", "kavrel_v2_echo", "/v2/echo would be exceeded: 0 + 1 > 0"},
        {"kavrel_v2_*=0", "/v2/echo", "/v2/echo would be exceeded: 0 + 1 > 0"},
        {"/v2/*=0", "V2/ECHO", ""},  // no tool of that name: no call
        {"/v2/*=0", "/V2/ECHO", "/v2/echo would be exceeded: 0 + 1 > 0"},
        {"kavrel_v2_echo=0", "kavrel_threads_thread_id", ""},
    };
    auto toolRequests = [] {
        int64_t sent = 0;
        for (const auto& r : sandbox_->requests()) sent += !r.value("path", "").starts_with("/v1/");
        return sent;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps + " / " + c.tool);
        sandbox_->reset();
        sandbox_->setCatalog(catalog);
        sandbox_->seedSession(kToken, 1000);
        Env e = env();
        e["KAVREL_STATE_DIR"] = stateDir() + "/" + std::to_string(++n);
        ASSERT_EQ(::mkdir(e["KAVREL_STATE_DIR"].c_str(), 0700), 0);
        e["KAVREL_TOOL_BUDGETS"] = c.caps;
        RunResult r = runKavrel({"call", c.tool, "--pretty=false"}, e);
        if (c.tool == "V2/ECHO") {
            EXPECT_EQ(r.err, "kavrel: unknown Kavrel tool \"V2/ECHO\"\n");
            EXPECT_EQ(toolRequests(), 0);
        } else if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(toolRequests(), 1);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kavrel: daily budget of tool " + c.refusal + " sats\n");
            EXPECT_EQ(toolRequests(), 0);
            // A refusal stores no counters.
            EXPECT_FALSE(exists(e["KAVREL_STATE_DIR"] + "/usage.json"));
        }
    }
}

TEST_F(Journal, PauseAndResumeSpeakOnStandardErrorAndUsageKeepsItsOutput) {
    RunResult before = runKavrel({"usage"}, env());
    RunResult paused = runKavrel({"pause"}, env());
    ASSERT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.out, "");
    const json stored = json::parse(readFileText(stateDir() + "/paused.json"));
    const std::string message = "paid calls are paused since " + stored["since"].get<std::string>();
    EXPECT_EQ(paused.err, message + "\n");
    EXPECT_EQ(stored["reason"], "");
    EXPECT_EQ(testing_support::fileMode(stateDir() + "/paused.json"), 0600);

    RunResult refused = runKavrel({"call", "echo"}, env());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kavrel: " + message + "\n");
    RunResult usage = runKavrel({"usage"}, env());
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out, before.out);
    EXPECT_EQ(usage.err, message + "\n");
    EXPECT_EQ(paidRequests(), 0);

    EXPECT_EQ(runKavrel({"resume"}, env()).err, "paid calls resumed\n");
    EXPECT_FALSE(exists(stateDir() + "/paused.json"));
    EXPECT_EQ(runKavrel({"resume"}, env()).err, "paid calls were not paused\n");
    EXPECT_EQ(runKavrel({"call", "echo"}, env()).status, 0);
    EXPECT_EQ(runKavrel({"resume", "now"}, env()).err, "kavrel: usage: kavrel resume\n");
    EXPECT_EQ(runKavrel({"pause", "now"}, env()).err, "kavrel: usage: kavrel pause [--reason TEXT]\n");
}

TEST_F(Journal, BadInputEndsInOneLineWithNothingSpent) {
    const std::string journal = journalPath();
    const std::string usageFile = stateDir() + "/usage.json";
    const struct {
        std::string name;
        Env extra;
        std::vector<std::string> args;
        std::function<void()> prepare;
        std::string err;
    } cases[] = {
        {"empty cap entry", {{"KAVREL_TOOL_BUDGETS", "echo=1,,sum=2"}}, {"call", "echo"}, {},
         "kavrel: invalid KAVREL_TOOL_BUDGETS: empty entry between commas\n"},
        {"cap without amount", {{"KAVREL_TOOL_BUDGETS", "echo"}}, {"call", "echo"}, {},
         "kavrel: invalid KAVREL_TOOL_BUDGETS: entry \"echo\" has no amount\n"},
        {"cap not an integer", {{"KAVREL_TOOL_BUDGETS", "*=1.5"}}, {"call", "echo"}, {},
         "kavrel: invalid KAVREL_TOOL_BUDGETS: amount of \"*\" must be a non-negative integer\n"},
        {"duplicate cap", {{"KAVREL_TOOL_BUDGETS", "echo=1, ECHO=2"}}, {"usage"}, {},
         "kavrel: invalid KAVREL_TOOL_BUDGETS: duplicate pattern \"ECHO\"\n"},
        {"duplicate identity budget", {{"KAVREL_CLIENT_BUDGETS", "cli:*=1, cli:*=2"}}, {"call", "echo"}, {},
         "kavrel: invalid KAVREL_CLIENT_BUDGETS: duplicate pattern \"cli:*\"\n"},
        {"approval price", {{"KAVREL_MCP_CONFIRM_ABOVE_SATS", "lots"}}, {"call", "echo"}, {},
         "kavrel: KAVREL_MCP_CONFIRM_ABOVE_SATS must be a non-negative integer\n"},
        {"pause reason with a line break", {}, {"pause", "--reason", "line\nbreak"}, {},
         "kavrel: pause reason must not hold control characters\n"},
        {"pause reason with an escape", {}, {"pause", "--reason", "\x1b[31mred"}, {},
         "kavrel: pause reason must not hold control characters\n"},
        {"pause reason not UTF-8", {}, {"pause", "--reason", "caf\xe9"}, {}, "kavrel: pause reason is not valid UTF-8\n"},
        {"journal replaced by a link", {}, {"call", "echo"},
         [&] {
             writeFileText(home / "elsewhere", "");
             ASSERT_EQ(::symlink((home / "elsewhere").c_str(), journal.c_str()), 0);
         },
         "kavrel: call journal " + journal + " is a symbolic link\n"},
        {"journal unreadable", {}, {"call", "echo"}, [&] { writeFileText(journal, "", 0000); },
         "kavrel: call journal " + journal + " has mode 0000; require mode 0600\n"},
        {"journal a directory", {}, {"call", "echo"}, [&] { ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0); },
         "kavrel: call journal " + journal + " is not a regular file\n"},
        {"journal unreadable for a report", {}, {"usage", "--by", "tool"}, [&] { writeFileText(journal, "", 0000); },
         "kavrel: call journal " + journal + " has mode 0000; require mode 0600\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare) c.prepare();
        const std::string ledgerBefore = readFileText(usageFile);
        Env e = env();
        for (const auto& [k, v] : c.extra) e[k] = v;
        RunResult r = runKavrel(c.args, e);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(paidRequests(), 0);
        EXPECT_EQ(readFileText(usageFile), ledgerBefore);
        EXPECT_FALSE(exists(stateDir() + "/paused.json"));
        if (::unlink(journal.c_str()) != 0) ::rmdir(journal.c_str());
    }
    // Nothing was left in the way: the next call goes through and is journaled.
    ASSERT_EQ(runKavrel({"call", "echo"}, env()).status, 0);
    EXPECT_EQ(paidRequests(), 1);
    EXPECT_EQ(listDir(stateDir()), (std::set<std::string>{"calls-" + todayUTC().substr(0, 7) + ".jsonl", "usage.json",
                                                          "usage.lock"}));
}

// A FIFO, a device or a symbolic link in place of a file of the ledger is
// refused at once with one line naming it, before anything is booked or sent;
// a run that waited on it instead would be killed and fail its case.
TEST_F(Journal, StateFilesThatAreNotRegularFilesAreRefusedAtOnce) {
    const std::string dir = stateDir();
    const std::string usageFile = dir + "/usage.json", pauseFile = dir + "/paused.json", lock = dir + "/usage.lock";
    const std::string journal = journalPath();
    writeFileText(home / "elsewhere", "{}", 0600);
    enum class Kind { Fifo, Device, Link };
    const struct {
        std::string path;
        Kind kind;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {usageFile, Kind::Fifo, {"call", "echo"}, "kavrel: usage ledger " + usageFile + " is not a regular file\n"},
        {usageFile, Kind::Fifo, {"usage"}, "kavrel: usage ledger " + usageFile + " is not a regular file\n"},
        {usageFile, Kind::Device, {"call", "echo"}, "kavrel: usage ledger " + usageFile + " is not a regular file\n"},
        {usageFile, Kind::Link, {"call", "echo"}, "kavrel: usage ledger " + usageFile + " is a symbolic link\n"},
        {pauseFile, Kind::Fifo, {"call", "echo"}, "kavrel: pause switch " + pauseFile + " is not a regular file\n"},
        {pauseFile, Kind::Link, {"call", "echo"}, "kavrel: pause switch " + pauseFile + " is a symbolic link\n"},
        {journal, Kind::Fifo, {"call", "echo"}, "kavrel: call journal " + journal + " is not a regular file\n"},
        {journal, Kind::Device, {"call", "echo"}, "kavrel: call journal " + journal + " is not a regular file\n"},
        {lock, Kind::Fifo, {"call", "echo"}, "kavrel: lock file " + lock + " is not a regular file\n"},
        {lock, Kind::Link, {"pause"}, "kavrel: lock file " + lock + " is a symbolic link\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(static_cast<int>(c.kind)));
        ::unlink(lock.c_str());
        switch (c.kind) {
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
            break;
        case Kind::Device:
            // /dev/null's own kind of file needs root to make; a link to it does not.
            if (::geteuid() != 0) continue;
            ASSERT_EQ(::mknod(c.path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
            break;
        case Kind::Link:
            ASSERT_EQ(::symlink((home / "elsewhere").c_str(), c.path.c_str()), 0);
            break;
        }
        RunResult r = testing_support::runProgram(KAVREL_BINARY, c.args, env(), "", std::chrono::seconds(15));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(paidRequests(), 0);
        EXPECT_EQ(readFileText(home / "elsewhere"), "{}");
        ASSERT_EQ(::unlink(c.path.c_str()), 0);
        EXPECT_FALSE(exists(usageFile)) << "booked";
        EXPECT_FALSE(exists(pauseFile));
    }
    ASSERT_EQ(runKavrel({"call", "echo"}, env()).status, 0);
    EXPECT_EQ(paidRequests(), 1);
}

}  // namespace
