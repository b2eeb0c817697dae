// Paid calls of build/kavrel, through the sandbox payment helper, killed with
// SIGKILL at random moments: the temporary files they leave in the state
// directory (atomic-write temporaries of the ledger, request-body files of the
// helper) are gone once the next call has run.
#include <signal.h>
#include <sys/stat.h>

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

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::listDir;
using testing_support::readFileText;
using testing_support::runKavrel;
using testing_support::Sandbox;
using testing_support::Stream;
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
    // build/kavrel with its output discarded; killed and reaped when dropped.
    std::vector<std::string> argv{KAVREL_BINARY};
    argv.insert(argv.end(), call.begin(), call.end());
    const ChildOptions options{.argv = argv, .env = env, .in = Stream::Null, .out = Stream::Null, .err = Stream::Null};
    auto start = [&] {
        auto child = std::make_unique<Child>(options);
        EXPECT_TRUE(child->started()) << child->error();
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
        const int status = next->child->wait();
        if (status == 128 + SIGKILL) {
            ++kills;
        } else {
            failed += status != 0;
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
