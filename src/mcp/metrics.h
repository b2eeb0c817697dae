// metrics.h
// What the MCP HTTP server counts, and its exposition in the OpenMetrics text
// format (or the Prometheus text format 0.0.4 for a scraper that asks for it):
//
//   kavrel_mcp_tool_calls_total{tool,identity,outcome}    counter
//   kavrel_mcp_spent_sats_total{tool,identity}            counter (unit sats)
//   kavrel_mcp_request_duration_seconds{method}           histogram
//   kavrel_ledger_up                                      gauge, 1 when the last read answered
//   kavrel_ledger_budget_left_sats                        gauge, the daily API budget left
//   kavrel_ledger_paused                                  gauge, 1 while paid calls are paused
//
// The labels stay few: a tool is the catalog's short name (or a built-in's, or
// empty for a name that matched none), an identity the authenticated client,
// an outcome "ok", "rpc_error", "cancelled" or a failure's name
// (client::failureName), a method one of those the server answers or "other".
// Counting takes no lock on a duration and one short lock on a call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/mutex.h"

namespace mcp {

// The ledger's figures as last read (health.h); all unset while it is down.
struct LedgerGauges {
    bool up = false;
    int64_t budgetLeftSats = 0;
    bool paused = false;
};

enum class MetricsFormat { OpenMetrics, Prometheus };

// The format an Accept header asks for: the one of the two with the higher q
// (application/openmetrics-text, text/plain); OpenMetrics on a tie, for */*
// and without a header.
MetricsFormat metricsFormatFor(std::optional<std::string_view> accept);
// "application/openmetrics-text; version=1.0.0; charset=utf-8" or
// "text/plain; version=0.0.4; charset=utf-8".
std::string_view metricsContentType(MetricsFormat format);

// A label value as both formats write it between double quotes: \ " and a
// line feed escaped as \\ \" \n; the bytes otherwise as they are.
std::string escapeLabelValue(std::string_view value);

class Metrics {
public:
    // The methods a duration is kept for, in exposition order; the last, "other",
    // stands for any method not listed.
    static constexpr std::array<std::string_view, 6> kMethods = {
        "initialize", "ping", "tools/list", "tools/call", "server/discover", "other"};
    // Upper bounds of the duration buckets, in seconds (+Inf beyond).
    static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    // One tools/call that ended: `sats` is what it left booked.
    void countCall(std::string_view tool, std::string_view identity, std::string_view outcome, int64_t sats);
    // One answered request of `method`.
    void observe(std::string_view method, std::chrono::nanoseconds took);

    // Every family, ending with "# EOF" in OpenMetrics.
    std::string expose(MetricsFormat format, const LedgerGauges& ledger) const;

private:
    struct histogram {
        // By bucket, not cumulative; the last counts those beyond every bound.
        std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets{};
        std::atomic<uint64_t> sumNanos{0};
    };
    struct callCounts {
        int64_t calls = 0;
        int64_t sats = 0;
    };
    using callKey = std::tuple<std::string, std::string, std::string>;  // tool, identity, outcome
    using callView = std::tuple<std::string_view, std::string_view, std::string_view>;
    // Orders keys and views alike, so that a count finds its key without copying it.
    struct keyLess {
        using is_transparent = void;
        static callView view(const callKey& k) { return {std::get<0>(k), std::get<1>(k), std::get<2>(k)}; }
        static callView view(const callView& v) { return v; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return view(a) < view(b);
        }
    };
    using callMap = std::map<callKey, callCounts, keyLess>;

    mutable platform::Mutex mu_;
    callMap calls_ GUARDED_BY(mu_);
    std::array<histogram, kMethods.size()> durations_;
};

}  // namespace mcp
