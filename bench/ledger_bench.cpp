// The cost of the ledger's bookkeeping around a paid call. One iteration of
// BM_ReserveFinalizeCycle is one reserveUsage plus one settlement: two locked
// load-change-write cycles. Its floor is BM_TwoAtomicWrites, two bare atomic
// replacements of the same bytes, which every cycle must pay for durability.
// After the run the medians are compared: overhead ratio = cycle / two writes,
// target <= 1.3.
//
// The database ledger's cycle, one book plus one settle on a kept connection to a
// PostgreSQL server on 127.0.0.1 that this program starts (with fsync, as a real
// server runs), is BM_DatabaseCycle; its median against the file ledger's cycle:
// target <= 1.5. BM_DatabaseCycle/threads:16 runs 16 clients at once, each with
// its own connection, all on the same day's row: the cycles per second of all.
//
// Group commit: BM_DatabaseServer/<mode>/threads:T runs T calls at once in one
// process, each booking a tool's price with its journal row and settling it,
// as the MCP server's workers do: mode 0 as before group commit (each worker
// its own connection, one transaction per booking and per settlement), mode 1
// through a group of batches of one (the machinery alone), mode 2 through a
// group that writes whatever queued as one transaction. T = 16 and 64: the
// cycles per second of all, mode 2 against mode 0: target >= 3.
//
// The spending policy's share: BM_FileCapAndJournal and BM_DatabaseCapAndJournal
// run, in every iteration, one cycle of the bare counters and one that also
// books the tool's counter against its cap and journals the call (booked, then
// settled), each timed on its own and in turns, so that both meet the same load
// of the machine; the database's journal holds 100 000 earlier calls first.
// Their ratio, with over without: target <= 1.3 for each ledger.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "files.h"
#include "postgres.h"
#include "state/database_ledger.h"
#include "state/file_ledger.h"
#include "state/group_commit.h"
#include "state/private_files.h"
#include "state/reservation.h"

namespace {

using testing_support::TempDir;

void BM_ReserveFinalizeCycle(benchmark::State& st) {
    TempDir scratch;
    constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
    state::FileLedger ledger(scratch.path(), {.apiSats = kUnlimited, .topupSats = kUnlimited});
    for (auto _ : st) {
        auto r = state::reserveUsage(ledger, 3, 10);
        if (!r) {
            st.SkipWithError(r.error().message().c_str());
            break;
        }
        if (auto f = std::move(*r).settle(state::CallOutcome::Succeeded, 4); !f) {
            st.SkipWithError(f.error().message().c_str());
            break;
        }
    }
}

void BM_TwoAtomicWrites(benchmark::State& st) {
    TempDir scratch;
    const std::string path = scratch / "usage.json";
    // The bytes a cycle writes: a record of today with realistic counters.
    const std::string data = state::encodeUsageFile({"2026-12-15", 123456, 7890, 4567});
    for (auto _ : st) {
        for (int i = 0; i < 2; ++i) {
            if (auto w = state::atomicWrite(path, data, 0600); !w) {
                st.SkipWithError(w.error().message().c_str());
                return;
            }
        }
    }
}

// Started by main before the benchmarks; none when it could not start.
testing_support::PostgresServer* database = nullptr;
constexpr const char* kBenchPassword = "bench-pw";

// A database ledger without budgets, connected before the clock runs; none (and
// the benchmark skipped with the reason) when it cannot be had.
std::unique_ptr<state::DatabaseLedger> connectedLedger(benchmark::State& st) {
    if (database == nullptr) {
        st.SkipWithError("no PostgreSQL server");
        return nullptr;
    }
    const int64_t unlimited = std::numeric_limits<int64_t>::max();
    auto ledger = std::make_unique<state::DatabaseLedger>(database->url("bench", kBenchPassword),
                                                          state::Budgets{unlimited, unlimited}, std::chrono::seconds(30));
    if (auto warm = ledger->readToday(); !warm) {
        st.SkipWithError(warm.error().message().c_str());
        return nullptr;
    }
    return ledger;
}

void BM_DatabaseCycle(benchmark::State& st) {
    auto ledger = connectedLedger(st);
    if (!ledger) return;
    state::Ledger& l = *ledger;
    for (auto _ : st) {
        auto b = l.book(3, 10);
        if (!b) {
            st.SkipWithError(b.error().message().c_str());
            break;
        }
        if (auto f = l.settle(*b, true, 4); !f) {
            st.SkipWithError(f.error().message().c_str());
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}

// A paid call's booking: a tool's price with its journal row.
state::BookingRequest paidCall(uint64_t n) {
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(n));
    return state::BookingRequest{.apiSats = 3, .topupSats = 0, .tool = "dns-lookup", .toolCap = std::nullopt,
                                 .call = state::CallRecord{.id = id, .time = "", .tool = "dns-lookup", .priceSats = 3,
                                                           .payment = "bearer", .outcome = state::CallOutcome::Uncertain,
                                                           .httpStatus = 0, .durationMs = -1, .host = "bench-host",
                                                           .pid = 4242, .mcpClient = "bench-client"}};
}

void BM_DatabaseServer(benchmark::State& st) {
    const int mode = static_cast<int>(st.range(0));
    // The group all threads of a run share: made by the first, dropped by the last.
    static std::mutex mu;
    static std::shared_ptr<state::GroupCommit> group;
    static int users = 0;
    static std::atomic<uint64_t> ids{0x5e000000};
    auto own = connectedLedger(st);
    if (!own) return;
    std::unique_ptr<state::Ledger> grouped;
    {
        std::lock_guard lock(mu);
        if (mode != 0 && !group) {
            auto writer = connectedLedger(st);
            if (!writer) return;
            group = std::make_shared<state::GroupCommit>(std::move(writer), mode == 1 ? 1 : 0);
        }
        if (mode != 0) grouped = state::groupCommitted(*own, group);
        ++users;
    }
    state::Ledger& ledger = grouped ? *grouped : *own;
    for (auto _ : st) {
        auto b = ledger.book(paidCall(++ids));
        if (!b) {
            st.SkipWithError(b.error().message().c_str());
            break;
        }
        if (auto f = ledger.settle(*b, {.outcome = state::CallOutcome::Succeeded, .paidTopupSats = 0,
                                        .httpStatus = 200, .durationMs = 1});
            !f) {
            st.SkipWithError(f.error().message().c_str());
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
    grouped.reset();
    std::lock_guard lock(mu);
    if (--users == 0) group.reset();
}

// One cycle of the bare counters and one with a tool's cap and the journal, in
// turns; their times go into the counters without_us, with_us and ratio.
void pairedCycles(benchmark::State& st, state::Ledger& ledger) {
    const int64_t unlimited = std::numeric_limits<int64_t>::max();
    using Clock = std::chrono::steady_clock;
    Clock::duration without{}, with{};
    // Call ids are unique over the whole run: the database keeps every journal row.
    static uint64_t n = 0;
    platform::Result<void> failed;
    auto bare = [&]() -> bool {
        auto b = ledger.book(3, 10);
        if (!b) failed = platform::fail(b.error());
        else failed = ledger.settle(*b, true, 4);
        return failed.has_value();
    };
    auto full = [&]() -> bool {
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(++n));
        state::BookingRequest req{.apiSats = 3, .topupSats = 10, .tool = "dns-lookup", .toolCap = unlimited,
                                  .call = state::CallRecord{.id = id, .time = "", .tool = "dns-lookup", .priceSats = 3,
                                                            .payment = "qel402", .outcome = state::CallOutcome::Uncertain,
                                                            .httpStatus = 0, .durationMs = -1, .host = "bench-host",
                                                            .pid = 4242, .mcpClient = "bench-client"}};
        auto b = ledger.book(req);
        if (!b) failed = platform::fail(b.error());
        else failed = ledger.settle(*b, {.outcome = state::CallOutcome::Succeeded, .paidTopupSats = 4,
                                         .httpStatus = 200, .durationMs = 41});
        return failed.has_value();
    };
    bool withFirst = false;
    for (auto _ : st) {
        for (bool withTurn : {withFirst, !withFirst}) {
            const auto t0 = Clock::now();
            if (!(withTurn ? full() : bare())) {
                st.SkipWithError(failed.error().message().c_str());
                return;
            }
            (withTurn ? with : without) += Clock::now() - t0;
        }
        withFirst = !withFirst;
    }
    const double iterations = static_cast<double>(st.iterations());
    st.counters["without_us"] = std::chrono::duration<double, std::micro>(without).count() / iterations;
    st.counters["with_us"] = std::chrono::duration<double, std::micro>(with).count() / iterations;
    st.counters["ratio"] = std::chrono::duration<double>(with) / std::chrono::duration<double>(without);
}

void BM_FileCapAndJournal(benchmark::State& st) {
    TempDir scratch;
    constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
    state::FileLedger ledger(scratch.path(), {.apiSats = kUnlimited, .topupSats = kUnlimited});
    pairedCycles(st, ledger);
}

// A fleet's journal grows by every call; the cycle is measured against one that
// already holds this many calls of earlier days, so that a settlement that had
// to search the journal for its row would show.
constexpr int kEarlierCalls = 100000;

void BM_DatabaseCapAndJournal(benchmark::State& st) {
    auto ledger = connectedLedger(st);
    if (!ledger) return;
    static const bool filled = [&] {
        auto r = database->query(
            "INSERT INTO kavrel_calls (call_id, started_at, tool, price_sats, payment, outcome, http_status,"
            " duration_ms, host, pid, mcp_client)"
            " SELECT 'earlier-' || n, now() - interval '1 day' - n * interval '1 second', 'dns-lookup', 3, 'qel402',"
            " 'succeeded', 200, 41, 'bench-host', 4242, 'bench-client' FROM generate_series(1, $1::int) AS n",
            {std::to_string(kEarlierCalls)}, "kavrel");
        if (!r) std::fprintf(stderr, "ledger_bench: cannot fill the journal: %s\n", r.error().message().c_str());
        return r.has_value() && database->query("ANALYZE kavrel_calls", {}, "kavrel").has_value();
    }();
    if (!filled) {
        st.SkipWithError("the journal could not be filled");
        return;
    }
    pairedCycles(st, *ledger);
}

constexpr int kRepetitions = 9;
BENCHMARK(BM_ReserveFinalizeCycle)->Repetitions(kRepetitions)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoAtomicWrites)->Repetitions(kRepetitions)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseCycle)->Repetitions(kRepetitions)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseCycle)->Threads(16)->Repetitions(3)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseServer)->Arg(0)->Arg(1)->Arg(2)->Threads(16)->Threads(64)->Repetitions(3)->MinTime(1.0)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileCapAndJournal)->Repetitions(kRepetitions)->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseCapAndJournal)->Repetitions(kRepetitions)->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps the median of each benchmark for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                const std::string name = r.run_name.function_name;
                if (name == "BM_ReserveFinalizeCycle") cycle = r.GetAdjustedRealTime();
                if (name == "BM_TwoAtomicWrites") writes = r.GetAdjustedRealTime();
                if (name == "BM_DatabaseCycle" && r.threads == 1) databaseCycle = r.GetAdjustedRealTime();
                if (name == "BM_DatabaseCycle" && r.threads == 16) {
                    auto it = r.counters.find("items_per_second");
                    if (it != r.counters.end()) databaseRate16 = it->second;
                }
                if (name == "BM_DatabaseServer") {
                    auto it = r.counters.find("items_per_second");
                    if (it != r.counters.end()) server[{r.threads, std::stoi(r.run_name.args)}] = it->second;
                }
                if (name == "BM_FileCapAndJournal" || name == "BM_DatabaseCapAndJournal") {
                    Paired& p = name == "BM_FileCapAndJournal" ? filePolicy : databasePolicy;
                    auto counter = [&](const char* key) {
                        auto it = r.counters.find(key);
                        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
                    };
                    p = {counter("without_us"), counter("with_us"), counter("ratio")};
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double cycle = 0;          // microseconds
    double writes = 0;         // microseconds
    double databaseCycle = 0;  // microseconds
    double databaseRate16 = 0; // cycles per second, all 16 clients
    std::map<std::pair<int, int>, double> server;  // (threads, mode) -> cycles per second of all
    struct Paired {
        double without = 0, with = 0, ratio = 0;  // microseconds, microseconds, with / without
    };
    Paired filePolicy, databasePolicy;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    testing_support::PostgresServer server({.durable = true, .trustedUsers = {}});
    if (server.ok() && server.createUser("bench", kBenchPassword, "kavrel")) {
        database = &server;
        // The tables made once, before threads race to make them.
        state::DatabaseLedger first(server.url("bench", kBenchPassword), {}, std::chrono::seconds(30));
        if (auto made = first.readToday(); !made)
            std::fprintf(stderr, "ledger_bench: the ledger's tables: %s\n", made.error().message().c_str());
    } else {
        std::fprintf(stderr, "ledger_bench: no PostgreSQL server: %s\n", server.error().c_str());
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    database = nullptr;
    benchmark::Shutdown();
    if (reporter.cycle > 0 && reporter.writes > 0) {
        std::printf("\nreserve+settle cycle median: %.1f us\n", reporter.cycle);
        std::printf("two bare atomicWrites median:  %.1f us\n", reporter.writes);
        std::printf("overhead ratio: %.3f (target <= 1.3)\n", reporter.cycle / reporter.writes);
    }
    if (reporter.cycle > 0 && reporter.databaseCycle > 0) {
        std::printf("\nfile ledger cycle median:     %.1f us\n", reporter.cycle);
        std::printf("database ledger cycle median: %.1f us\n", reporter.databaseCycle);
        std::printf("database/file ratio: %.3f (target <= 1.5)\n", reporter.databaseCycle / reporter.cycle);
    }
    if (reporter.databaseRate16 > 0) {
        std::printf("database ledger, 16 concurrent clients: %.0f cycles/s\n", reporter.databaseRate16);
    }
    for (int threads : {16, 64}) {
        const double before = reporter.server[{threads, 0}], one = reporter.server[{threads, 1}],
                     grouped = reporter.server[{threads, 2}];
        if (before <= 0 || grouped <= 0) continue;
        std::printf("\ndatabase ledger, %d calls at once in one server (median cycles/s):\n", threads);
        std::printf("  a transaction per booking and settlement: %8.0f\n", before);
        std::printf("  group commit, batches of one:             %8.0f\n", one);
        std::printf("  group commit:                             %8.0f\n", grouped);
        std::printf("  group commit / per call: %.2fx (target >= 3)\n", grouped / before);
    }
    for (const auto& [name, p] : {std::pair{"file", reporter.filePolicy}, std::pair{"database", reporter.databasePolicy}}) {
        if (p.ratio <= 0) continue;
        std::printf("\n%s ledger cycle, bare counters (median): %.1f us\n", name, p.without);
        std::printf("%s ledger cycle, tool cap and journal:   %.1f us\n", name, p.with);
        std::printf("%s ledger cap-and-journal ratio: %.3f (target <= 1.3)\n", name, p.ratio);
    }
    return 0;
}
