// The cost of the ledger's bookkeeping around a paid call. One iteration of
// BM_ReserveFinalizeCycle is one reserveUsage plus one finalize: two locked
// load-change-write cycles. Its floor is BM_TwoAtomicWrites, two bare atomic
// replacements of the same bytes, which every cycle must pay for durability.
// After the run the medians are compared: overhead ratio = cycle / two writes,
// target <= 1.3.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "files.h"
#include "state/file_ledger.h"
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
        if (auto f = std::move(*r).finalize(true, 4); !f) {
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

constexpr int kRepetitions = 9;
BENCHMARK(BM_ReserveFinalizeCycle)->Repetitions(kRepetitions)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoAtomicWrites)->Repetitions(kRepetitions)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps the median of each benchmark for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                const std::string name = r.run_name.function_name;
                if (name == "BM_ReserveFinalizeCycle") cycle = r.GetAdjustedRealTime();
                if (name == "BM_TwoAtomicWrites") writes = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double cycle = 0;   // microseconds
    double writes = 0;  // microseconds
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.cycle > 0 && reporter.writes > 0) {
        std::printf("\nreserve+finalize cycle median: %.1f us\n", reporter.cycle);
        std::printf("two bare atomicWrites median:  %.1f us\n", reporter.writes);
        std::printf("overhead ratio: %.3f (target <= 1.3)\n", reporter.cycle / reporter.writes);
    }
    return 0;
}
