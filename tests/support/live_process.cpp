#include "live_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

LiveProcess::LiveProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    signal(SIGPIPE, SIG_IGN);  // a child that stops reading fails the write instead
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in_ = inPipe[1];
    reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { collect(o, e); });
}

LiveProcess::~LiveProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        closeInput();
        if (reader_.joinable()) reader_.join();
        waitpid(pid_, nullptr, 0);
    }
}

void LiveProcess::collect(int outFd, int errFd) {
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[2];
        int n = 0;
        if (outOpen) fds[n++] = {outFd, POLLIN, 0};
        if (errOpen) fds[n++] = {errFd, POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            const bool isOut = fds[i].fd == outFd;
            if (got <= 0) {
                (isOut ? outOpen : errOpen) = false;
                continue;
            }
            std::lock_guard lock(mu_);
            (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
        }
        grew_.notify_all();
    }
    close(outFd);
    close(errFd);
    std::lock_guard lock(mu_);
    ended_ = true;
    grew_.notify_all();
}

bool LiveProcess::write(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t w = ::write(in_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void LiveProcess::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

bool LiveProcess::waitForOutput(const std::function<bool(const std::string&)>& ready, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return ready(out_) || ended_; }) && ready(out_);
}

std::string LiveProcess::output() {
    std::lock_guard lock(mu_);
    return out_;
}

RunResult LiveProcess::finish(std::chrono::seconds limit) {
    closeInput();
    {
        std::unique_lock lock(mu_);
        if (!grew_.wait_for(lock, limit, [&] { return ended_; })) kill(pid_, SIGKILL);
    }
    reader_.join();
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    maxRSS_ = usage.ru_maxrss;
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::lock_guard lock(mu_);
    r.out = out_;
    r.err = err_;
    return r;
}

}  // namespace testing_support
