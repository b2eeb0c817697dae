// What the MCP HTTP server's counting costs one request: a tools/call's count
// (Metrics::countCall) and its duration (Metrics::observe), as the transport
// makes them at the end of every call, from 16 threads at once as 16 clients
// would; and one scrape's exposition with a fleet's worth of series.
// scripts/bench-mcp-http sets the per-call figure beside a free call's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "mcp/metrics.h"

namespace {

mcp::Metrics& shared() {
    static mcp::Metrics m;
    return m;
}

void BM_CountOneCall(benchmark::State& state) {
    mcp::Metrics& m = shared();
    const std::string tools[] = {"echo", "sum", "dns-lookup", "word-count"};
    const std::string identity = "agent-" + std::to_string(state.thread_index() % 4);
    size_t i = 0;
    for (auto _ : state) {
        m.countCall(tools[i++ % 4], identity, "ok", 1);
        m.observe("tools/call", std::chrono::microseconds(1500));
    }
}
BENCHMARK(BM_CountOneCall)->Threads(1)->Threads(16)->UseRealTime();

void BM_ExposeAFleet(benchmark::State& state) {
    mcp::Metrics m;
    // 50 tools x 20 identities x 3 outcomes.
    for (int t = 0; t < 50; ++t)
        for (int c = 0; c < 20; ++c)
            for (const char* o : {"ok", "budget", "ledger"})
                m.countCall("tool-" + std::to_string(t), "client-" + std::to_string(c), o, 3);
    const mcp::LedgerGauges ledger{.up = true, .budgetLeftSats = 100, .paused = false};
    for (auto _ : state) benchmark::DoNotOptimize(m.expose(mcp::MetricsFormat::OpenMetrics, ledger));
}
BENCHMARK(BM_ExposeAFleet);

}  // namespace

BENCHMARK_MAIN();
