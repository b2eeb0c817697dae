// kavrel-sandbox: a local Kavrel-compatible service for tests and demos.
//
//   kavrel-sandbox [--port N] [--tls-cert FILE --tls-key FILE]
//                  [--catalog FILE] [--openapi FILE]
//                  [--cache-control VALUE] [--no-etag] [--last-modified]
//
// --cache-control sends VALUE (max-age=60, no-cache, ...) as the Cache-Control
// of the catalog and the OpenAPI document (by default none is sent); --no-etag
// leaves their ETag out; --last-modified adds a Last-Modified.
//
// Listens on 127.0.0.1 only (port 0, the default, picks a free port) and prints
// its base URL ("http://127.0.0.1:PORT", or https with a certificate) as the first
// line on standard output once it accepts connections. The service and its test
// controls are described in service.h.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "catalog.h"
#include "service.h"

namespace {

constexpr size_t kWorkerThreads = 64;  // each keep-alive connection holds one

// Counts accepted connections: httplib queues exactly one task per accepted socket.
class CountingQueue final : public httplib::TaskQueue {
public:
    CountingQueue(sandbox::Service& service, size_t threads) : service_(service), pool_(threads) {}
    void enqueue(std::function<void()> fn) override {
        service_.connectionAccepted();
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    sandbox::Service& service_;
    httplib::ThreadPool pool_;
};

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "kavrel-sandbox: %s\nusage: kavrel-sandbox [--port N] [--tls-cert FILE --tls-key FILE] "
                 "[--catalog FILE] [--openapi FILE] [--cache-control VALUE] [--no-etag] [--last-modified]\n",
                 why.c_str());
    return 2;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string cert, key, catalogFile, openapiFile;
    sandbox::Caching caching;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--port" && next(v)) {
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || p < 0 || p > 65535) return usage("bad --port " + v);
            port = static_cast<int>(p);
        } else if (a == "--tls-cert" && next(cert)) {
        } else if (a == "--tls-key" && next(key)) {
        } else if (a == "--catalog" && next(catalogFile)) {
        } else if (a == "--openapi" && next(openapiFile)) {
        } else if (a == "--cache-control" && next(caching.cacheControl)) {
        } else if (a == "--no-etag") {
            caching.etag = false;
        } else if (a == "--last-modified") {
            caching.lastModified = true;
        } else {
            return usage("unknown or incomplete argument " + a);
        }
    }
    if (cert.empty() != key.empty()) return usage("--tls-cert and --tls-key go together");

    std::string catalog = sandbox::builtinCatalog();
    std::string openapi = sandbox::builtinOpenAPI();
    if (!catalogFile.empty()) {
        auto text = readFile(catalogFile);
        if (!text) return usage("cannot read " + catalogFile);
        catalog = *text;
    }
    if (!openapiFile.empty()) {
        auto text = readFile(openapiFile);
        if (!text) return usage("cannot read " + openapiFile);
        openapi = *text;
    }

    // A client that goes away mid-response must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (cert.empty()) server = std::make_unique<httplib::Server>();
    else server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) {
        std::fprintf(stderr, "kavrel-sandbox: cannot set up TLS with %s and %s\n", cert.c_str(), key.c_str());
        return 1;
    }

    sandbox::Service service(std::move(catalog), std::move(openapi), std::move(caching));
    service.install(*server);
    server->new_task_queue = [&service] { return new CountingQueue(service, kWorkerThreads); };
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(1 << 30);  // one client may reuse its connection for ever
    server->set_keep_alive_timeout(30);
    server->set_read_timeout(30);
    server->set_write_timeout(60);
    server->set_payload_max_length(64 << 20);

    const std::string host = "127.0.0.1";
    if (port == 0) {
        port = server->bind_to_any_port(host);
        if (port <= 0) {
            std::fprintf(stderr, "kavrel-sandbox: cannot listen on %s\n", host.c_str());
            return 1;
        }
    } else if (!server->bind_to_port(host, port)) {
        std::fprintf(stderr, "kavrel-sandbox: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    // The socket is listening, so connections queue even before the loop runs.
    std::printf("%s://%s:%d\n", cert.empty() ? "http" : "https", host.c_str(), port);
    std::fflush(stdout);
    return server->listen_after_bind() ? 0 : 1;
}
