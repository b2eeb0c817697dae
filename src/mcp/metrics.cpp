/*
 * Counts tool calls and request times in memory and writes them out as metrics text in one of two
 * formats. Tool calls go into a map guarded by mu_, while request times go into relaxed atomics
 * that take no lock, so requests being timed never wait for a scrape. expose reads both, adds the
 * ledger figures its caller passes in, and changes nothing. The format comes from the Accept
 * header through metricsFormatFor; expose and metricsContentType must be given the same one, or
 * the body will not match its declared type.
 */
#include "mcp/metrics.h"

#include <charconv>
#include <map>

#include "base/text.h"

namespace mcp {

namespace {

// The q of a media range ("...;q=0.5"); 1 without one, 0 for one unreadable.
double qualityOf(std::string_view params) {
    // Parameters before the q are skipped, and the first q decides: "version=1.0.0; q=0.5" gives
    // 0.5. params moves on before the checks, so the continue below cannot loop forever.
    while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view p = platform::trimBlanks(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
        std::string_view v = platform::trimBlanks(p.substr(2));
        double q = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
        // The number must fill the whole value, so "0.5x" counts as unreadable.
        if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return 0;
        return q;
    }
    return 1;
}

// A float as OpenMetrics writes it: the shortest form that reads back, in plain
// notation where that is short, always with a "." or an exponent (1.0, 0.0005).
std::string canonical(double v) {
    char buf[64];
    const double a = v < 0 ? -v : v;
    const auto form = a == 0 || (a >= 1e-6 && a < 1e15) ? std::chars_format::fixed : std::chars_format::general;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, form);
    std::string out(buf, ec == std::errc() ? end : buf);
    // Fixed form writes 5 as "5", which becomes "5.0" here. The "n" in the set matches "inf" and
    // "nan", which must not get a suffix.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

// Writes the header lines of one metric, so it has to run before that metric's samples. Callers
// pass a counter's name without "_total" but write it on the samples themselves. The help text
// goes out unescaped and must hold no line break or backslash.
void family(std::string& out, MetricsFormat f, std::string_view name, std::string_view type, std::string_view unit,
            std::string_view help) {
    const bool om = f == MetricsFormat::OpenMetrics;
    // Prometheus 0.0.4 names a counter by its sample, OpenMetrics by its family.
    std::string shown(name);
    if (!om && type == "counter") shown += "_total";
    out += "# HELP " + shown + " " + std::string(help) + "\n";
    out += "# TYPE " + shown + " " + std::string(type) + "\n";
    if (om && !unit.empty()) out += "# UNIT " + shown + " " + std::string(unit) + "\n";
}

std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

}  // namespace

MetricsFormat metricsFormatFor(std::optional<std::string_view> accept) {
    if (!accept) return MetricsFormat::OpenMetrics;
    // -1 means the type was not named, which differs from a q of 0.
    double openMetrics = -1, text = -1;
    std::string_view rest = *accept;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t semi = item.find(';');
        std::string type = platform::lowerASCII(platform::trimBlanks(item.substr(0, semi)));
        double q = semi == std::string_view::npos ? 1 : qualityOf(item.substr(semi + 1));
        // A type listed twice keeps its highest q.
        if (type == "application/openmetrics-text") openMetrics = std::max(openMetrics, q);
        if (type == "text/plain") text = std::max(text, q);
    }
    return text > 0 && text > openMetrics ? MetricsFormat::Prometheus : MetricsFormat::OpenMetrics;
}

std::string_view metricsContentType(MetricsFormat format) {
    return format == MetricsFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                : "text/plain; version=0.0.4; charset=utf-8";
}

std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // A raw quote or line break would end the value or the sample line early. One pass over the
    // input keeps the added backslashes from being escaped again.
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

void Metrics::countCall(std::string_view tool, std::string_view identity, std::string_view outcome, int64_t sats) {
    platform::MutexLock lock(mu_);
    // Looking up by views builds the three key strings only when a combination is first seen.
    auto it = calls_.find(callView(tool, identity, outcome));
    if (it == calls_.end())
        it = calls_.emplace(callKey{std::string(tool), std::string(identity), std::string(outcome)}, callCounts{}).first;
    ++it->second.calls;
    // A counter only rises: a booking given back left nothing.
    if (sats > 0) it->second.sats += sats;
}

void Metrics::observe(std::string_view method, std::chrono::nanoseconds took) {
    // The search stops at the last entry without comparing it, so a method not found earlier is
    // counted there.
    size_t m = 0;
    while (m + 1 < kMethods.size() && kMethods[m] != method) ++m;
    histogram& h = durations_[m];
    const double seconds = std::chrono::duration<double>(took).count();
    // Bounds are inclusive, and a time above them all lands in the extra slot after the last
    // bound. Each observation raises one slot; expose does the adding up.
    size_t b = 0;
    while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
    h.buckets[b].fetch_add(1, std::memory_order_relaxed);
    // A negative duration would wrap to a huge unsigned number, so it adds 0.
    h.sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, took.count())), std::memory_order_relaxed);
}

std::string Metrics::expose(MetricsFormat f, const LedgerGauges& ledger) const {
    callMap calls;
    {
        // Copying under the lock lets the slow formatting run without holding up countCall.
        platform::MutexLock lock(mu_);
        calls = calls_;
    }
    std::string out;
    out.reserve(4096 + calls.size() * 160);

    family(out, f, "kavrel_mcp_tool_calls", "counter", "", "Tool calls by tool, identity and outcome.");
    for (const auto& [key, counts] : calls) {
        const auto& [tool, identity, outcome] = key;
        out += "kavrel_mcp_tool_calls_total{" + label("tool", tool) + "," + label("identity", identity) + "," +
               label("outcome", outcome) + "} " + platform::itoa(counts.calls) + "\n";
    }

    family(out, f, "kavrel_mcp_spent_sats", "counter", "sats",
           "Sats the tool calls left booked (spent, or possibly billed), by tool and identity.");
    // The keys are views into the strings of calls, which must stay unchanged while this map is
    // used. Outcomes are summed: 30 sats under one and 5 under another give 35.
    std::map<std::pair<std::string_view, std::string_view>, int64_t> spent;
    for (const auto& [key, counts] : calls) spent[{std::get<0>(key), std::get<1>(key)}] += counts.sats;
    for (const auto& [key, sats] : spent) {
        out += "kavrel_mcp_spent_sats_total{" + label("tool", key.first) + "," + label("identity", key.second) +
               "} " + platform::itoa(sats) + "\n";
    }

    family(out, f, "kavrel_mcp_request_duration_seconds", "histogram", "seconds",
           "Time from a request's arrival to its answer, by JSON-RPC method.");
    for (size_t m = 0; m < kMethods.size(); ++m) {
        const histogram& h = durations_[m];
        const std::string method = label("method", kMethods[m]);
        // Slots holding 2, 0 and 3 are written as 2, 2 and 5. The count below reuses this total,
        // so it equals the "+Inf" bucket even if observe runs meanwhile.
        uint64_t cumulative = 0;
        for (size_t b = 0; b <= kBuckets.size(); ++b) {
            cumulative += h.buckets[b].load(std::memory_order_relaxed);
            const std::string le = b < kBuckets.size() ? canonical(kBuckets[b]) : "+Inf";
            out += "kavrel_mcp_request_duration_seconds_bucket{" + method + "," + label("le", le) + "} " +
                   platform::itoa(static_cast<int64_t>(cumulative)) + "\n";
        }
        const double sum = static_cast<double>(h.sumNanos.load(std::memory_order_relaxed)) / 1e9;
        out += "kavrel_mcp_request_duration_seconds_sum{" + method + "} " + canonical(sum) + "\n";
        out += "kavrel_mcp_request_duration_seconds_count{" + method + "} " +
               platform::itoa(static_cast<int64_t>(cumulative)) + "\n";
    }

    family(out, f, "kavrel_ledger_up", "gauge", "", "1 when the ledger answered its last read.");
    out += std::string("kavrel_ledger_up ") + (ledger.up ? "1" : "0") + "\n";
    family(out, f, "kavrel_ledger_budget_left_sats", "gauge", "sats",
           "What is left of today's API budget, as the ledger last answered.");
    // With the ledger down the sample is left out, since a 0 would read as a spent budget.
    if (ledger.up) out += "kavrel_ledger_budget_left_sats " + platform::itoa(ledger.budgetLeftSats) + "\n";
    family(out, f, "kavrel_ledger_paused", "gauge", "", "1 while paid calls are paused, as the ledger last answered.");
    if (ledger.up) out += std::string("kavrel_ledger_paused ") + (ledger.paused ? "1" : "0") + "\n";

    // OpenMetrics requires this as the last line, so new metrics go above it.
    if (f == MetricsFormat::OpenMetrics) out += "# EOF\n";
    return out;
}

}  // namespace mcp
