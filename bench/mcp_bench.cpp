// The tools/list answer built in process from a catalog and an OpenAPI document
// already at hand, without the two downloads: decode both texts, derive every
// input schema, encode the answer. This is exactly the work that
// bench/peers/mcp_tools_peer.py does per list, so scripts/bench-mcp compares the
// two medians directly. The files come from KAVREL_BENCH_CATALOG and
// KAVREL_OPENAPI_FIXTURE; without them the benchmark is skipped.
//
// BM_ToolsListFromText/all is the whole list; /five the same work under a
// KAVREL_MCP_TOOLS filter that keeps five tools (kFiveTools); /all_2025_11_25
// the whole list in the form of 2025-06-18 on, its input schemas rewritten as
// JSON Schema 2020-12 (withStandardSchemas) before it is encoded.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "client/api_client.h"
#include "mcp/tools.h"
#include "client/name_filter.h"
#include "json/json.h"

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Five single-operation endpoints of the real document, as an operator would
// give an agent; scripts/bench-mcp uses the same value.
constexpr const char* kFiveTools =
    "kavrel_/audio/speech, kavrel_/completions, kavrel_/embeddings, kavrel_/images/generations, "
    "kavrel_/moderations";

void BM_ToolsListFromText(benchmark::State& state, const char* filterText, mcp::ToolListForm form) {
    const char* catalogPath = std::getenv("KAVREL_BENCH_CATALOG");
    const char* docPath = std::getenv("KAVREL_OPENAPI_FIXTURE");
    if (catalogPath == nullptr || docPath == nullptr) {
        state.SkipWithError("set KAVREL_BENCH_CATALOG and KAVREL_OPENAPI_FIXTURE");
        return;
    }
    auto filter = client::NameFilter::parse(filterText);
    if (!filter) {
        state.SkipWithError("the filter does not parse");
        return;
    }
    const std::string catalogText = readFile(catalogPath);
    const std::string docText = readFile(docPath);
    size_t bytes = 0;
    size_t count = 0;
    for (auto _ : state) {
        auto catalog = client::decodeCatalog(catalogText);
        auto doc = json::Document::parse(docText);
        if (!catalog || !catalog->Endpoints || !doc) {
            state.SkipWithError("the catalog or the document does not decode");
            return;
        }
        std::vector<mcp::MCPTool> tools = mcp::buildTools(*catalog->Endpoints, doc->root(), *filter);
        if (mcp::standardSchemas(form)) tools = mcp::withStandardSchemas(std::move(tools));
        count = tools.size();
        bytes = mcp::encodeToolList(tools, form).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["tools"] = static_cast<double>(count);
}
BENCHMARK_CAPTURE(BM_ToolsListFromText, all, "", mcp::ToolListForm::Today)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ToolsListFromText, five, kFiveTools, mcp::ToolListForm::Today)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ToolsListFromText, all_2025_11_25, "", mcp::ToolListForm::Full)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
