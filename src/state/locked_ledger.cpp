#include "state/locked_ledger.h"

#include "base/mutex.h"

namespace state {

namespace {

class LockedLedger final : public Ledger {
public:
    explicit LockedLedger(std::unique_ptr<Ledger> inner) : inner_(std::move(inner)) {}

    platform::Result<UsageState> readToday() override {
        platform::MutexLock lock(mu_);
        return inner_->readToday();
    }
    platform::Result<Booking> book(const BookingRequest& request) override {
        platform::MutexLock lock(mu_);
        return inner_->book(request);
    }
    platform::Result<void> settle(const Booking& booking, const Settlement& settlement) override {
        platform::MutexLock lock(mu_);
        return inner_->settle(booking, settlement);
    }
    void writeBatch(std::span<LedgerStep> steps) override {
        platform::MutexLock lock(mu_);
        inner_->writeBatch(steps);
    }
    platform::Result<std::optional<Pause>> readPause() override {
        platform::MutexLock lock(mu_);
        return inner_->readPause();
    }
    platform::Result<Pause> pause(const std::string& reason) override {
        platform::MutexLock lock(mu_);
        return inner_->pause(reason);
    }
    platform::Result<bool> resume() override {
        platform::MutexLock lock(mu_);
        return inner_->resume();
    }
    platform::Result<void> admit(const CallRecord& call) override {
        platform::MutexLock lock(mu_);
        return inner_->admit(call);
    }
    platform::Result<std::vector<CallRecord>> readCalls(const std::string& since, const std::string& until) override {
        platform::MutexLock lock(mu_);
        return inner_->readCalls(since, until);
    }
    platform::Result<std::string> signingKey() override {
        platform::MutexLock lock(mu_);
        return inner_->signingKey();
    }
    platform::Result<Policy> readPolicy() override {
        platform::MutexLock lock(mu_);
        return inner_->readPolicy();
    }
    platform::Result<std::optional<PolicyChange>> changePolicy(const PolicyChange& change) override {
        platform::MutexLock lock(mu_);
        return inner_->changePolicy(change);
    }
    platform::Result<std::vector<PolicyChange>> readPolicyChanges() override {
        platform::MutexLock lock(mu_);
        return inner_->readPolicyChanges();
    }

private:
    platform::Mutex mu_;
    std::unique_ptr<Ledger> inner_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Ledger> lockedLedger(std::unique_ptr<Ledger> inner) {
    return std::make_unique<LockedLedger>(std::move(inner));
}

}  // namespace state
