#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

namespace {

constexpr int kPollMs = 50;
constexpr auto kReadLimit = std::chrono::seconds(5);

}  // namespace

Listener::Listener(const std::string& address) : address_(address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

Listener::~Listener() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

std::string Listener::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::string Listener::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

void Listener::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ++connections_;
        // Read up to the end of the request's headers, then answer and close.
        std::string request;
        const auto until = std::chrono::steady_clock::now() + kReadLimit;
        while (!stop.stop_requested() && request.find("\r\n\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            pollfd c{conn, POLLIN, 0};
            if (::poll(&c, 1, kPollMs) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            received_ += request;
        }
        static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        [[maybe_unused]] ssize_t sent = ::write(conn, kAnswer, sizeof kAnswer - 1);
        ::close(conn);
    }
}

}  // namespace testing_support
