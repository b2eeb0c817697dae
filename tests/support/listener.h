// listener.h
// A TCP listener on a loopback address of the test's choosing (127.0.0.2 stands
// for "another host"): it takes every connection, keeps every byte that arrives,
// and answers each request "200 ok", so that a client that should never have come
// also gets no error that would hide it. Runs on a thread of its own, joined on
// destruction.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class Listener {
public:
    // Listens on `address` (IPv4, dotted) at a free port; ok() tells whether it could.
    explicit Listener(const std::string& address);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    // "http://ADDRESS:PORT".
    std::string url() const;
    int port() const { return port_; }
    // Connections taken so far, and every byte they carried.
    int connections() const { return connections_.load(); }
    std::string received() const;

private:
    void serve(std::stop_token stop);

    std::string address_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::string received_;
    std::jthread thread_;
};

}  // namespace testing_support
