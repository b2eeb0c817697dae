// mutex.h
// A mutex the thread-safety analysis knows (base/thread_annotations.h), and the
// lock that holds it for a scope. A condition variable waits on the lock's
// std::unique_lock (native()); a predicate that reads guarded state says so:
//   cv.wait(lock.native(), [&]() REQUIRES(mu_) { return !queue_.empty(); });
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mu_;
};

// Holds `mu` from construction to destruction, or until unlock().
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    // For std::condition_variable(_any)::wait, which gives the mutex up and
    // takes it back before it returns.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
