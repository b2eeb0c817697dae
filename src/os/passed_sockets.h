// passed_sockets.h
// Sockets handed over by a service manager when it starts this process, as
// sd_listen_fds(3) describes: LISTEN_PID is the process they are meant for,
// LISTEN_FDS how many there are, numbered from 3 on. The manager keeps its own
// copy of each, so connections that wait on one while this process stops go to
// the next process it starts.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "os/fs.h"

namespace platform {

inline constexpr int kFirstPassedFd = 3;

// How many descriptors LISTEN_PID and LISTEN_FDS (as given) pass to process
// `self`: 0 when LISTEN_PID is empty or names another process, or LISTEN_FDS is
// empty. Errors: "LISTEN_PID must be a process id, not %q"; "LISTEN_FDS must be a
// count of descriptors, not %q".
Result<int> countPassedFds(std::string_view listenPid, std::string_view listenFds, pid_t self);

// The descriptors the environment passes to this process (countPassedFds under
// getpid()), each made close-on-exec and owned by the caller. LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES are removed from the process environment
// whatever they held, so that no child process takes them for its own: call it
// before any thread starts. Errors: those of countPassedFds; "LISTEN_FDS passes
// descriptor N, which is not open".
Result<std::vector<UniqueFd>> takePassedFds(const Env& env);

}  // namespace platform
