/*
 * Starts a program with its standard streams on pipes, /dev/null, a log file or inherited
 * descriptors, and exchanges data with it until it ends. The constructor resolves the program and
 * opens the descriptors, then starts the child in one of two ways that both report a failed exec
 * as an errno value. send(), readLine() and waitFor() each hand a condition to pump(), a poll loop
 * that moves input and output together, so a full pipe on one side cannot stall the other.
 * tryReap() collects the exit status, and reaped_ then bars further use of the pid, which the
 * system may give to another process. Callers check started(), send, close the input, wait and
 * then take the output, as runChild() does.
 */
#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <tuple>

extern char** environ;

namespace testing_support {

namespace {

// One descriptor, closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Ownership passes to the caller; the -1 left behind keeps the destructor from closing the
    // descriptor.
    int release() { return std::exchange(fd_, -1); }
    // The held descriptor is closed first, so the new one must not be the same number.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose two ends close on exec; false when none could be made.
bool makePipe(Fd& read, Fd& write) {
    int p[2];
    // The flag is set as the pipe is made, leaving no moment in which another thread's child could
    // inherit an end. A stray write end would keep the reader from seeing end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read.reset(p[0]);
    write.reset(p[1]);
    return true;
}

// The file to execute for `name`: a name with a "/" as it is, else the first
// executable regular file of that name on this process's PATH.
std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    // An unset PATH is searched like an empty one: nothing is found.
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        // For ":/bin" the first piece is empty and stands for the current directory, the second is
        // "/bin".
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// In the child: makes `fd` its descriptor `target`, open across exec.
bool moveTo(int fd, int target) {
    if (fd < 0) return true;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand.
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// What both ways of starting a child need, made before either starts.
struct Launch {
    // The pointers are borrowed from the Child constructor and need to last only until the program
    // has been started.
    const char* program;
    char* const* argv;
    char* const* envp;
    int fds[3];  // the child's standard input, output and error; -1: this process's own
};

// The child keeps this process's signal dispositions but SIGPIPE's, and blocks
// nothing. Returns 0, or why the program could not be executed.
int spawn(const Launch& l, const ChildOptions& o, pid_t* pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int target = 0; target < 3; ++target)
        if (l.fds[target] >= 0) posix_spawn_file_actions_adddup2(&fa, l.fds[target], target);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipeOnly, none;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&none);
    // An ignored signal stays ignored across exec, and the constructor may have ignored SIGPIPE
    // here, so the child gets the default back.
    posix_spawnattr_setsigdefault(&attr, &pipeOnly);
    posix_spawnattr_setsigmask(&attr, &none);
    // The default set and the mask above take effect only through their flags.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                       (o.ownSession ? POSIX_SPAWN_SETSID : 0)));
    const int rc = ::posix_spawn(pid, l.program, &fa, &attr, l.argv, l.envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

// As spawn(), for what posix_spawn cannot do: another account and a signal on
// this process's end. After the fork the child makes only async-signal-safe
// calls, and reports a failure through a pipe that closes on exec.
int forkExec(const Launch& l, const ChildOptions& o, pid_t* pid) {
    Fd reportRead, reportWrite;
    if (!makePipe(reportRead, reportWrite)) return errno;
    // Taken before the fork, so the child can tell whether it has since been handed to another
    // parent.
    const pid_t parent = ::getpid();
    const int report = reportWrite.get();
    *pid = ::fork();
    if (*pid < 0) return errno;
    if (*pid == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice. The cause travels through the pipe; status 127 is
        // discarded.
        auto fail = [report](int e) {
            (void)!::write(report, &e, sizeof e);
            ::_exit(127);
        };
        // Groups go first and the user last: after setuid the process would no longer have the
        // right to change its groups.
        if (o.runAs && (::setgroups(0, nullptr) != 0 || ::setgid(o.runAs->second) != 0 ||
                        ::setuid(o.runAs->first) != 0))
            fail(errno);
        for (int target = 0; target < 3; ++target)
            if (!moveTo(l.fds[target], target)) fail(errno);
        if (o.ownSession && ::setsid() < 0) fail(errno);
        // Set after the change of account, which clears it; a parent already gone
        // would never send it.
        if (o.deathSignal != 0 && (::prctl(PR_SET_PDEATHSIG, o.deathSignal) != 0 || ::getppid() != parent))
            fail(ESRCH);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(l.program, l.argv, l.envp);
        // Reached only if execve failed, as it does not return on success.
        fail(errno);
    }
    // While this copy of the write end is open, the read below could never see end of file.
    reportWrite.reset();
    int e = 0;
    ssize_t got;
    // Waits until the exec is decided: success closes the child's end and gives 0 bytes, failure
    // delivers the errno.
    while ((got = ::read(reportRead.get(), &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return 0;
    int status = 0;
    // The failed child is collected here so that no zombie remains; its pid is of no use to the
    // caller afterwards.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return e;
}

}  // namespace

Environment inheritedEnvironment() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Splits at the first "=", so "A=b=c" gives name "A" and value "b=c".
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// Failures throw nothing here: they set error_ and leave started_ false, which the other methods
// check.
Child::Child(ChildOptions options) : options_(std::move(options)) {
    if (options_.argv.empty()) {
        error_ = "no program to run";
        return;
    }
    const std::string program = resolve(options_.argv[0]);
    if (program.empty()) {
        error_ = "cannot run " + options_.argv[0] + ": not found on the search path";
        return;
    }

    std::vector<char*> argv;
    for (std::string& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (options_.env) {
        // The strings are all stored before any pointer is taken, because a growing vector moves
        // them and would leave pointers dangling.
        for (const auto& [k, v] : *options_.env) envStore.push_back(k + "=" + v);
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // An environment that is given but empty starts the child with no variables; only an absent
    // one passes on this process's own.
    char** const childEnv = options_.env ? envp.data() : environ;

    // The child's ends of its standard streams (-1: this process's own), and ours.
    Fd inChild, outChild, errChild, inOurs, outOurs, errOurs, log;
    auto openNull = [](Fd& fd, int flags) {
        fd.reset(::open("/dev/null", flags | O_CLOEXEC));
        return fd.get() >= 0;
    };
    // After the first failure the later opens are skipped, so they cannot overwrite the errno
    // reported below.
    bool ok = true;
    int childIn = -1, childOut = -1, childErr = -1;
    // A given descriptor takes precedence over the stream setting and remains the caller's to
    // close.
    if (options_.inFd >= 0) {
        childIn = options_.inFd;
    } else if (options_.in == Stream::Pipe) {
        ok = ok && makePipe(inChild, inOurs);
        childIn = inChild.get();
    } else if (options_.in == Stream::Null) {
        ok = ok && openNull(inChild, O_RDONLY);
        childIn = inChild.get();
    }
    if (!options_.logFile.empty()) {
        // Both outputs share one appending descriptor, so the settings for out and err are not
        // consulted, and earlier content of the file is kept.
        log.reset(::open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ok = ok && log.get() >= 0;
        childOut = childErr = log.get();
    } else {
        for (auto [stream, child, ours, fd] : {std::tuple{options_.out, &outChild, &outOurs, &childOut},
                                               std::tuple{options_.err, &errChild, &errOurs, &childErr}}) {
            if (stream == Stream::Pipe) ok = ok && makePipe(*ours, *child);
            if (stream == Stream::Null) ok = ok && openNull(*child, O_WRONLY);
            *fd = child->get();
        }
    }
    if (!ok) {
        error_ = "cannot run " + options_.argv[0] + ": " + std::strerror(errno);
        return;
    }
    // A child that stops reading its input must fail send(), not end this process.
    if (inOurs.get() >= 0) ::signal(SIGPIPE, SIG_IGN);

    const Launch launch{program.c_str(), argv.data(), childEnv, {childIn, childOut, childErr}};
    const bool server = options_.runAs || options_.deathSignal != 0;
    const int e = server ? forkExec(launch, options_, &pid_) : spawn(launch, options_, &pid_);
    if (e != 0) {
        pid_ = -1;
        error_ = "cannot run " + program + ": " + std::strerror(e);
        return;
    }
    started_ = true;
    // Readable once the child ends, and closed on exec; without it the waits look
    // every 10 ms. (glibc 2.36 declares pidfd_open without C linkage.)
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // A blocking write larger than the pipe's free space would stop pump() from draining the
    // child's output, and both sides could wait forever. Output is read only after poll reports
    // it.
    if (inOurs.get() >= 0) ::fcntl(inOurs.get(), F_SETFL, O_NONBLOCK);
    inFd_ = inOurs.release();
    outFd_ = outOurs.release();
    errFd_ = errOurs.release();
    // The largest value means no limit; adding it to the current time would overflow.
    if (options_.timeout != std::chrono::milliseconds::max()) deadline_ = Clock::now() + options_.timeout;
}

Child::~Child() {
    // A child still running is killed and waited for, so it neither outlives this object nor stays
    // a zombie.
    if (started_ && !reaped_) {
        ::kill(pid_, SIGKILL);
        tryReap(true);
    }
    for (int* fd : {&inFd_, &outFd_, &errFd_, &pidFd_}) closeFd(*fd);
}

bool Child::send(std::string_view data) {
    if (inFd_ < 0) return false;
    pendingIn_.append(data);
    // Also ends when the input breaks or the deadline passes, as both clear pendingIn_; the flags
    // below tell these from success. True means the pipe took the data, not that the child read
    // it.
    pump([this] { return pendingIn_.empty(); }, std::nullopt);
    return !inputBroken_ && !timedOut_;
}

void Child::closeInput() {
    // Data not yet written is dropped; the child then sees end of file.
    pendingIn_.clear();
    closeFd(inFd_);
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
    std::optional<Clock::time_point> until;
    if (limit != std::chrono::milliseconds::max()) until = Clock::now() + limit;
    // With "ab\ncd" collected, "ab" is returned and "cd" stays for the next call. Text without a
    // newline is never returned, but remains in out_.
    pump([this] { return out_.find('\n') != std::string::npos || outFd_ < 0; }, until);
    const size_t nl = out_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = out_.substr(0, nl);
    out_.erase(0, nl + 1);
    return line;
}

void Child::signal(int sig) {
    if (started_ && !reaped_) ::kill(pid_, sig);
}

bool Child::running() {
    // Looks without blocking, so a child that has ended but was not yet collected is not taken for
    // a running one.
    if (started_ && !reaped_) tryReap(false);
    return started_ && !reaped_;
}

std::optional<int> Child::waitFor(std::chrono::milliseconds limit) {
    if (!started_) return -1;
    std::optional<Clock::time_point> until;
    if (limit != std::chrono::milliseconds::max()) until = Clock::now() + limit;
    // The loop goes on collecting output while it waits, so a child that prints a lot can still
    // finish.
    if (!pump([this] { return ended(); }, until)) return std::nullopt;
    return status();
}

int Child::wait() {
    if (auto s = waitFor(std::chrono::milliseconds::max())) return *s;
    expire();  // the waiting itself failed
    return status();
}

int Child::status() const {
    if (!started_) return -1;
    if (WIFEXITED(waitStatus_)) return WEXITSTATUS(waitStatus_);
    // Follows the shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(waitStatus_)) return 128 + WTERMSIG(waitStatus_);
    return -1;
}

void Child::tryReap(bool block) {
    while (!reaped_) {
        struct rusage ru {};
        // wait4 also delivers the resource usage, whose ru_maxrss Linux counts in KiB.
        const pid_t r = ::wait4(pid_, &waitStatus_, block ? 0 : WNOHANG, &ru);
        if (r == pid_) {
            reaped_ = true;
            peakKiB_ = ru.ru_maxrss;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0) {
            reaped_ = true;  // not ours to wait for any more
        }
        if (!block) break;
    }
    // The descriptor of an ended process stays readable and would make each later poll return at
    // once.
    if (reaped_) closeFd(pidFd_);
}

void Child::expire() {
    // Set first and never cleared here, so pump() does not expire the same child twice.
    timedOut_ = true;
    if (!reaped_) ::kill(pid_, SIGKILL);
    pendingIn_.clear();
    // Closed without waiting for end of file, since a process started by the child may still hold
    // the other ends. Output collected so far is kept.
    for (int* fd : {&inFd_, &outFd_, &errFd_}) closeFd(*fd);
    tryReap(true);
}

// True once done() holds. Reaching until ends only this call and leaves the child alone, while
// reaching deadline_ kills it.
bool Child::pump(const std::function<bool()>& done, std::optional<Clock::time_point> until) {
    char buf[1 << 16];
    auto readSome = [&](int& fd, bool isOut) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::string_view piece(buf, static_cast<size_t>(n));
            if (isOut && options_.outSink) options_.outSink(piece);
            else (isOut ? out_ : err_).append(piece);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            closeFd(fd);
        }
    };
    for (;;) {
        // Tested before the clock, so a condition that already holds succeeds even with a limit of
        // zero.
        if (done()) return true;
        const auto now = Clock::now();
        if (deadline_ && now >= *deadline_ && !timedOut_ && !ended()) {
            expire();
            continue;
        }
        if (until && now >= *until) return false;

        pollfd fds[4];
        nfds_t n = 0;
        // Polled only with data waiting, because an empty pipe is always writable and the loop
        // would spin.
        if (inFd_ >= 0 && !pendingIn_.empty()) fds[n++] = {inFd_, POLLOUT, 0};
        if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
        if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
        if (!reaped_ && pidFd_ >= 0) fds[n++] = {pidFd_, POLLIN, 0};
        if (n == 0 && reaped_) return done();  // nothing more can happen

        std::optional<Clock::time_point> wake = until;
        if (deadline_ && !timedOut_ && (!wake || *deadline_ < *wake)) wake = deadline_;
        int ms = -1;
        if (wake) {
            // Rounded up, so 0.4 ms becomes 1; rounding down to 0 would make the loop spin until
            // the time is reached.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
            ms = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        // Without the process descriptor nothing wakes poll when the child ends, so the sleep is
        // capped and tryReap looks after each round.
        if (!reaped_ && pidFd_ < 0 && (ms < 0 || ms > 10)) ms = 10;
        const int ready = ::poll(fds, n, ms);
        if (ready < 0 && errno != EINTR) return false;
        if (!reaped_ && pidFd_ < 0) tryReap(false);
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            // Hang-ups and errors count as events too; the read or write that follows finds out
            // what happened.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd_) {
                const ssize_t w = ::write(inFd_, pendingIn_.data(), pendingIn_.size());
                if (w > 0) {
                    // A write may take only part of the data; the rest waits for the next round.
                    pendingIn_.erase(0, static_cast<size_t>(w));
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    inputBroken_ = true;
                    // Emptying the queue satisfies the condition send() waits on, which then
                    // reports the failure through inputBroken_.
                    pendingIn_.clear();
                    closeFd(inFd_);
                }
            } else if (fds[i].fd == outFd_) {
                readSome(outFd_, true);
            } else if (fds[i].fd == errFd_) {
                readSome(errFd_, false);
            } else if (fds[i].fd == pidFd_) {
                tryReap(false);
            }
        }
    }
}

RunResult runChild(ChildOptions options, std::string_view input) {
    Child child(std::move(options));
    if (!child.started()) return {-1, "", child.error()};
    // The result is not used: a child may end properly without reading all its input, and its
    // status tells the outcome.
    if (!input.empty()) child.send(input);
    // Needed before the wait, since a child that reads to end of file would otherwise not finish.
    child.closeInput();
    const int status = child.wait();
    return {status, child.out(), child.err()};
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                     std::string_view input, std::chrono::seconds timeout) {
    // The given environment replaces the inherited one, yet the program is still looked up on this
    // process's own PATH.
    ChildOptions options{.argv = {program}, .env = env, .timeout = timeout};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return runChild(std::move(options), input);
}

}  // namespace testing_support
