#include "state/locked_ledger.h"

#include <mutex>

namespace state {

namespace {

class LockedLedger final : public Ledger {
public:
    explicit LockedLedger(std::unique_ptr<Ledger> inner) : inner_(std::move(inner)) {}

    platform::Result<UsageState> readToday() override {
        std::lock_guard lock(mu_);
        return inner_->readToday();
    }
    platform::Result<Booking> book(const BookingRequest& request) override {
        std::lock_guard lock(mu_);
        return inner_->book(request);
    }
    platform::Result<void> settle(const Booking& booking, const Settlement& settlement) override {
        std::lock_guard lock(mu_);
        return inner_->settle(booking, settlement);
    }
    platform::Result<std::optional<Pause>> readPause() override {
        std::lock_guard lock(mu_);
        return inner_->readPause();
    }
    platform::Result<Pause> pause(const std::string& reason) override {
        std::lock_guard lock(mu_);
        return inner_->pause(reason);
    }
    platform::Result<bool> resume() override {
        std::lock_guard lock(mu_);
        return inner_->resume();
    }
    platform::Result<void> admit(const CallRecord& call) override {
        std::lock_guard lock(mu_);
        return inner_->admit(call);
    }
    platform::Result<std::vector<CallRecord>> readCalls(const std::string& since, const std::string& until) override {
        std::lock_guard lock(mu_);
        return inner_->readCalls(since, until);
    }

private:
    std::mutex mu_;
    std::unique_ptr<Ledger> inner_;
};

}  // namespace

std::unique_ptr<Ledger> lockedLedger(std::unique_ptr<Ledger> inner) {
    return std::make_unique<LockedLedger>(std::move(inner));
}

}  // namespace state
