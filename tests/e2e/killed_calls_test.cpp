// Paid calls of build/kavrel, through the sandbox payment helper, killed with
// SIGKILL at random moments: the temporary files they leave in the state
// directory (atomic-write temporaries of the ledger, request-body files of the
// helper) are gone once the next call has run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support.h"

using testing_support::listDir;
using testing_support::readFileText;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::todayUTC;
using testing_support::writeFileText;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if KAVREL_SANITIZED
constexpr int kKills = 150;  // each run is several times slower
#else
constexpr int kKills = 1000;
#endif
constexpr int kParallel = 8;
constexpr const char* kHelperToken = "killed-calls-helper";

// Temporary files of the client in the state directory: atomic-write
// temporaries and request-body files.
struct Leftovers {
    int temporaries = 0;
    int bodies = 0;
    int total() const { return temporaries + bodies; }
};
Leftovers leftovers(const std::string& dir) {
    Leftovers n;
    for (const auto& name : listDir(dir)) {
        n.temporaries += name.starts_with(".tmp-");
        n.bodies += name.starts_with(".request-body-");
    }
    return n;
}

// build/kavrel started with its output discarded; killed and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> all{KAVREL_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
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
    bool started() const { return pid_ > 0; }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // Its wait status, once it has ended (-1 when it never started).
    int wait() {
        if (pid_ <= 0) return -1;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return st;
    }

private:
    pid_t pid_ = -1;
};

TEST(KilledCalls, NextCallRemovesTheTemporaryFilesTheyLeft) {
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    TempDir home;
    const std::string stateDir = home / "state";
    ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
    writeFileText(stateDir + "/qel402-client.json",
                  nlohmann::json{{"origin", sandbox.url()}, {"token", kHelperToken}}.dump());
    sandbox.seedSession(kHelperToken, int64_t{1} << 40);

    const std::map<std::string, std::string> env{{"HOME", home.path()},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"KAVREL_BASE_URL", sandbox.url()},
                                                 {"KAVREL_STATE_DIR", stateDir},
                                                 {"KAVREL_AUTH", "qel402"},
                                                 {"KAVREL_QEL402_CLIENT", KAVREL_SANDBOX_HELPER},
                                                 {"KAVREL_DAILY_BUDGET_SATS", "1000000000"}};
    std::vector<std::string> envList;
    for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
    const std::vector<std::string> call{"call", "echo", "--data", R"({"secret":"request body"})"};

    // One whole call sets the first scale of the moments to kill at. A call that
    // ends on its own before its moment (the machine got faster, or the first
    // call was slow) shrinks the scale to the time it was given.
    const auto before = Clock::now();
    auto first = runKavrel(call, env);
    auto scale = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
    ASSERT_EQ(first.status, 0) << first.err;

    // kParallel calls at a time, each killed at a random moment of its run and
    // replaced at once by the next.
    std::mt19937 rng(std::random_device{}());
    struct Run {
        std::unique_ptr<Child> child;
        Clock::time_point startedAt, killAt;
    };
    auto start = [&] {
        auto child = std::make_unique<Child>(call, envList);
        EXPECT_TRUE(child->started());
        std::uniform_int_distribution<int64_t> moment(0, scale.count());
        const auto now = Clock::now();
        return Run{std::move(child), now, now + std::chrono::microseconds(moment(rng))};
    };
    std::vector<Run> running;
    for (int i = 0; i < kParallel; ++i) running.push_back(start());
    int kills = 0, failed = 0, runs = kParallel;
    const auto deadline = Clock::now() + 120s;
    while (kills < kKills && Clock::now() < deadline) {
        auto next = std::min_element(running.begin(), running.end(),
                                     [](const Run& a, const Run& b) { return a.killAt < b.killAt; });
        std::this_thread::sleep_until(next->killAt);
        next->child->kill();
        const int st = next->child->wait();
        if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) {
            ++kills;
        } else {
            failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            const auto given = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - next->startedAt);
            scale = std::min(scale, given * 9 / 10);
        }
        *next = start();
        ++runs;
    }
    running.clear();
    EXPECT_GE(kills, kKills) << "only " << kills << " calls were killed in time";
    EXPECT_EQ(failed, 0) << "calls that ended on their own must have succeeded";
    const Leftovers left = leftovers(stateDir);
    RecordProperty("calls_started", runs);
    RecordProperty("calls_killed", kills);
    RecordProperty("temporaries_left_by_kills", left.temporaries);
    RecordProperty("request_bodies_left_by_kills", left.bodies);
    std::printf("%d of %d calls killed; left before the next call: %d temporaries, %d request bodies\n", kills,
                runs, left.temporaries, left.bodies);

    auto next = runKavrel(call, env);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "{\n  \"secret\": \"request body\"\n}\n");
    EXPECT_EQ(leftovers(stateDir).total(), 0) << testing::PrintToString(listDir(stateDir));
    auto ledger = nlohmann::json::parse(readFileText(stateDir + "/usage.json"), nullptr, false);
    ASSERT_TRUE(ledger.is_object());
    EXPECT_EQ(ledger.value("date_utc", ""), todayUTC());
}

}  // namespace
