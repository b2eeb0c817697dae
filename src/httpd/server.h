// server.h
// An HTTP/1.1 server for long-lived answers and many connections, over
// Boost.Beast and Boost.Asio: one event loop holds every connection, so idle
// clients cost a socket and a few hundred bytes each, never a thread. The loop
// runs on `threads` threads; each connection's work runs on a strand of its own,
// so a connection is served by one thread at a time and two connections may be
// served at once. The
// handler sees a request's head before its body is read and may refuse it
// then; an answer is given whole or streamed in pieces, from any thread, and
// a client that goes away is noticed while its answer is being made.
//
// Limits: a head over `maxHeaderBytes` gets 431; a body over `maxBodyBytes` gets
// 413 (with a Content-Length over the limit, before any of it is read); a head
// that is not complete within `idleTimeout`, a body that stalls that long, and a
// client that does not take an answer for that long are dropped; past
// `maxConnections` a new connection gets 503 and is closed. Every refused or
// dropped request is closed with its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::httpd {

struct Limits {
    size_t maxBodyBytes = 16 << 20;
    size_t maxHeaderBytes = 64 << 10;
    std::chrono::milliseconds idleTimeout{30'000};
    size_t maxConnections = 4096;
    size_t threads = 1;  // that run the event loop, at least 1
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;  // as sent ("POST")
    std::string target;  // as sent ("/mcp?x=1")
    std::vector<Header> headers;
    std::string body;  // empty until the whole body is read
    std::string peer;  // "address:port"
    std::chrono::steady_clock::time_point received;  // when the head was complete

    // The value of the header `name` (any case); several lines of one name are
    // joined by ", ". Nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;  // Content-Length and Connection are the server's
    std::string body;
    // A body of kept bytes (megabytes of them) in parts: `body`, then *shared,
    // then `tail`; the shared text is written as it is, never copied.
    std::shared_ptr<const std::string> shared = {};
    std::string tail = {};
};

// The answer to one request. Every member may be called from any thread; the
// first answer counts and later calls are ignored, as is everything after the
// client went away. Dropping the last reference without answering closes the
// connection.
class Exchange {
public:
    virtual ~Exchange() = default;
    // The whole answer.
    virtual void respond(Response response) = 0;
    // A streamed answer: the status and headers now (chunked), then write() each
    // piece as it comes, then end().
    virtual void start(int status, std::vector<Header> headers) = 0;
    virtual void write(std::string piece) = 0;
    virtual void end() = 0;
    // Requested when the client closes or resets its connection, or stops taking
    // the answer, before the answer is complete.
    virtual std::stop_token dropped() const = 0;
};

class Handler {
public:
    virtual ~Handler() = default;
    // Called with the head (no body yet) on a thread of the event loop (calls
    // for different connections may run at once, so the handler is thread-safe,
    // and none may block, or the connections of that thread wait): an answer here
    // is sent at once, the body is never read, and the connection is closed.
    virtual std::optional<Response> screen(const Request& head) = 0;
    // Called with the whole request on a thread of the event loop; must not block.
    // The answer goes through `exchange`, now or later, from any thread.
    virtual void serve(Request request, std::shared_ptr<Exchange> exchange) = 0;
    // A request the server answered itself (400 for a malformed one, 413, 431)
    // or a connection refused past the limit (503, method empty).
    virtual void refused(const Request& head, int status) = 0;
};

// The parts of "HOST:PORT", "[IPv6]:PORT", ":PORT" or "PORT"; the host is empty
// when not given. Errors: "invalid listen address %q".
struct ListenAddress {
    std::string host;
    uint16_t port = 0;
};
Result<ListenAddress> parseListenAddress(std::string_view text);

// Whether `host` (an IP address or "localhost") is a loopback address. Errors:
// "invalid listen host %q: an IP address or localhost".
Result<bool> isLoopbackHost(std::string_view host);

class Server {
public:
    // Binds and listens on host (an IP address or "localhost") and port (0 picks
    // a free one). Errors: "listen HOST:PORT: <reason>".
    static Result<std::unique_ptr<Server>> listen(const ListenAddress& address,
                                                      const Limits& limits,
                                                      Handler& handler);
    // Serves on `fd`, a TCP socket already listening that a service manager
    // handed over (the server owns it from now on, whatever the result). Such a
    // socket is not closed when the server stops, only once it is destroyed, and
    // the manager keeps a copy of its own: connections that wait on it then go
    // to the next process, not refused. Errors: "descriptor N is not a listening
    // TCP socket".
    static Result<std::unique_ptr<Server>> adopt(int fd, const Limits& limits, Handler& handler);
    virtual ~Server() = default;

    // The port bound.
    virtual uint16_t port() const = 0;
    // The address bound (its host an IP address).
    virtual ListenAddress address() const = 0;
    // Serves on the calling thread and `threads` - 1 more until stop() and until
    // every exchange in progress has ended and its connection closed.
    virtual void run() = 0;
    // From any thread: no new connections; a connection already accepted is
    // served its first request, which may still be on its way (it has 5 seconds,
    // or the idle time-out if shorter, to begin); idle connections that were
    // served are closed at once, the others after their answer. Also on SIGTERM
    // and SIGINT once stopOnSignals() was called.
    virtual void stop() = 0;
    virtual void stopOnSignals() = 0;
};

}  // namespace platform::httpd
