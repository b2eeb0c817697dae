#include "httpd/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/deadline.h"
#include "base/mutex.h"
#include "base/text.h"

namespace platform::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> Request::header(std::string_view name) const {
    std::optional<std::string> out;
    for (const Header& h : headers) {
        if (!equalFoldASCII(h.name, name)) continue;
        if (out) *out += ", " + h.value;
        else out = h.value;
    }
    return out;
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
    auto invalid = [&] { return fail("invalid listen address " + quote(text)); };
    ListenAddress out;
    std::string_view port = text;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.starts_with('[')) {
            if (!host.ends_with(']') || host.size() < 3) return invalid();
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string_view::npos) {
            return invalid();  // an IPv6 address goes in brackets
        }
        out.host = std::string(host);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return invalid();
    out.port = static_cast<uint16_t>(value);
    return out;
}

namespace {

// The address to bind for a host: "localhost" and no host mean 127.0.0.1.
Result<asio::ip::address> bindAddress(std::string_view host) {
    if (host.empty() || equalFoldASCII(host, "localhost")) return asio::ip::address_v4::loopback();
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("invalid listen host " + quote(host) + ": an IP address or localhost");
    return addr;
}

// A fault of the request's syntax, not of the connection.
bool malformed(beast::error_code ec) {
    return ec.category() == http::make_error_code(http::error::bad_version).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string statusLine(int status) {
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    return "HTTP/1.1 " + itoa(status) + " " + std::string(reason) + "\r\n";
}

// A header line, unless the name or value could break the head apart.
void appendHeader(std::string& out, const Header& h) {
    auto unsafe = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (h.name.empty() || unsafe(h.name) || unsafe(h.value)) return;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
}

// Once the server stops, what a connection accepted before has for its first
// request to begin (at most the idle time-out): it may be on its way from a
// client that connected a moment before, or never come from one that keeps a
// spare connection open.
constexpr auto kFirstRequestGrace = std::chrono::seconds(5);

class ServerImpl;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ServerImpl& server, tcp::socket socket, std::string peer);
    ~Connection();

    void begin() { readHead(); }
    void onStop();

    // The exchange's operations, run on this connection's strand (executor()).
    void answerWhole(uint64_t seq, Response r);
    void startStream(uint64_t seq, int status, std::vector<Header> headers);
    void writePiece(uint64_t seq, std::string piece);
    void endStream(uint64_t seq);
    void abandon(uint64_t seq);

    // The connection's strand: the socket, its timer and every operation of an
    // exchange run on it, one at a time, whichever thread runs the event loop.
    const asio::any_io_executor& executor() const { return strand_; }

private:
    void readHead();
    void onHead(beast::error_code ec);
    void readBody();
    void onBody(beast::error_code ec);
    void dispatch();
    void watchDrop();
    void onReadable(uint64_t seq, beast::error_code ec);
    void refuse(int status);
    void enqueue(std::string data);
    void enqueueShared(std::shared_ptr<const std::string> data);
    void writeNext();
    void finishAnswer();
    void afterAnswer();
    void drop();
    void closeGracefully(bool linger);
    void discardUntilClosed(std::chrono::steady_clock::time_point deadline, size_t left);
    void close();
    bool current(uint64_t seq) const { return handling_ && seq == seq_ && !closed_; }

    ServerImpl& server_;
    asio::any_io_executor strand_;  // the socket's, made a strand when it was accepted
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request head_;
    std::string peer_;

    uint64_t seq_ = 0;        // the exchange in progress
    bool handling_ = false;   // a whole request is with the handler
    bool closed_ = false;
    bool keepAlive_ = false;
    bool http10_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;  // close once the answer is out
    bool finishing_ = false;   // the answer is complete once the outbox drains
    bool lingerOnClose_ = false;
    bool fresh_ = true;  // no answer given yet: its first request is served even while stopping
    std::stop_source dropped_;
    // What is to be written: text, or shared bytes (kept by their owner, not copied).
    struct Piece {
        std::string text;
        std::shared_ptr<const std::string> shared;
    };
    std::deque<Piece> outbox_;
    std::vector<Piece> writing_;  // the pieces of the write in flight
    bool writeInFlight_ = false;
    std::unique_ptr<char[]> scratch_;  // for discarding, only while lingering
    std::optional<asio::steady_timer> grace_;  // a fresh connection's, once the server stops
};

class ExchangeImpl final : public Exchange {
public:
    ExchangeImpl(std::shared_ptr<Connection> conn, uint64_t seq, std::stop_token dropped,
             asio::executor_work_guard<asio::io_context::executor_type> work)
        : conn_(std::move(conn)), seq_(seq), dropped_(std::move(dropped)), work_(std::move(work)) {}
    ~ExchangeImpl() override {
        if (state_.load() == kDone) return;
        try {
            post([](Connection& c, uint64_t seq) { c.abandon(seq); });
        } catch (...) {
            // No memory for the handler: the connection then ends when its client
            // closes it, as the exchange can no longer be answered.
        }
    }

    void respond(Response response) override {
        int fresh = kFresh;
        if (!state_.compare_exchange_strong(fresh, kDone)) return;
        post([r = std::move(response)](Connection& c, uint64_t seq) mutable { c.answerWhole(seq, std::move(r)); });
    }
    void start(int status, std::vector<Header> headers) override {
        int fresh = kFresh;
        if (!state_.compare_exchange_strong(fresh, kStreaming)) return;
        post([status, h = std::move(headers)](Connection& c, uint64_t seq) mutable {
            c.startStream(seq, status, std::move(h));
        });
    }
    void write(std::string piece) override {
        if (state_.load() != kStreaming) return;
        post([p = std::move(piece)](Connection& c, uint64_t seq) mutable { c.writePiece(seq, std::move(p)); });
    }
    void end() override {
        int streaming = kStreaming;
        if (!state_.compare_exchange_strong(streaming, kDone)) return;
        post([](Connection& c, uint64_t seq) { c.endStream(seq); });
    }
    std::stop_token dropped() const override { return dropped_; }

private:
    static constexpr int kFresh = 0, kStreaming = 1, kDone = 2;

    template <class F>
    void post(F f) {
        asio::post(conn_->executor(), [c = conn_, seq = seq_, f = std::move(f)]() mutable { f(*c, seq); });
    }

    std::shared_ptr<Connection> conn_;
    uint64_t seq_;
    std::stop_token dropped_;
    // The event loop keeps running while an exchange is open, even with no
    // operation pending on its connection.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<int> state_{kFresh};
};

class ServerImpl final : public Server {
public:
    ServerImpl(const Limits& limits, Handler& handler)
        : limits_(limits), handler_(handler), ioc_(static_cast<int>(std::max<size_t>(1, limits.threads))),
          strand_(asio::make_strand(ioc_)), acceptor_(strand_), signals_(strand_), retry_(strand_) {}

    Result<void> open(const ListenAddress& address) {
        auto where = [&] {
            std::string host = address.host.empty() ? "127.0.0.1" : address.host;
            if (host.find(':') != std::string::npos) host = "[" + host + "]";
            return "listen " + host + ":" + itoa(address.port);
        };
        auto addr = bindAddress(address.host);
        if (!addr) return failWrap(where(), addr.error());
        tcp::endpoint ep(*addr, address.port);
        boost::system::error_code ec;
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return failWrap(where(), Error(ec.message()));
        port_ = acceptor_.local_endpoint().port();
        return {};
    }

    Result<void> adopt(int fd) {
        auto notListening = [fd] {
            return fail("descriptor " + itoa(fd) + " is not a listening TCP socket");
        };
        int accepting = 0, type = 0;
        socklen_t len = sizeof accepting;
        sockaddr_storage addr{};
        socklen_t addrLen = sizeof addr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) {
            ::close(fd);
            return notListening();
        }
        len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 ||
            (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
            ::close(fd);
            return notListening();
        }
        boost::system::error_code ec;
        acceptor_.assign(addr.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
        if (ec) {
            ::close(fd);
            return notListening();
        }
        passed_ = true;
        port_ = acceptor_.local_endpoint().port();
        return {};
    }

    uint16_t port() const override { return port_; }

    ListenAddress address() const override {
        boost::system::error_code ec;
        auto ep = acceptor_.local_endpoint(ec);
        return ListenAddress{ec ? std::string() : ep.address().to_string(), port_};
    }

    void run() override {
        asio::post(strand_, [this] { accept(); });
        // What escapes a handler on another thread (running out of memory)
        // stops the loop and leaves run() on this one, as it would alone.
        std::exception_ptr escaped;
        std::mutex escapedMu;
        {
            std::vector<std::jthread> more;
            for (size_t i = 1; i < limits_.threads; ++i) {
                try {
                    more.emplace_back([&] {
                        try {
                            ioc_.run();
                        } catch (...) {
                            std::lock_guard lock(escapedMu);
                            if (!escaped) escaped = std::current_exception();
                            ioc_.stop();
                        }
                    });
                } catch (const std::system_error&) {
                    break;  // no thread to be had: the loop runs on those it has
                }
            }
            try {
                ioc_.run();
            } catch (...) {
                ioc_.stop();
                throw;  // the others are joined on the way out
            }
        }
        if (escaped) std::rethrow_exception(escaped);
    }

    void stop() override {
        asio::post(strand_, [this] { stopNow(); });
    }

    void stopOnSignals() override {
        signals_.add(SIGTERM);
        signals_.add(SIGINT);
        signals_.async_wait([this](beast::error_code ec, int) {
            if (!ec) stopNow();
        });
    }

    const Limits& limits() const { return limits_; }
    Handler& handler() { return handler_; }
    bool stopping() const { return stopping_.load(); }
    asio::io_context& ioc() { return ioc_; }

    void remember(Connection* c, const std::shared_ptr<Connection>& sp) {
        platform::MutexLock lock(mu_);
        conns_.insert_or_assign(c, sp);
    }
    void forget(Connection* c) {
        platform::MutexLock lock(mu_);
        conns_.erase(c);
    }

private:
    void accept() {
        acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
            onAccept(ec, std::move(socket));
        });
    }

    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (stopping_ || !acceptor_.is_open()) {
            // Accepted as the server stopped: the client is served all the same.
            if (!ec && socket.is_open()) admit(std::move(socket));
            return;
        }
        if (ec) {
            // Out of descriptors: wait a moment for some to close instead of spinning.
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](beast::error_code) {
                if (!stopping_) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    }

    void admit(tcp::socket socket) {
        boost::system::error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        std::string peer = remote.address().to_string() + ":" + itoa(remote.port());
        size_t live = 0;
        {
            platform::MutexLock lock(mu_);
            live = conns_.size();
        }
        if (live >= limits_.maxConnections) {
            static constexpr std::string_view kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            socket.close(ignored);
            Request head;
            head.peer = std::move(peer);
            head.received = std::chrono::steady_clock::now();
            handler_.refused(head, 503);
        } else {
            socket.set_option(tcp::no_delay(true), ignored);
            auto c = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
            remember(c.get(), c);
            asio::dispatch(c->executor(), [c] { c->begin(); });
        }
    }

    void stopNow() {
        if (stopping_.exchange(true)) return;
        boost::system::error_code ignored;
        // A socket of our own is closed, so that new connections are refused at
        // once; a passed one only stops being accepted: what waits on it is for
        // the next process.
        if (passed_) acceptor_.cancel(ignored);
        else acceptor_.close(ignored);
        signals_.cancel(ignored);
        retry_.cancel();
        std::vector<std::shared_ptr<Connection>> live;
        {
            platform::MutexLock lock(mu_);
            for (auto& [_, weak] : conns_) {
                if (auto c = weak.lock()) live.push_back(std::move(c));
            }
        }
        for (auto& c : live) asio::post(c->executor(), [c] { c->onStop(); });
    }

    Limits limits_;
    Handler& handler_;
    asio::io_context ioc_;
    // The acceptor, the signals and the retry timer run on this strand, apart from
    // every connection's.
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer retry_;
    uint16_t port_ = 0;
    bool passed_ = false;  // the socket was handed over (adopt)
    std::atomic<bool> stopping_{false};
    platform::Mutex mu_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_ GUARDED_BY(mu_);
};

Connection::Connection(ServerImpl& server, tcp::socket socket, std::string peer)
    : server_(server),
      strand_(socket.get_executor()),
      stream_(std::move(socket)),
      // Room for the largest head; a body passes through in pieces.
      buffer_(server.limits().maxHeaderBytes + 16384),
      peer_(std::move(peer)) {}

Connection::~Connection() {
    try {
        server_.forget(this);
    } catch (const std::system_error&) {
        // The table's lock failed: the entry stays, a weak pointer that expired.
    }
}

void Connection::onStop() {
    if (closed_) return;
    if (handling_) {
        closeAfter_ = true;
        return;
    }
    if (fresh_) {
        // Accepted and not yet served: its request may be on its way.
        grace_.emplace(strand_);
        grace_->expires_after(std::min<std::chrono::steady_clock::duration>(kFirstRequestGrace,
                                                                           server_.limits().idleTimeout));
        grace_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_ || self->handling_ || !self->fresh_) return;
            if (!self->parser_ || !self->parser_->got_some()) self->close();
        });
        return;
    }
    close();
}

void Connection::readHead() {
    if (closed_) return;
    if (server_.stopping() && !fresh_) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.limits().maxHeaderBytes));
    parser_->body_limit(server_.limits().maxBodyBytes);
    // The whole head must arrive within the time-out, however it trickles in.
    stream_.expires_after(server_.limits().idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
}

void Connection::onHead(beast::error_code ec) {
    if (closed_) return;
    head_ = Request{};
    head_.peer = peer_;
    head_.received = std::chrono::steady_clock::now();
    // What was read of the head, also for a refusal's report.
    const auto& msg = parser_->get();
    head_.method = std::string(msg.method_string());
    head_.target = std::string(msg.target());
    if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
        if (ec == http::error::body_limit) return refuse(413);
        if (malformed(ec))
            return refuse(400);
        return close();  // the client went away or sent nothing in time
    }
    for (const auto& f : msg) head_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    http10_ = msg.version() < 11;
    keepAlive_ = parser_->keep_alive();
    closeAfter_ = false;
    lingerOnClose_ = false;
    // A head that came in as the server stopped is served, and the connection
    // then closed (answerWhole, startStream).
    if (auto answer = server_.handler().screen(head_)) {
        closeAfter_ = !parser_->is_done();
        lingerOnClose_ = closeAfter_;
        handling_ = true;
        ++seq_;
        return answerWhole(seq_, std::move(*answer));
    }
    if (auto len = parser_->content_length(); len && *len > server_.limits().maxBodyBytes) return refuse(413);
    if (parser_->is_done()) return dispatch();
    if (auto expect = head_.header("Expect"); expect && equalFoldASCII(trimBlanks(*expect), "100-continue"))
        enqueue("HTTP/1.1 100 Continue\r\n\r\n");
    readBody();
}

void Connection::readBody() {
    // A body may come slowly, but never stall for the time-out.
    stream_.expires_after(server_.limits().idleTimeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
}

void Connection::onBody(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) return refuse(413);
    if (ec) {
        if (malformed(ec))
            return refuse(400);
        return close();
    }
    if (!parser_->is_done()) return readBody();
    dispatch();
}

void Connection::dispatch() {
    stream_.expires_never();
    head_.body = std::move(parser_->get().body());
    parser_.reset();
    handling_ = true;
    ++seq_;
    dropped_ = std::stop_source();
    auto exchange = std::make_shared<ExchangeImpl>(shared_from_this(), seq_, dropped_.get_token(),
                                               asio::make_work_guard(server_.ioc()));
    watchDrop();
    try {
        server_.handler().serve(std::move(head_), std::move(exchange));
    } catch (const std::bad_alloc&) {
        close();
    }
}

// While the handler works, the socket is watched: an end of stream or a reset
// means the client is gone. Bytes of a next request end the watch; they wait
// for the answer.
void Connection::watchDrop() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), seq = seq_](beast::error_code ec) {
                                    self->onReadable(seq, ec);
                                });
}

void Connection::onReadable(uint64_t seq, beast::error_code ec) {
    if (!current(seq) || ec == asio::error::operation_aborted) return;
    if (ec) return drop();
    char c;
    ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return drop();
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return watchDrop();
        return drop();
    }
}

void Connection::refuse(int status) {
    server_.handler().refused(head_, status);
    handling_ = true;
    ++seq_;
    closeAfter_ = true;
    lingerOnClose_ = true;
    Response r;
    r.status = status;
    answerWhole(seq_, std::move(r));
}

void Connection::answerWhole(uint64_t seq, Response r) {
    if (!current(seq)) return;
    if (server_.stopping() || !keepAlive_) closeAfter_ = true;
    std::string out = statusLine(r.status);
    for (const Header& h : r.headers) {
        if (equalFoldASCII(h.name, "Content-Length") || equalFoldASCII(h.name, "Connection") ||
            equalFoldASCII(h.name, "Transfer-Encoding"))
            continue;
        appendHeader(out, h);
    }
    const size_t length = r.body.size() + (r.shared ? r.shared->size() : 0) + r.tail.size();
    out += "Content-Length: " + itoa(static_cast<int64_t>(length)) + "\r\n";
    if (closeAfter_) out += "Connection: close\r\n";
    out += "\r\n";
    out += r.body;
    enqueue(std::move(out));
    if (r.shared) enqueueShared(std::move(r.shared));
    if (!r.tail.empty()) enqueue(std::move(r.tail));
    finishAnswer();
}

void Connection::startStream(uint64_t seq, int status, std::vector<Header> headers) {
    if (!current(seq)) return;
    if (server_.stopping() || !keepAlive_) closeAfter_ = true;
    // An HTTP/1.0 client reads a streamed body to the end of the connection.
    chunked_ = !http10_;
    if (!chunked_) closeAfter_ = true;
    std::string out = statusLine(status);
    for (const Header& h : headers) {
        if (equalFoldASCII(h.name, "Content-Length") || equalFoldASCII(h.name, "Connection") ||
            equalFoldASCII(h.name, "Transfer-Encoding"))
            continue;
        appendHeader(out, h);
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_) out += "Connection: close\r\n";
    out += "\r\n";
    enqueue(std::move(out));
}

void Connection::writePiece(uint64_t seq, std::string piece) {
    if (!current(seq) || piece.empty()) return;
    if (!chunked_) return enqueue(std::move(piece));
    char size[20];
    auto [end, _] = std::to_chars(size, size + sizeof size, piece.size(), 16);
    std::string out(size, end);
    out += "\r\n";
    out += piece;
    out += "\r\n";
    enqueue(std::move(out));
}

void Connection::endStream(uint64_t seq) {
    if (!current(seq)) return;
    if (chunked_) enqueue("0\r\n\r\n");
    finishAnswer();
}

void Connection::abandon(uint64_t seq) {
    if (current(seq)) close();
}

void Connection::enqueue(std::string data) {
    if (closed_) return;
    outbox_.push_back(Piece{std::move(data), nullptr});
    if (!writeInFlight_) writeNext();
}

void Connection::enqueueShared(std::shared_ptr<const std::string> data) {
    if (closed_) return;
    outbox_.push_back(Piece{{}, std::move(data)});
    if (!writeInFlight_) writeNext();
}

void Connection::writeNext() {
    if (closed_) return;
    if (outbox_.empty()) {
        writeInFlight_ = false;
        if (finishing_) afterAnswer();
        return;
    }
    writeInFlight_ = true;
    // Pieces that queued up while a write was in flight leave in one write:
    // text run together, shared bytes as they are.
    writing_.clear();
    while (!outbox_.empty()) {
        Piece& p = outbox_.front();
        if (!p.shared && !writing_.empty() && !writing_.back().shared) writing_.back().text += p.text;
        else writing_.push_back(std::move(p));
        outbox_.pop_front();
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writing_.size());
    for (const Piece& p : writing_) buffers.push_back(p.shared ? asio::buffer(*p.shared) : asio::buffer(p.text));
    // A client that does not take the answer for the time-out is dropped.
    stream_.expires_after(server_.limits().idleTimeout);
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (self->closed_) return;
        if (ec) return self->drop();
        self->writing_.clear();
        self->writeNext();
    });
}

void Connection::finishAnswer() {
    finishing_ = true;
    if (!writeInFlight_) afterAnswer();
}

void Connection::afterAnswer() {
    finishing_ = false;
    handling_ = false;
    fresh_ = false;
    stream_.expires_never();
    if (closeAfter_ || server_.stopping()) return closeGracefully(lingerOnClose_);
    // A large request leaves a large buffer behind: an idle connection keeps little.
    if (buffer_.capacity() > 16384) buffer_.shrink_to_fit();
    readHead();
}

void Connection::drop() {
    if (closed_) return;
    dropped_.request_stop();
    close();
}

// After the answer: no more bytes from us. When the request was not read to its
// end, what the client still sends is read and thrown away for a moment, at most
// a few pieces, so that it sees the answer instead of a reset.
void Connection::closeGracefully(bool linger) {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!linger) return close();
    discardUntilClosed(Deadline::after(std::chrono::seconds(1)).at(), 1 << 20);
}

void Connection::discardUntilClosed(std::chrono::steady_clock::time_point deadline, size_t left) {
    if (closed_) return;
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) return close();
    constexpr size_t kScratch = 16 << 10;
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
    stream_.expires_at(deadline);
    stream_.async_read_some(asio::buffer(scratch_.get(), std::min(kScratch, left)),
                            [self = shared_from_this(), deadline, left](beast::error_code ec, size_t n) {
                                if (ec) return self->close();
                                self->discardUntilClosed(deadline, left - std::min(left, n));
                            });
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    handling_ = false;
    outbox_.clear();
    if (grace_) grace_->cancel();
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
}

}  // namespace

Result<bool> isLoopbackHost(std::string_view host) {
    auto addr = bindAddress(host);
    if (!addr) return fail(addr.error());
    return addr->is_loopback();
}

Result<std::unique_ptr<Server>> Server::listen(const ListenAddress& address,
                                                       const Limits& limits, Handler& handler) {
    // Each connection is a descriptor: allow as many as the system lets this process have.
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
    auto server = std::make_unique<ServerImpl>(limits, handler);
    if (auto r = server->open(address); !r) return fail(r.error());
    return std::unique_ptr<Server>(std::move(server));
}

Result<std::unique_ptr<Server>> Server::adopt(int fd, const Limits& limits, Handler& handler) {
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
    auto server = std::make_unique<ServerImpl>(limits, handler);
    if (auto r = server->adopt(fd); !r) return fail(r.error());
    return std::unique_ptr<Server>(std::move(server));
}

}  // namespace platform::httpd
