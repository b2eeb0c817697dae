// health.h
// Whether the MCP HTTP server can serve paid calls, found out on a thread of its
// own so that no probe waits and no probe reaches the ledger or the service.
// While someone watches (a probe or a scrape within kWatchedFor), every
// kLedgerEvery the ledger's counters and pause switch are read (client::
// APIClient::usage), and the catalog is asked for when it did not answer
// within kCatalogEvery; a server no one watches sends and reads nothing of its
// own. Probes (/readyz) and scrapes (/metrics) read what the last checks found.
//
// Ready: the last ledger read answered, within kLedgerFresh, and the catalog
// answered within kCatalogFresh. Not ready before the first checks end (the
// first probe starts them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "client/api_client.h"
#include "mcp/metrics.h"

namespace mcp {

class Health {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto kLedgerEvery = std::chrono::seconds(2);
    static constexpr auto kLedgerFresh = std::chrono::seconds(10);
    static constexpr auto kCatalogEvery = std::chrono::seconds(20);
    static constexpr auto kCatalogFresh = std::chrono::seconds(60);
    static constexpr auto kWatchedFor = std::chrono::seconds(120);

    // Starts the checks on a thread with a client made by `makeClient` (its own
    // connections and ledger handle). Throws std::system_error when the thread
    // cannot start.
    explicit Health(std::function<std::unique_ptr<client::APIClient>()> makeClient);
    ~Health();  // stops the checks and joins the thread
    Health(const Health&) = delete;
    Health& operator=(const Health&) = delete;

    bool ready() const;
    // The ledger's figures as last read; `up` false while its last read failed
    // or is older than kLedgerFresh.
    LedgerGauges ledger() const;

private:
    void check(std::stop_token stop);
    void watched() const;  // a probe or a scrape came

    std::function<std::unique_ptr<client::APIClient>()> makeClient_;
    mutable platform::Mutex mu_;
    std::optional<clock::time_point> ledgerAnswered_ GUARDED_BY(mu_);   // the last read, when it answered
    std::optional<clock::time_point> catalogAnswered_ GUARDED_BY(mu_);
    LedgerGauges figures_ GUARDED_BY(mu_);
    mutable std::atomic<int64_t> watchedAt_{0};  // steady_clock ticks of the last probe; 0: none yet
    mutable std::mutex wakeMu_;  // held to wake the checks, so that no wake-up is lost
    mutable std::condition_variable_any wake_;
    std::jthread thread_;  // last: stopped and joined first
};

}  // namespace mcp
