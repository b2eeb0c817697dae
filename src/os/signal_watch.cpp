#include "os/signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

void ignoreSignal(int) {}

// How often the watching thread looks whether it should end.
constexpr long kPollNanos = 200'000'000;

}  // namespace

SignalWatch::SignalWatch(int signo, std::function<void()> onSignal) : signo_(signo), onSignal_(std::move(onSignal)) {
    struct sigaction sa {};
    sa.sa_handler = ignoreSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(signo_, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo_);
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (!onSignal_) return;
    thread_ = std::jthread([this, set](std::stop_token st) {
        const timespec every{0, kPollNanos};
        while (!st.stop_requested()) {
            siginfo_t info{};
            if (::sigtimedwait(&set, &info, &every) == signo_) onSignal_();
        }
    });
}

}  // namespace platform
