#include "os/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <functional>
#include <new>

#include "os/fs.h"
#include "base/deadline.h"
#include "base/text.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A started child. Until it is reaped, destruction kills its process group and
// reaps it, so no early return leaves a child running or a zombie behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            killGroup();
            // Not reap(): its error text allocates, and a destructor must not throw.
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    pid_t pid() const { return pid_; }

    // Whether the child has ended, without reaping it: while it stays a zombie its
    // pid cannot be reused, so its process group id stays safe to signal.
    bool hasExited() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno != EINTR) return true;  // nothing left to wait for
        }
        return info.si_pid == pid_;
    }

    void killGroup() { ::kill(-pid_, SIGKILL); }

    // Waits for the child and returns its wait status, or the errno of a wait
    // that failed (the child was reaped elsewhere, as with SIGCHLD ignored).
    Result<int> reap() {
        int status = 0;
        int rc;
        while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (rc < 0) return fail(systemError("wait", "", errno));
        return status;
    }

private:
    pid_t pid_;
};

// Lets poll() wake when the child ends; invalid when the kernel lacks pidfds, in
// which case the loop checks on the child at short intervals instead.
UniqueFd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return UniqueFd(static_cast<int>(fd));
    }
#else
    (void)pid;
#endif
    return UniqueFd();
}

constexpr auto kFallbackTick = std::chrono::milliseconds(20);
constexpr size_t kReadChunk = size_t{64} << 10;

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return fail(systemError("pipe", "", errno));
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // The child's end is moved onto fd 1 or 2; keeping it above 2 makes sure the
    // move really happens (and so clears close-on-exec) even when the parent
    // runs with a standard stream closed.
    if (writeEnd.get() <= 2) {
        int moved = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return fail(systemError("fcntl", "", errno));
        writeEnd.reset(moved);
    }
    return std::pair<UniqueFd, UniqueFd>{std::move(readEnd), std::move(writeEnd)};
}

std::string_view envValue(const std::vector<std::string>& env, std::string_view name) {
    std::string_view value;
    for (const auto& entry : env) {
        std::string_view e(entry);
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') value = e.substr(name.size() + 1);
    }
    return value;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* d = ::sigdescr_np(sig);
        std::string name = d ? d : "signal " + std::to_string(sig);
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
        std::string text = "signal: " + name;
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "unknown wait status " + std::to_string(status);
}

// Spawn settings freed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool haveActions = false;
    bool haveAttr = false;
    ~SpawnSetup() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<std::string> findExecutable(std::string_view name, std::string_view pathList) {
    auto executable = [](const std::string& path) -> int {
        struct stat st{};
        if (::stat(path.c_str(), &st) < 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
        return 0;
    };
    const std::string quoted = "exec: " + quote(name) + ": ";
    if (name.find('/') != std::string_view::npos) {
        const std::string path(name);
        const int err = executable(path);
        if (err == 0) return path;
        if (err == EACCES || err == EISDIR) return fail(quoted + std::generic_category().message(err));
        return fail(quoted + systemError("stat", path, err).message());
    }
    size_t start = 0;
    while (!pathList.empty() && start <= pathList.size()) {
        size_t colon = pathList.find(':', start);
        if (colon == std::string_view::npos) colon = pathList.size();
        // An empty entry means the working directory. (Built as one expression:
        // assigning "." afterwards trips g++ 12's -Wrestrict at -O3.)
        const std::string_view dir = colon > start ? pathList.substr(start, colon - start) : ".";
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (executable(candidate) == 0) return candidate;
        start = colon + 1;
    }
    return fail(quoted + "executable file not found in $PATH");
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string effectiveUserName() {
    const uid_t uid = ::geteuid();
    std::vector<char> buf(1024);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "";
        return found->pw_name;
    }
}

std::string effectiveUserID() { return std::to_string(::geteuid()); }

std::vector<std::string> processEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

std::vector<std::string> withEnvEntry(std::vector<std::string> env, std::string_view entry) {
    const size_t eq = entry.find('=');
    const std::string_view prefix = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq + 1);
    std::erase_if(env, [&](const std::string& e) {
        return eq == std::string_view::npos ? e == prefix || e.starts_with(std::string(prefix) + "=")
                                            : e.starts_with(prefix);
    });
    env.emplace_back(entry);
    return env;
}

std::vector<std::string> withoutEnvEntry(std::vector<std::string> env, std::string_view name) {
    std::erase_if(env, [&](const std::string& e) {
        return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    return env;
}

ProcessResult runProcess(const ProcessOptions& options) {
    ProcessResult result;
    const Deadline deadline = Deadline::after(options.timeout);

    if (options.argv.empty()) {
        result.failure = "exec: no command";
        return result;
    }
    auto path = findExecutable(options.argv[0], envValue(options.env, "PATH"));
    if (!path) {
        result.failure = path.error().message();
        return result;
    }

    auto outPipe = makePipe();
    if (!outPipe) {
        result.failure = outPipe.error().message();
        return result;
    }
    auto errPipe = makePipe();
    if (!errPipe) {
        result.failure = errPipe.error().message();
        return result;
    }
    UniqueFd outRead = std::move(outPipe->first), outWrite = std::move(outPipe->second);
    UniqueFd errRead = std::move(errPipe->first), errWrite = std::move(errPipe->second);

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
        result.failure = systemError("posix_spawn_file_actions_init", "", rc).message();
        return result;
    }
    setup.haveActions = true;
    if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) {
        result.failure = systemError("posix_spawnattr_init", "", rc).message();
        return result;
    }
    setup.haveAttr = true;

    // Own process group, so the deadline kill reaches everything the child
    // started; default dispositions and an empty mask, so an ignored SIGPIPE or
    // a blocked signal of this process does not leak into the child.
    sigset_t defaults, empty;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&empty);
    int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
    if (rc != 0) {
        result.failure = systemError("posix_spawn setup", "", rc).message();
        return result;
    }

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // glibc's posix_spawn returns only after the child has called exec, and
    // reports an exec failure (ENOENT, EACCES, ENOEXEC, ...) as its result.
    pid_t pid = -1;
    rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) {
        result.failure = systemError("exec", *path, rc).message();
        return result;
    }
    Child child(pid);
    result.started = true;
    // Only the child may hold the write ends, so its exit brings end-of-file.
    outWrite.reset();
    errWrite.reset();

    UniqueFd pidFd = openPidFd(pid);
    // A stop request wakes the wait below through this descriptor.
    UniqueFd stopFd;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (options.stop.stop_possible()) {
        stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stopFd.valid())
            onStop.emplace(options.stop, std::function<void()>([fd = stopFd.get()] {
                               const uint64_t one = 1;
                               (void)!::write(fd, &one, sizeof one);
                           }));
    }
    char buf[kReadChunk];
    std::string* sinks[2] = {&result.out, &result.err};
    UniqueFd* pipes[2] = {&outRead, &errRead};
    bool outOfMemory = false;
    int overflowed = -1;  // the stream (0 or 1) that passed maxOutputBytes
    // Keeps what one read brought, up to the cap; false once the run must end.
    auto keep = [&](int stream, size_t got) {
        std::string& sink = *sinks[stream];
        const size_t room = options.maxOutputBytes - sink.size();
        // The child decides how much it writes: more than the cap, or than fits
        // in memory, ends the run, not the program.
        try {
            sink.append(buf, std::min(got, room));
        } catch (const std::bad_alloc&) {
            std::string().swap(*sinks[0]);
            std::string().swap(*sinks[1]);
            outOfMemory = true;
            return false;
        }
        if (got > room) overflowed = stream;
        return got <= room;
    };
    // Once the child has exited, everything it wrote is already in the pipe: that
    // much is read, and not a byte more is waited for.
    auto drain = [&](int stream) {
        UniqueFd& fd = *pipes[stream];
        if (!fd.valid()) return true;
        int pending = 0;
        size_t left = ::ioctl(fd.get(), FIONREAD, &pending) == 0 ? static_cast<size_t>(pending) : SIZE_MAX;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        bool more = true;
        while (left > 0 && more) {
            const ssize_t got = ::read(fd.get(), buf, std::min(left, sizeof buf));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            left -= static_cast<size_t>(got);
            more = keep(stream, static_cast<size_t>(got));
        }
        fd.reset();
        return more;
    };

    while (true) {
        if (child.hasExited()) {
            // Stragglers left in the child's group are killed; a descendant that
            // left it may still hold the output open, and is not waited for.
            child.killGroup();
            if (drain(0)) drain(1);
            break;
        }
        if (options.stop.stop_requested()) {
            result.stopped = true;
            child.killGroup();
            break;
        }
        const Clock::time_point now = Clock::now();
        if (deadline.passed(now)) {
            result.deadlinePassed = true;
            child.killGroup();
            break;
        }

        pollfd fds[4];
        UniqueFd* polled[4] = {nullptr, nullptr, nullptr, nullptr};
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (pipes[i]->valid()) {
                fds[n] = {pipes[i]->get(), POLLIN, 0};
                polled[n++] = pipes[i];
            }
        }
        if (stopFd.valid()) {
            fds[n] = {stopFd.get(), POLLIN, 0};
            polled[n++] = nullptr;
        }
        int timeout = deadline.waitMs(now);
        // Without the descriptor a stop request is looked for at short intervals.
        if (!stopFd.valid() && options.stop.stop_possible())
            timeout = std::min<int>(timeout, static_cast<int>(kFallbackTick.count()));
        if (pidFd.valid()) {
            fds[n] = {pidFd.get(), POLLIN, 0};
            polled[n++] = nullptr;
        } else {
            timeout = std::min<int>(timeout, static_cast<int>(kFallbackTick.count()));
        }
        if (::poll(fds, n, timeout) < 0) {
            if (errno == EINTR) continue;
            // poll itself failing leaves no way to wait safely: end the run.
            result.failure = systemError("poll", "", errno).message();
            child.killGroup();
            break;
        }
        bool more = true;
        for (nfds_t i = 0; i < n && more; ++i) {
            if (polled[i] == nullptr || fds[i].revents == 0) continue;
            const ssize_t got = ::read(polled[i]->get(), buf, sizeof buf);
            if (got > 0) {
                more = keep(polled[i] == &outRead ? 0 : 1, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                polled[i]->reset();
            }
        }
        if (!more) {
            child.killGroup();
            break;
        }
    }
    if (result.failure.empty()) {
        if (outOfMemory) {
            result.failure = "out of memory reading the output of " + options.argv[0];
        } else if (overflowed >= 0) {
            result.overflowedStream = overflowed + 1;
            result.failure = options.argv[0] + " wrote more than " + std::to_string(options.maxOutputBytes) +
                             " bytes to standard " + (overflowed == 0 ? "output" : "error");
        }
    }
    auto waited = child.reap();
    if (!waited) {
        if (result.failure.empty()) result.failure = waited.error().message();
        return result;
    }
    const int status = *waited;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (result.failure.empty()) {
        if (result.stopped) {
            result.failure = "stopped";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result.failure = describeStatus(status);
        } else if (result.deadlinePassed) {
            // It exited cleanly just as time ran out.
            result.failure = "deadline exceeded";
        }
    }
    return result;
}

}  // namespace platform
