// Tool search: quality and cost on real OpenAPI documents.
//
//   1. recall at 5 on the task sets of bench/data (tool_queries.tsv, which the
//      ranking was tuned on, and tool_queries_heldout.tsv, which it never was): how often the
//      tool a person would choose is among the first five results, for the
//      search (ToolIndex with its defaults) and, measured the same way in the
//      same run, a plain BM25 over summaries, descriptions and paths
//      (plainRanking); each task against its own document's catalog, and again
//      against the catalog of all four documents together;
//   2. processor time per query (CLOCK_THREAD_CPUTIME_ID) on the catalog of all
//      four documents, and on a catalog of twice that: p50 and p99 over every
//      task of the set, each run 200 times;
//   3. the bytes of tools/list in discover mode, per catalog, in the 2025-06-18 form;
//   4. the index build's share of a cold tools/list in discover mode: what the
//      search adds (each tool's words from the document, then the index) beside
//      parsing the document and deriving the tool list with its input schemas.
// Prints "key value" lines that scripts/bench-search turns into a report.
//
// Usage: tool_search_bench QUERIES.tsv[,QUERIES.tsv...] NAME=DOCUMENT.json...
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/catalog.h"
#include "client/tool_names.h"
#include "json/document.h"
#include "mcp/discover.h"
#include "mcp/tool_search.h"
#include "mcp/tools.h"

namespace {

struct Catalog {
    std::string name;
    std::vector<client::CatalogEndpoint> endpoints;
    std::vector<std::string> documentOf;  // per endpoint: its document's name
};

struct Task {
    std::string document;
    std::string tool;  // "METHOD path"
    std::string query;
    size_t set = 0;  // which file of tasks it came from
};

double cpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One endpoint per operation, each costing 1 sat, described by its summary, as
// the sandbox tests derive catalogs (tests/support/sandbox.mjs catalogOf).
std::vector<client::CatalogEndpoint> catalogOf(const json::Node& doc) {
    std::vector<client::CatalogEndpoint> out;
    const json::Node* paths = doc.asObject().find("paths");
    if (paths == nullptr) return out;
    for (const json::Field& p : paths->asObject())
        for (const json::Field& m : p.value.asObject()) {
            const std::string method(m.key());
            if (method != "get" && method != "post" && method != "put" && method != "patch" && method != "delete")
                continue;
            const json::Node* summary = m.value.asObject().find("summary");
            std::string upper = method;
            for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
            out.push_back({std::string(p.key()), upper, 1, summary && summary->isString() ? std::string(summary->asString()) : ""});
        }
    return out;
}

std::vector<mcp::ToolText> textsOf(const std::vector<client::CatalogEndpoint>& eps, const client::ToolNames& names,
                                   const std::vector<const json::Node*>& docs) {
    std::vector<mcp::ToolText> texts;
    for (size_t i = 0; i < eps.size(); ++i) texts.push_back(mcp::toolTextOf(*docs[i], eps[i], names.safeName(i)));
    return texts;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tool_search_bench QUERIES.tsv NAME=DOCUMENT.json...\n");
        return 2;
    }
    // QUERIES may name several files, joined by commas: each is a set of its own
    // (the tasks the ranking was tuned on, and tasks held out from the tuning).
    std::vector<Task> tasks;
    size_t sets = 0;
    for (std::string_view files = argv[1]; !files.empty(); ++sets) {
        const size_t comma = files.find(',');
        std::ifstream in{std::string(files.substr(0, comma))};
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const size_t a = line.find('\t'), b = line.find('\t', a + 1);
            tasks.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1), sets});
        }
        files = comma == std::string_view::npos ? std::string_view() : files.substr(comma + 1);
    }
    std::map<std::string, json::Document> docs;
    std::vector<std::string> order;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const size_t eq = arg.find('=');
        auto doc = json::Document::parseOwned(readAll(arg.substr(eq + 1)));
        if (!doc) {
            std::fprintf(stderr, "cannot read %s: %s\n", arg.c_str(), doc.error().message().c_str());
            return 1;
        }
        order.push_back(arg.substr(0, eq));
        docs.emplace(order.back(), std::move(*doc));
    }

    // 1. recall at 5, per document and on all documents together.
    mcp::RankingOptions ours{};
    // KAVREL_SEARCH_WEIGHTS="w1,...,w7,synonyms,broader,method words,coordination" tries other weights.
    if (const char* b = std::getenv("KAVREL_SEARCH_VERB")) ours.verbMethodBonus = static_cast<float>(std::atof(b));
    if (std::getenv("KAVREL_SEARCH_NO_PAIRS")) ours.pairs = false;
    if (std::getenv("KAVREL_SEARCH_METHOD_IN_NAME")) ours.methodOutOfName = false;
    if (const char* b = std::getenv("KAVREL_SEARCH_ADJACENT")) ours.adjacentWeight = static_cast<float>(std::atof(b));
    if (const char* b = std::getenv("KAVREL_SEARCH_COLLECTION")) ours.collectionBonus = static_cast<float>(std::atof(b));
    if (const char* b = std::getenv("KAVREL_SEARCH_PARAM_TEXT")) ours.weights[7] = static_cast<float>(std::atof(b));
    if (const char* w = std::getenv("KAVREL_SEARCH_WEIGHTS")) {
        float v[11];
        if (std::sscanf(w, "%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                        &v[8], &v[9], &v[10]) == 11) {
            for (int i = 0; i < 7; ++i) ours.weights[i] = v[i];
            ours.synonymWeight = v[7];
            ours.broaderWeight = v[8];
            ours.methodWordsWeight = v[9];
            ours.coordination = v[10];
        }
    }
    const mcp::RankingOptions plain = mcp::plainRanking();
    auto recall = [&](const std::vector<client::CatalogEndpoint>& eps, const std::vector<const json::Node*>& ds,
                      const std::vector<const Task*>& set, const mcp::RankingOptions& opts, bool print) {
        const client::ToolNames names(eps);
        const mcp::ToolIndex index(textsOf(eps, names, ds), opts);
        size_t found = 0;
        for (const Task* t : set) {
            size_t want = eps.size();
            for (size_t i = 0; i < eps.size(); ++i)
                if (eps[i].Method + " " + eps[i].Path == t->tool && ds[i] == &docs.at(t->document).root()) want = i;
            if (want == eps.size()) {
                std::fprintf(stderr, "no tool %s in %s\n", t->tool.c_str(), t->document.c_str());
                std::exit(1);
            }
            const auto hits = index.search(t->query, 5);
            const bool hit = std::any_of(hits.begin(), hits.end(), [&](const mcp::SearchHit& h) { return h.tool == want; });
            found += hit;
            if (print) {
                std::printf("task %s %s | %s", hit ? "found" : "missed", t->document.c_str(), t->query.c_str());
                if (!hit && std::getenv("KAVREL_SEARCH_SHOW")) {
                    std::printf(" | want %s | got", names.safeName(want).c_str());
                    for (const mcp::SearchHit& h : hits) std::printf(" %s", names.safeName(h.tool).c_str());
                }
                std::printf("\n");
            }
        }
        return static_cast<double>(found) / static_cast<double>(set.size());
    };
    std::vector<client::CatalogEndpoint> all;
    std::vector<const json::Node*> allDocs;
    size_t foundOurs = 0, foundPlain = 0, asked = 0;
    std::vector<size_t> setOurs(sets, 0), setPlain(sets, 0), setAsked(sets, 0);
    for (const std::string& name : order) {
        const json::Node& root = docs.at(name).root();
        auto eps = catalogOf(root);
        std::vector<const json::Node*> ds(eps.size(), &root);
        std::vector<const Task*> set;
        for (const Task& t : tasks)
            if (t.document == name) set.push_back(&t);
        if (set.empty()) continue;
        const double r = recall(eps, ds, set, ours, true), p = recall(eps, ds, set, plain, false);
        for (size_t k = 0; sets > 1 && k < sets; ++k) {
            std::vector<const Task*> part;
            for (const Task* t : set)
                if (t->set == k) part.push_back(t);
            if (part.empty()) continue;
            const double n = static_cast<double>(part.size());
            setOurs[k] += static_cast<size_t>(recall(eps, ds, part, ours, false) * n + 0.5);
            setPlain[k] += static_cast<size_t>(recall(eps, ds, part, plain, false) * n + 0.5);
            setAsked[k] += part.size();
        }
        std::printf("recall5 %s %zu %zu %.4f %.4f\n", name.c_str(), eps.size(), set.size(), r, p);
        asked += set.size();
        foundOurs += static_cast<size_t>(r * static_cast<double>(set.size()) + 0.5);
        foundPlain += static_cast<size_t>(p * static_cast<double>(set.size()) + 0.5);
        all.insert(all.end(), eps.begin(), eps.end());
        allDocs.insert(allDocs.end(), ds.begin(), ds.end());
    }
    std::printf("recall5 each %zu %zu %.4f %.4f\n", all.size(), asked,
                static_cast<double>(foundOurs) / static_cast<double>(asked),
                static_cast<double>(foundPlain) / static_cast<double>(asked));
    for (size_t k = 0; k < sets; ++k)
        if (setAsked[k] > 0)
            std::printf("recall5 set%zu %zu %zu %.4f %.4f\n", k, all.size(), setAsked[k],
                        static_cast<double>(setOurs[k]) / static_cast<double>(setAsked[k]),
                        static_cast<double>(setPlain[k]) / static_cast<double>(setAsked[k]));
    std::vector<const Task*> every;
    for (const Task& t : tasks)
        if (docs.count(t.document) != 0) every.push_back(&t);
    std::printf("recall5 together %zu %zu %.4f %.4f\n", all.size(), every.size(), recall(all, allDocs, every, ours, false),
                recall(all, allDocs, every, plain, false));

    if (std::getenv("KAVREL_SEARCH_WEIGHTS") && !std::getenv("KAVREL_SEARCH_TIMES")) return 0;
    // 2. processor time per query.
    auto timing = [&](const std::vector<client::CatalogEndpoint>& eps, const std::vector<const json::Node*>& ds,
                      const char* label) {
        const client::ToolNames names(eps);
        const mcp::ToolIndex index(textsOf(eps, names, ds));
        std::vector<double> micros;
        size_t sink = 0;
        for (int round = 0; round < 200; ++round)
            for (const Task& t : tasks) {
                const double start = cpuMicros();
                sink += index.search(t.query, 10).size();
                micros.push_back(cpuMicros() - start);
            }
        std::printf("query %s %zu %.2f %.2f %zu\n", label, eps.size(), percentile(micros, 0.5), percentile(micros, 0.99),
                    sink);
    };
    timing(all, allDocs, "all");
    std::vector<client::CatalogEndpoint> twice = all;
    std::vector<const json::Node*> twiceDocs = allDocs;
    for (const client::CatalogEndpoint& ep : all) {
        client::CatalogEndpoint copy = ep;
        copy.Path = "/copy" + ep.Path;
        twice.push_back(copy);
    }
    twiceDocs.insert(twiceDocs.end(), allDocs.begin(), allDocs.end());
    timing(twice, twiceDocs, "twice");

    // 3. and 4., per document: the discover list, and a cold list's parts.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const std::string name = arg.substr(0, arg.find('='));
        const std::string text = readAll(arg.substr(arg.find('=') + 1));
        double listMs = 1e18, textMs = 1e18, indexMs = 1e18;
        size_t bytes = 0;
        auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        const int rounds = std::getenv("KAVREL_SEARCH_ROUNDS") ? std::atoi(std::getenv("KAVREL_SEARCH_ROUNDS")) : 5;
        for (int round = 0; round < rounds; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            auto doc = json::Document::parse(text);
            const auto eps = catalogOf(doc->root());
            const client::ToolNames names(eps);
            auto tools = mcp::buildTools(eps, names, doc->root());
            const auto t1 = std::chrono::steady_clock::now();
            std::vector<const json::Node*> ds(eps.size(), &doc->root());
            auto texts = textsOf(eps, names, ds);
            const auto t2 = std::chrono::steady_clock::now();
            const mcp::ToolIndex index(texts, ours);
            const auto t3 = std::chrono::steady_clock::now();
            listMs = std::min(listMs, ms(t0, t1));
            textMs = std::min(textMs, ms(t1, t2));
            indexMs = std::min(indexMs, ms(t2, t3));
            bytes = mcp::discoverToolList(*mcp::deriveToolSet(eps, names, doc->root()), mcp::ToolListForm::Full).size();
        }
        std::printf("list %s %zu %.3f %.3f %.3f\n", name.c_str(), bytes, listMs, textMs, indexMs);
    }
    return 0;
}
