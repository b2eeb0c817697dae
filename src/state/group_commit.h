// group_commit.h
// Ledger writes shared by the concurrent calls of one process. Bookings and
// settlements that arrive while a batch is being written wait in a queue, in
// arrival order; when that write ends, the next of them writes all that queued
// meanwhile as one batch (Ledger::writeBatch: one lock, one write and one flush,
// or one transaction). Each step is decided by the ledger's own rules in arrival
// order, so each decision is the one it would have been alone; each caller gets
// its own result once the batch is stored, or the batch's error. A step that
// finds no write in flight is written at once, alone: nothing ever waits for a
// timer. Other processes sharing the ledger are kept in step by the ledger
// itself (its file lock, its database transactions), as before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "state/ledger.h"

namespace state {

class GroupCommit {
public:
    // `writer`: the handle every batch is written through, by one thread at a
    // time. `maxBatch`: the most steps one batch takes (0: no bound; 1: each
    // step is its own write, as without grouping).
    explicit GroupCommit(std::unique_ptr<Ledger> writer, size_t maxBatch = 0);
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Ledger::book and Ledger::settle, written in the next batch.
    platform::Result<Booking> book(const BookingRequest& request);
    platform::Result<void> settle(const Booking& booking, const Settlement& settlement);

    // Steps queued behind the write in flight (for tests that must see a batch form).
    size_t waiting();

private:
    struct Entry {
        LedgerStep step;
        bool done = false;
    };
    // Queues `e` and returns once it is written: as the writer of a batch when
    // no write is in flight, else after the writer of its batch is done.
    void submit(Entry& e);

    const size_t maxBatch_;
    platform::Mutex mu_;
    std::condition_variable written_;
    std::deque<Entry*> queue_ GUARDED_BY(mu_);
    bool writing_ GUARDED_BY(mu_) = false;
    // Used only by the thread that set writing_.
    std::unique_ptr<Ledger> writer_;
};

// A ledger whose bookings and settlements go through `group`, and every other
// operation to `own` (which must outlive it). Its writeBatch is own's.
std::unique_ptr<Ledger> groupCommitted(Ledger& own, std::shared_ptr<GroupCommit> group);

}  // namespace state
