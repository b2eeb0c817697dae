#include "os/passed_sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/text.h"

namespace platform {

namespace {

// Decimal digits only, no sign or blanks, within [0, max].
std::optional<long long> decimal(std::string_view s, long long max) {
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || s.front() == '-' || ec != std::errc() || end != s.data() + s.size() || v > max)
        return std::nullopt;
    return v;
}

}  // namespace

Result<int> countPassedFds(std::string_view listenPid, std::string_view listenFds, pid_t self) {
    if (listenPid.empty()) return 0;
    auto pid = decimal(listenPid, INT_MAX);
    if (!pid || *pid == 0) return fail("LISTEN_PID must be a process id, not " + quote(listenPid));
    if (*pid != self) return 0;  // meant for the process that started this one
    if (listenFds.empty()) return 0;
    auto n = decimal(listenFds, INT_MAX - kFirstPassedFd);
    if (!n) return fail("LISTEN_FDS must be a count of descriptors, not " + quote(listenFds));
    return static_cast<int>(*n);
}

Result<std::vector<UniqueFd>> takePassedFds(const Env& env) {
    const std::string pid = env("LISTEN_PID"), fds = env("LISTEN_FDS");
    // The environment is edited before the server starts any thread (see passed_sockets.h).
    ::unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    ::unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    ::unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    auto n = countPassedFds(pid, fds, ::getpid());
    if (!n) return fail(n.error());
    std::vector<UniqueFd> out;
    for (int fd = kFirstPassedFd; fd < kFirstPassedFd + *n; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) return fail("LISTEN_FDS passes descriptor " + itoa(fd) + ", which is not open");
        (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        out.emplace_back(fd);
    }
    return out;
}

}  // namespace platform
