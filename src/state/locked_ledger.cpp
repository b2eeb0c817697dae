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
    platform::Result<Booking> book(int64_t apiSats, int64_t topupSats) override {
        std::lock_guard lock(mu_);
        return inner_->book(apiSats, topupSats);
    }
    platform::Result<void> settle(const Booking& booking, bool success, int64_t paidTopupSats) override {
        std::lock_guard lock(mu_);
        return inner_->settle(booking, success, paidTopupSats);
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
