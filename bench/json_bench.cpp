// Throughput of the JSON module on two documents: a 16 MiB API-style document
// generated here (records with nested objects and arrays, strings with escapes
// and UTF-8, integers, fractions and exponents; compact, as a service sends it)
// and the 3.4 MB OpenAPI document in tests/testdata (indented).
//
// Measured: parse into generic values (a Document; also as mutable Values),
// compact encoding of the parsed value
// (keys in ascending order), reindent of the raw text; the peers in the same
// run are nlohmann-json (parse, and parse followed by dump(2)), RapidJSON's DOM
// parse with its default flags and simdjson's DOM parse (its parser reused, as
// it is meant to be). Throughput is input bytes per second of CPU time, medians
// of 5 interleaved repetitions. After the run the medians are compared:
//   parse / RapidJSON parse               >= 1
//   parse / nlohmann parse                >= 3
//   parse / simdjson parse                   reported: the limit
//   reindent                              >= 500 MB/s
//   reindent / nlohmann parse + dump(2)   >= 10
//
// Other modes, for memory figures taken in a fresh process:
//   json_bench --write-generated FILE   writes the generated document to FILE
//   json_bench --reindent-memory FILE   reads FILE, reindents it once and prints
//                                       input and output sizes, the resident
//                                       size before and its peak during it
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

#if defined(KAVREL_JSON_PEERS)
#include <rapidjson/document.h>
#include <simdjson.h>
#endif

namespace {

constexpr size_t kGeneratedBytes = 16 << 20;

// Builds the generated document: {"object":"list","data":[records...],...}.
class ApiDocument {
public:
    std::string build(size_t target) {
        out_.reserve(target + 4096);
        out_ += R"({"object":"list","model":"kavrel-bench","data":[)";
        for (size_t i = 0; out_.size() < target; ++i) {
            if (i > 0) out_ += ',';
            record(i);
        }
        out_ += R"(],"has_more":false,"first_id":"rec_0","usage":{"total_tokens":1234567,"cost":12.75}})";
        return std::move(out_);
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    void record(size_t i) {
        out_ += R"({"id":"rec_)" + std::to_string(i) + R"(","object":"chat.completion","created":)";
        out_ += std::to_string(1700000000 + static_cast<int64_t>(i) * 37);
        out_ += R"(,"model":)";
        text(8, false);
        out_ += R"(,"score":)";
        fraction();
        out_ += R"(,"temperature":0.7,"top_p":1,"logprob":)";
        out_ += std::to_string(-static_cast<int>(pick(90))) + "." + std::to_string(pick(1000000)) + "e-" +
                std::to_string(1 + pick(12));
        out_ += R"(,"tags":[)";
        for (size_t t = 0, n = pick(5); t < n; ++t) {
            if (t > 0) out_ += ',';
            text(4 + pick(8), false);
        }
        out_ += R"(],"choices":[)";
        for (size_t c = 0, n = 1 + pick(3); c < n; ++c) {
            if (c > 0) out_ += ',';
            out_ += R"({"index":)" + std::to_string(c) + R"(,"finish_reason":"stop","message":{"role":"assistant","content":)";
            text(40 + pick(400), true);
            out_ += R"(,"refusal":null,"tool_calls":[)";
            if (pick(3) == 0) {
                out_ += R"({"id":"call_)" + std::to_string(pick(1000000)) +
                        R"(","type":"function","function":{"name":"lookup","arguments":)";
                // Arguments are JSON text inside a string: many escaped quotes.
                out_ += R"("{\"city\":\"Z\u00fcrich\",\"days\":)" + std::to_string(pick(14)) + R"(,\"units\":\"metric\"}")";
                out_ += "}}";
            }
            out_ += "]}}";
        }
        out_ += R"(],"usage":{"prompt_tokens":)" + std::to_string(pick(5000)) + R"(,"completion_tokens":)" +
                std::to_string(pick(2000)) + R"(,"cached":)" + (pick(2) ? "true" : "false") + "}";
        out_ += R"(,"metadata":{"region":"eu-west-1","retries":)" + std::to_string(pick(3)) +
                R"(,"latency_ms":)";
        fraction();
        out_ += R"(,"trace":[)";
        for (size_t t = 0, n = pick(4); t < n; ++t) {
            if (t > 0) out_ += ',';
            out_ += std::to_string(pick(100000));
        }
        out_ += "]}}";
    }

    void fraction() { out_ += std::to_string(pick(1000)) + "." + std::to_string(pick(1000000)); }

    // A string of about n characters: mostly words, with escapes and UTF-8 in prose.
    void text(size_t n, bool prose) {
        static const char* kWords[] = {"the", "service", "returns", "a", "list", "of", "tools", "with", "their",
                                       "cost", "in", "sats", "and", "budget", "request", "response", "JSON"};
        static const char* kSpecial[] = {"\\n", "\\\"", "\\\\", "\\t", "\\u00e9", "\\u2028", "\\ud83d\\ude00",
                                         "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x9a\x80",
                                         "<b>", "&amp;", "\\/"};
        out_ += '"';
        size_t start = out_.size();
        while (out_.size() - start < n) {
            if (out_.size() > start) out_ += prose ? ' ' : '-';
            if (prose && pick(8) == 0) out_ += kSpecial[pick(std::size(kSpecial))];
            else out_ += kWords[pick(std::size(kWords))];
        }
        out_ += '"';
    }

    std::mt19937_64 rng_{20251216};
    std::string out_;
};

// Reads a whole file into a string of exactly its size, so that the peak
// resident size after reading is the content and little else.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string s(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return in ? s : std::string();
}

const std::string& generatedDoc() {
    static const std::string doc = ApiDocument().build(kGeneratedBytes);
    return doc;
}

const std::string& openapiDoc() {
    static const std::string doc = readFile(KAVREL_TESTDATA_DIR "/openai-openapi.json");
    return doc;
}

const std::string& document(int64_t which) { return which == 0 ? generatedDoc() : openapiDoc(); }

void label(benchmark::State& st) {
    const std::string& doc = document(st.range(0));
    st.SetLabel(st.range(0) == 0 ? "generated" : "openapi");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(doc.size()));
}

bool haveDoc(benchmark::State& st) {
    if (!document(st.range(0)).empty()) return true;
    st.SkipWithError("document missing");
    return false;
}

void BM_Parse(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const std::string& doc = document(st.range(0));
    for (auto _ : st) {
        auto v = json::Document::parse(doc);
        if (!v) {
            st.SkipWithError(v.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(v);
    }
    label(st);
}

// The same tree given as mutable Values (what record decoding starts from).
void BM_ParseValue(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const std::string& doc = document(st.range(0));
    for (auto _ : st) {
        auto v = json::parse(doc);
        if (!v) {
            st.SkipWithError(v.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(v);
    }
    label(st);
}

void BM_EncodeSorted(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const std::string& doc = document(st.range(0));
    auto v = json::Document::parse(doc);
    if (!v) {
        st.SkipWithError(v.error().message().c_str());
        return;
    }
    for (auto _ : st) {
        json::Writer w({});
        w.value(v->root());
        std::string out = w.take();
        benchmark::DoNotOptimize(out);
    }
    label(st);
}

void BM_Reindent(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const std::string& doc = document(st.range(0));
    for (auto _ : st) {
        auto out = json::reindent(doc);
        if (!out) {
            st.SkipWithError(out.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    label(st);
}

void BM_NlohmannParse(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const std::string& doc = document(st.range(0));
    for (auto _ : st) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    label(st);
}

void BM_NlohmannParseDump2(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const std::string& doc = document(st.range(0));
    for (auto _ : st) {
        std::string out = nlohmann::json::parse(doc).dump(2);
        benchmark::DoNotOptimize(out);
    }
    label(st);
}

#if defined(KAVREL_JSON_PEERS)
void BM_RapidjsonParse(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const std::string& doc = document(st.range(0));
    for (auto _ : st) {
        rapidjson::Document d;
        d.Parse(doc.data(), doc.size());
        if (d.HasParseError()) {
            st.SkipWithError("RapidJSON refused the document");
            return;
        }
        benchmark::DoNotOptimize(d);
    }
    label(st);
}

// simdjson refuses integers beyond 64 bits (the OpenAPI document holds
// -9223372036854776000); its copy has each such negative integer of 20 characters
// replaced by -9223372036854775808, which keeps the size and the structure.
std::string forSimdjson(std::string doc) {
    constexpr std::string_view kMin = "-9223372036854775808";
    for (size_t at = doc.find('-'); at != std::string::npos; at = doc.find('-', at + 1)) {
        size_t end = at + 1;
        while (end < doc.size() && doc[end] >= '0' && doc[end] <= '9') ++end;
        if (end - at != kMin.size() || std::string_view(doc).substr(at, kMin.size()) <= kMin) continue;
        if (end < doc.size() && (doc[end] == '.' || doc[end] == 'e' || doc[end] == 'E')) continue;
        doc.replace(at, kMin.size(), kMin);
    }
    return doc;
}

void BM_SimdjsonParse(benchmark::State& st) {
    if (!haveDoc(st)) return;
    const simdjson::padded_string doc(forSimdjson(document(st.range(0))));
    simdjson::dom::parser parser;
    for (auto _ : st) {
        simdjson::dom::element root;
        if (parser.parse(doc).get(root) != simdjson::SUCCESS) {
            st.SkipWithError("simdjson refused the document");
            return;
        }
        benchmark::DoNotOptimize(root);
    }
    label(st);
}
#endif

constexpr int kRepetitions = 5;
#define JSON_BENCH(fn)                                                                                    \
    BENCHMARK(fn)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->MinTime(0.5)->Unit(benchmark::kMillisecond) \
        ->ReportAggregatesOnly(true)
JSON_BENCH(BM_Parse);
JSON_BENCH(BM_ParseValue);
JSON_BENCH(BM_EncodeSorted);
JSON_BENCH(BM_Reindent);
JSON_BENCH(BM_NlohmannParse);
JSON_BENCH(BM_NlohmannParseDump2);
#if defined(KAVREL_JSON_PEERS)
JSON_BENCH(BM_RapidjsonParse);
JSON_BENCH(BM_SimdjsonParse);
#endif

// Prints as usual and keeps each benchmark's median throughput per document.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.run_name.function_name][r.report_label] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<std::string, double>> rates;  // name -> document -> bytes/s
};

// A "Vm...:  N kB" line of /proc/self/status, in KiB, or -1.
long statusKb(std::string_view name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// The peak is measured from a fresh high-water mark taken once the input is in
// memory, so that nothing the process did before (start-up, reading) counts.
int reindentMemory(const char* path) {
    const std::string doc = readFile(path);
    if (doc.empty()) {
        std::fprintf(stderr, "json_bench: cannot read %s\n", path);
        return 1;
    }
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
        std::fprintf(stderr, "json_bench: cannot reset the peak resident size\n");
        return 1;
    }
    const long before = statusKb("VmRSS");
    auto out = json::reindent(doc);
    const long peak = statusKb("VmHWM");
    if (!out) {
        std::fprintf(stderr, "json_bench: %s\n", out.error().message().c_str());
        return 1;
    }
    std::printf("input_bytes=%zu output_bytes=%zu rss_before_kb=%ld peak_rss_kb=%ld\n", doc.size(), out->size(), before,
                peak);
    return 0;
}

int writeGenerated(const char* path) {
    std::ofstream f(path, std::ios::binary);
    f << generatedDoc();
    return f.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--reindent-memory") == 0) return reindentMemory(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--write-generated") == 0) return writeGenerated(argv[2]);
    // Repetitions of the benchmarks run interleaved, so that a change in the
    // machine's load during the run touches ours and the peer's alike.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& r = reporter.rates;
    std::printf("\nmedian throughput (MB/s = 10^6 bytes/s of input)\n");
    std::printf("%-10s %9s %9s %9s %9s %9s %9s | %12s %9s %14s\n", "document", "parse", "p.value", "encode", "reindent",
                "nl.parse", "nl.p+d(2)", "parse/nl", "reindent", "reindent/nl");
    bool missed = false;
    for (const char* doc : {"generated", "openapi"}) {
        double parse = r["BM_Parse"][doc], parseValue = r["BM_ParseValue"][doc], encode = r["BM_EncodeSorted"][doc], reindent = r["BM_Reindent"][doc];
        double nlParse = r["BM_NlohmannParse"][doc], nlDump = r["BM_NlohmannParseDump2"][doc];
        if (parse == 0 || reindent == 0 || nlParse == 0 || nlDump == 0) continue;
        double parseRatio = parse / nlParse, reindentRatio = reindent / nlDump;
        bool ok = parseRatio >= 3 && reindent >= 500e6 && reindentRatio >= 10;
        missed = missed || !ok;
        std::printf("%-10s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f | %9.2fx %s %6.0f %s %10.2fx %s\n", doc, parse / 1e6,
                    parseValue / 1e6, encode / 1e6, reindent / 1e6, nlParse / 1e6, nlDump / 1e6, parseRatio, parseRatio >= 3 ? "ok" : "MISSED",
                    reindent / 1e6, reindent >= 500e6 ? "ok" : "MISSED", reindentRatio,
                    reindentRatio >= 10 ? "ok" : "MISSED");
    }
    std::printf("targets: parse/nl >= 3x, reindent >= 500 MB/s, reindent/nl parse+dump(2) >= 10x\n");

    // Parse against each peer: RapidJSON's DOM is the bar, simdjson the limit.
    std::printf("\nparse against the peers (ratio of throughputs, same run)\n");
    struct Peer {
        const char* name;
        const char* bench;
        double target;  // 0: reported only
    };
    const Peer peers[] = {{"rapidjson", "BM_RapidjsonParse", 1.0},
                          {"nlohmann", "BM_NlohmannParse", 3.0},
                          {"simdjson", "BM_SimdjsonParse", 0}};
    for (const char* doc : {"generated", "openapi"}) {
        for (const Peer& p : peers) {
            double ours = r["BM_Parse"][doc], theirs = r[p.bench][doc];
            if (ours == 0 || theirs == 0) {
                std::printf("%-10s parse/%s not measured\n", doc, p.name);
                if (p.target > 0) missed = true;
                continue;
            }
            double ratio = ours / theirs;
            if (p.target == 0) {
                std::printf("%-10s parse/%s %.2fx (the limit)\n", doc, p.name, ratio);
                continue;
            }
            bool ok = ratio >= p.target;
            missed = missed || !ok;
            std::printf("%-10s parse/%s %.2fx (target >= %.0fx): %s\n", doc, p.name, ratio, p.target,
                        ok ? "ok" : "MISSED");
        }
    }
    return missed ? 2 : 0;
}
