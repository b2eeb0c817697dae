/*
 * Lets many threads share ledger writes without a dedicated writer thread. Each booking or
 * settlement becomes an entry on its caller's stack, queued by pointer, and the caller blocks
 * until the entry is marked done. One waiting thread at a time takes entries from the front of the
 * queue, writes them with the mutex released and hands the results back. The ledger wrapper at the
 * end sends single bookings and settlements through this queue and everything else straight to the
 * caller's own ledger.
 */
#include "state/group_commit.h"

#include <exception>
#include <string>
#include <vector>

namespace state {

using platform::Result;

GroupCommit::GroupCommit(std::unique_ptr<Ledger> writer, size_t maxBatch)
    : maxBatch_(maxBatch), writer_(std::move(writer)) {}

void GroupCommit::submit(Entry& e) {
    platform::MutexLock lock(mu_);
    queue_.push_back(&e);
    // Leaving before done is set would leave a dangling pointer in the queue or in a running
    // batch.
    while (!e.done) {
        if (writing_) {
            written_.wait(lock.native());
            continue;
        }
        // No write in flight: this thread writes whatever is queued, its own step
        // among it (or, past maxBatch, the steps ahead of it first).
        writing_ = true;
        // With a limit of 2 and five steps queued, a thread owning the fifth writes 2, 2 and then
        // 1, looping until its own step is done.
        const size_t n = maxBatch_ == 0 ? queue_.size() : std::min(queue_.size(), maxBatch_);
        std::vector<Entry*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        // Released during the write so that new steps can queue; writing_ keeps other threads away
        // from writer_.
        lock.unlock();
        std::vector<LedgerStep> steps;
        try {
            steps.reserve(batch.size());
            for (Entry* b : batch) steps.push_back(b->step);
            writer_->writeBatch(steps);
            // Results go back by index without the mutex: the owners read them only after seeing
            // done, which is set under it.
            for (size_t i = 0; i < batch.size(); ++i) batch[i]->step.result = std::move(steps[i].result);
        } catch (const std::bad_alloc&) {
            // Whatever was stored, nobody of the batch may send.
            for (Entry* b : batch) b->step.result = platform::fail("out of memory writing the ledger");
        } catch (const std::exception& e) {
            for (Entry* b : batch) b->step.result = platform::fail(std::string("ledger write failed: ") + e.what());
        }
        lock.lock();
        for (Entry* b : batch) b->done = true;
        writing_ = false;
        // Wakes everyone, since finished callers must return and one still queued must become the
        // next writer.
        written_.notify_all();
    }
}

Result<Booking> GroupCommit::book(const BookingRequest& request) {
    Entry e{.step = {.request = &request}};
    submit(e);
    return std::move(e.step.result);
}

Result<void> GroupCommit::settle(const Booking& booking, const Settlement& settlement) {
    Entry e{.step = {.booking = &booking, .settlement = &settlement}};
    submit(e);
    // Steps of both kinds share one result type, so a settlement passes on only the error.
    if (!e.step.result) return platform::fail(e.step.result.error());
    return {};
}

size_t GroupCommit::waiting() {
    platform::MutexLock lock(mu_);
    return queue_.size();
}

namespace {

class GroupedLedger final : public Ledger {
public:
    GroupedLedger(Ledger& own, std::shared_ptr<GroupCommit> group) : own_(own), group_(std::move(group)) {}

    using Ledger::book;
    using Ledger::settle;
    Result<UsageState> readToday() override { return own_.readToday(); }
    Result<Booking> book(const BookingRequest& request) override { return group_->book(request); }
    Result<void> settle(const Booking& booking, const Settlement& settlement) override {
        return group_->settle(booking, settlement);
    }
    void writeBatch(std::span<LedgerStep> steps) override { own_.writeBatch(steps); }
    Result<std::optional<Pause>> readPause() override { return own_.readPause(); }
    Result<Pause> pause(const std::string& reason) override { return own_.pause(reason); }
    Result<bool> resume() override { return own_.resume(); }
    Result<void> admit(const CallRecord& call) override { return own_.admit(call); }
    Result<std::vector<CallRecord>> readCalls(const std::string& since, const std::string& until) override {
        return own_.readCalls(since, until);
    }
    Result<std::string> signingKey() override { return own_.signingKey(); }
    Result<Policy> readPolicy() override { return own_.readPolicy(); }
    Result<std::optional<PolicyChange>> changePolicy(const PolicyChange& change) override {
        return own_.changePolicy(change);
    }
    Result<std::vector<PolicyChange>> readPolicyChanges() override { return own_.readPolicyChanges(); }

private:
    Ledger& own_;
    std::shared_ptr<GroupCommit> group_;
};

}  // namespace

std::unique_ptr<Ledger> groupCommitted(Ledger& own, std::shared_ptr<GroupCommit> group) {
    return std::make_unique<GroupedLedger>(own, std::move(group));
}

}  // namespace state
