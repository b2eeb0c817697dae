/*
 * Runs a background loop that reads the ledger and asks for the catalog while somebody is
 * watching, and answers readiness and gauge queries from what the loop stored. Each query stamps
 * the time it came and wakes the loop if it had gone idle. One lock guards the stored results and
 * another the loop's sleeping and waking; neither is held during a client call.
 */
#include "mcp/health.h"

#include "client/policy.h"

namespace mcp {

namespace {

// budget - spent, at least 0, without overflowing for any stored counter.
int64_t leftOf(int64_t budget, int64_t spent) {
    int64_t left = 0;
    // Overflow needs operands of opposite sign, so the sign of spent tells the direction: a
    // negative one leaves a huge remainder, a positive one leaves nothing.
    if (__builtin_sub_overflow(budget, spent, &left)) return spent < 0 ? INT64_MAX : 0;
    return std::max<int64_t>(0, left);
}

}  // namespace

Health::Health(std::function<std::unique_ptr<client::APIClient>()> makeClient)
    : makeClient_(std::move(makeClient)), thread_([this](std::stop_token st) { check(st); }) {}

Health::~Health() {
    thread_.request_stop();
    wake_.notify_all();
}

void Health::watched() const {
    const int64_t before = watchedAt_.exchange(clock::now().time_since_epoch().count());
    if (before != 0 && clock::now() - clock::time_point(clock::duration(before)) < kWatchedFor) return;
    { std::lock_guard lock(wakeMu_); }
    // check() holds wakeMu_ from testing idle() until it sleeps, so after the lock just taken and
    // released it has either seen the new time or is waiting for this notification.
    wake_.notify_all();
}

bool Health::ready() const {
    watched();
    const auto now = clock::now();
    platform::MutexLock lock(mu_);
    return figures_.up && ledgerAnswered_ && now - *ledgerAnswered_ < kLedgerFresh && catalogAnswered_ &&
           now - *catalogAnswered_ < kCatalogFresh;
}

LedgerGauges Health::ledger() const {
    watched();
    const auto now = clock::now();
    platform::MutexLock lock(mu_);
    if (!ledgerAnswered_ || now - *ledgerAnswered_ >= kLedgerFresh) return LedgerGauges{};
    return figures_;
}

void Health::check(std::stop_token stop) {
    std::unique_ptr<client::APIClient> api = makeClient_();
    std::unique_lock wait(wakeMu_);
    std::optional<clock::time_point> lastCatalog;
    auto idle = [&] {
        const int64_t at = watchedAt_.load();
        return at == 0 || clock::now() - clock::time_point(clock::duration(at)) >= kWatchedFor;
    };
    while (!stop.stop_requested()) {
        if (idle()) {
            wake_.wait(wait, stop, [&] { return !idle(); });
            continue;
        }
        wait.unlock();
        auto usage = api->usage();
        // The budget in force is the stricter of the environment's and the fleet
        // policy's; a policy that cannot be read leaves the environment's.
        int64_t budget = api->cfg().DailyBudgetSats;
        if (auto settings = usage ? api->policy() : platform::Result<std::vector<client::PolicySetting>>{}) {
            client::FleetPolicy fleet;
            bool valid = true;
            for (const client::PolicySetting& s : *settings)
                valid = valid && client::addPolicyValue(fleet, s.key, s.value).has_value();
            if (valid) budget = client::effectiveConfig(api->cfg(), fleet).DailyBudgetSats;
        }
        {
            platform::MutexLock lock(mu_);
            // A failed read clears up but keeps the older figures and answer time.
            figures_.up = usage.has_value();
            if (usage) {
                ledgerAnswered_ = clock::now();
                figures_.budgetLeftSats = leftOf(budget, usage->APISats);
                figures_.paused = usage->Paused.has_value();
            }
        }
        // lastCatalog moves only on success, so a failed request is tried again next round, about
        // 2 seconds later, not after 20.
        if (!lastCatalog || clock::now() - *lastCatalog >= kCatalogEvery) {
            if (api->catalog()) {
                lastCatalog = clock::now();
                platform::MutexLock lock(mu_);
                catalogAnswered_ = lastCatalog;
            }
        }
        wait.lock();
        // The constant false predicate keeps a probe's notification from cutting the pause short;
        // a stop request still ends it at once.
        wake_.wait_for(wait, stop, kLedgerEvery, [] { return false; });
    }
}

}  // namespace mcp
