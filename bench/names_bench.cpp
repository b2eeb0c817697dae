// Name resolution on a catalog of 20,000 endpoints, 12,000 of them copies of one
// endpoint: the work a paid call does between decoding the catalog and checking
// the price (derive the catalog's names, find the tool, apply the tool filter,
// look up its cap), against peers measured in the same run:
//   BM_Resolve/copy       the last copy, by its safe name (the last number given)
//   BM_Resolve/spelling   the last distinct tool, by a long-standing spelling
//                         (DNS_LOOKUP style), past every safe name
//   BM_Resolve/long       the same as copy on the catalog with every path under
//                         a long prefix, so that every name is shortened and the
//                         former long names are derived too
//   BM_SafeNames          of which deriving the safe names alone
//   BM_PlainMap           the least any resolver that looks at every endpoint
//                         costs: a hash map of the 20,000 paths built, one lookup
//   BM_DecodeCatalog      decoding the catalog's JSON text, which every call does
//                         before resolving (for scale)
//   BM_FormerSafeNames    the safe names as they were derived before the numbered
//                         names resumed where they stopped: each copy counted up
//                         from 2 again (one run: it takes seconds)
// scripts/bench-names prints the medians and the ratios; target: a resolution
// under 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "client/catalog.h"
#include "client/name_filter.h"
#include "client/spend_policy.h"
#include "client/tool_names.h"
#include "json/json.h"

namespace {

using client::CatalogEndpoint;

constexpr size_t kEndpoints = 20'000;
constexpr size_t kCopies = 12'000;

// 8,000 distinct tools, of the shapes real catalogs have (short names, nested
// paths, two methods on one path), with the 12,000 copies of /api/echo between
// the first half of them and the second; every path after `prefix`.
std::vector<CatalogEndpoint> makeCatalog(const std::string& prefix) {
    std::vector<CatalogEndpoint> out;
    out.reserve(kEndpoints);
    auto distinct = [&](size_t i) {
        switch (i % 4) {
            case 0: out.push_back({prefix + "/api/tool-" + std::to_string(i), "POST", 1, "a tool"}); break;
            case 1: out.push_back({prefix + "/v1/items/" + std::to_string(i) + "/{item_id}", "GET", 2, "nested"}); break;
            case 2: out.push_back({prefix + "/api/pair-" + std::to_string(i), "GET", 1, "read"}); break;
            default: out.push_back({prefix + "/api/pair-" + std::to_string(i - 1), "DELETE", 1, "remove"}); break;
        }
    };
    const size_t others = kEndpoints - kCopies;
    for (size_t i = 0; i < others / 2; ++i) distinct(i);
    for (size_t k = 0; k < kCopies; ++k) out.push_back({prefix + "/api/echo", "POST", 1, "copy"});
    for (size_t i = others / 2; i < others; ++i) distinct(i);
    return out;
}

const std::vector<CatalogEndpoint>& catalog() {
    static const std::vector<CatalogEndpoint> eps = makeCatalog("");
    return eps;
}

// Every name past 56 bytes.
const std::vector<CatalogEndpoint>& longCatalog() {
    static const std::vector<CatalogEndpoint> eps =
        makeCatalog("/organization/projects/{project_id}/service_accounts/{service_account_id}");
    return eps;
}

std::string catalogText() {
    json::Writer w({.indent = false});
    client::Catalog c;
    c.Endpoints = catalog();
    c.writeJSON(w);
    return w.take();
}

enum class Lookup { Copy, Spelling, Long };

void BM_Resolve(benchmark::State& state, Lookup lookup) {
    const auto& eps = lookup == Lookup::Long ? longCatalog() : catalog();
    const std::string name =
        lookup == Lookup::Spelling ? "/API/TOOL_7996" : client::safeToolNames(eps)[kEndpoints / 5 + kCopies - 1];
    const auto filter = client::NameFilter::parse("*, !kavrel_admin_*").value();
    const auto caps = client::ToolBudgets::parse("echo=100, kavrel_v1_*=20, *=50").value();
    for (auto _ : state) {
        auto tool = client::resolveVisibleEndpoint(name, eps, filter);
        if (!tool) {
            state.SkipWithError(tool.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(caps.capFor(tool->names));
    }
}
BENCHMARK_CAPTURE(BM_Resolve, copy, Lookup::Copy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resolve, spelling, Lookup::Spelling)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resolve, long, Lookup::Long)->Unit(benchmark::kMillisecond);

void BM_SafeNames(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(client::safeToolNames(catalog()));
}
BENCHMARK(BM_SafeNames)->Unit(benchmark::kMillisecond);

void BM_PlainMap(benchmark::State& state) {
    const auto& eps = catalog();
    for (auto _ : state) {
        std::unordered_map<std::string, size_t> byPath;
        byPath.reserve(eps.size());
        for (size_t i = 0; i < eps.size(); ++i) byPath.emplace(eps[i].Path, i);
        benchmark::DoNotOptimize(byPath.find("/api/tool-7996"));
    }
}
BENCHMARK(BM_PlainMap)->Unit(benchmark::kMillisecond);

void BM_DecodeCatalog(benchmark::State& state) {
    const std::string text = catalogText();
    for (auto _ : state) benchmark::DoNotOptimize(client::decodeCatalog(text));
    state.counters["catalog_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeCatalog)->Unit(benchmark::kMillisecond);

// The former derivation, step for step; only its last step differs from today's.
namespace former {

bool safeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string cleaned(std::string_view text) {
    std::string out;
    bool inRun = false;
    for (char c : text) {
        if (safeChar(c) && c != '-') {
            out += c;
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    const size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('_') + 1 - first);
}

std::string withSuffix(std::string name, std::string_view suffix) {
    name.resize(std::min(name.size(), client::kMaxSafeNameBytes - suffix.size()));
    return name + std::string(suffix);
}

std::vector<std::string> safeToolNames(const std::vector<CatalogEndpoint>& endpoints) {
    const size_t n = endpoints.size();
    std::vector<std::string> names(n), bases(n);
    std::map<std::string, size_t, std::less<>> baseCount;
    std::set<std::string, std::less<>> taken;
    for (std::string_view b : client::kBuiltinToolNames) taken.emplace(b);
    for (size_t i = 0; i < n; ++i) {
        bases[i] = client::toolName(endpoints[i]);
        std::string lower = platform::lowerASCII(bases[i]);
        ++baseCount[lower];
        taken.insert(std::move(lower));
    }
    std::vector<bool> kept(n);
    std::map<std::string, size_t, std::less<>> derivedCount;
    for (size_t i = 0; i < n; ++i) {
        const std::string lower = platform::lowerASCII(bases[i]);
        const bool shared = baseCount[lower] > 1;
        kept[i] = !shared && client::isSafeToolName(bases[i]) && bases[i].size() <= client::kMaxSafeNameBytes &&
                  std::ranges::find(client::kBuiltinToolNames, lower) == std::end(client::kBuiltinToolNames);
        if (kept[i]) {
            names[i] = bases[i];
            continue;
        }
        std::string name = "kavrel";
        if (std::string part = cleaned(std::string_view(bases[i]).substr(7)); !part.empty()) name += "_" + part;
        if (std::string m = cleaned(platform::lowerASCII(client::requestMethod(endpoints[i]))); shared && !m.empty())
            name += "_" + m;
        names[i] = std::move(name);
        ++derivedCount[platform::lowerASCII(names[i])];
    }
    for (size_t i = 0; i < n; ++i) {
        if (kept[i]) continue;
        const std::string lower = platform::lowerASCII(names[i]);
        if (names[i].size() <= client::kMaxSafeNameBytes && !taken.contains(lower) && derivedCount[lower] == 1) continue;
        const uint64_t h = platform::fnv1a64(client::requestMethod(endpoints[i]) + " " + endpoints[i].Path);
        names[i] = withSuffix(std::move(names[i]), "_" + platform::hexPrefix(h, 8));
    }
    for (size_t i = 0; i < n; ++i) {
        if (kept[i]) continue;
        std::string name = names[i];
        for (int k = 2; taken.contains(platform::lowerASCII(name)); ++k) name = withSuffix(names[i], "_" + std::to_string(k));
        taken.insert(platform::lowerASCII(name));
        names[i] = std::move(name);
    }
    return names;
}

}  // namespace former

void BM_FormerSafeNames(benchmark::State& state) {
    const auto& eps = catalog();
    std::vector<std::string> names;
    for (auto _ : state) names = former::safeToolNames(eps);
    // The same names as today's derivation: only the time differs.
    if (names != client::safeToolNames(eps)) state.SkipWithError("the former derivation gives other names");
}
BENCHMARK(BM_FormerSafeNames)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
