// signal_watch.h
// A signal turned into a call on a thread of its own, so that it never ends the
// process nor interrupts the work in progress: for SIGHUP, which by default
// ends a process and which a service manager sends to ask for a reload.
#pragma once

#include <functional>
#include <thread>

namespace platform {

// Blocks `signo` for the calling thread and every thread it starts afterwards
// (a child process starts with it unblocked), installs a handler that does
// nothing for any thread that still takes it, and, when `onSignal` is given,
// calls it on a thread of the watch's each time `signo` arrives. Once the watch
// is destroyed the signal stays blocked: it waits, never acted on. Make it
// before other threads start.
class SignalWatch {
public:
    SignalWatch(int signo, std::function<void()> onSignal = {});
    ~SignalWatch() = default;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    int signo_;
    std::function<void()> onSignal_;
    std::jthread thread_;  // last: stopped and joined first
};

}  // namespace platform
