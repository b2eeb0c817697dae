#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fakes.h"

extern char** environ;

namespace testing_support {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

// Runs a program to its end with standard input from /dev/null; returns its exit
// status, or -1 when it could not be started.
int runQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

platform::Env sandboxEnv(const SandboxOptions& options) {
    if (options.tlsCert.empty()) return platform::fakeEnv({});
    return platform::fakeEnv({{"SSL_CERT_FILE", options.tlsCert}});
}

}  // namespace

TlsFiles::TlsFiles() {
    int rc = runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key(), "-out", cert()});
    ok_ = rc == 0;
    if (!ok_) ADD_FAILURE() << "openssl could not make a test certificate (exit " << rc << ")";
}

Sandbox::Sandbox(const SandboxOptions& options)
    : http_(std::chrono::seconds(120), sandboxEnv(options)) {
    std::vector<std::string> argv = {KAVREL_SANDBOX_BINARY, "--port", "0"};
    if (!options.tlsCert.empty()) argv.insert(argv.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    if (!options.catalogFile.empty()) argv.insert(argv.end(), {"--catalog", options.catalogFile});
    if (!options.openapiFile.empty()) argv.insert(argv.end(), {"--openapi", options.openapiFile});
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    stdoutFd_ = fds[0];
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << KAVREL_SANDBOX_BINARY << ": " << std::strerror(rc);
        return;
    }

    // The first line is the base URL, printed once the sandbox is listening.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{stdoutFd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[256];
        ssize_t got = read(stdoutFd_, buf, sizeof buf);
        if (got <= 0) break;
        line.append(buf, static_cast<size_t>(got));
    }
    size_t nl = line.find('\n');
    if (nl == std::string::npos || line.rfind("http", 0) != 0) {
        ADD_FAILURE() << "kavrel-sandbox did not print its URL; got: " << line;
        return;
    }
    url_ = line.substr(0, nl);
}

Sandbox::~Sandbox() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

platform::HttpResponse Sandbox::send(const std::string& method, const std::string& path,
                                     std::optional<std::string> body, std::vector<platform::HttpHeader> headers) {
    platform::HttpRequest req{method, url_ + path, std::move(headers), std::move(body), false};
    auto res = http_.send(req);
    if (!res) {
        ADD_FAILURE() << "sandbox " << method << " " << path << ": " << res.error().message();
        return {};
    }
    return std::move(*res);
}

nlohmann::json Sandbox::sendJSON(const std::string& method, const std::string& path, std::optional<std::string> body) {
    platform::HttpResponse res = send(method, path, std::move(body));
    if (res.status != 200) {
        if (res.status != 0) ADD_FAILURE() << "sandbox " << path << " answered " << res.status << ": " << res.body;
        return nullptr;
    }
    nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "sandbox " << path << " answered no JSON: " << res.body;
        return nullptr;
    }
    return j;
}

void Sandbox::route(const nlohmann::json& route) { sendJSON("POST", "/_sandbox/route", route.dump()); }
void Sandbox::reset() { sendJSON("POST", "/_sandbox/reset", std::string()); }
nlohmann::json Sandbox::requests() { return sendJSON("GET", "/_sandbox/requests"); }

int64_t Sandbox::accepted() {
    nlohmann::json j = sendJSON("GET", "/_sandbox/connections");
    return j.is_object() ? j.value("accepted", int64_t{-1}) : -1;
}

int64_t Sandbox::served() {
    nlohmann::json j = sendJSON("GET", "/_sandbox/connections");
    return j.is_object() ? j.value("served", int64_t{-1}) : -1;
}

void Sandbox::seedSession(const std::string& token, int64_t balance) {
    sendJSON("POST", "/_sandbox/sessions", nlohmann::json{{"token", token}, {"balance", balance}}.dump());
}

nlohmann::json Sandbox::sessions() { return sendJSON("GET", "/_sandbox/sessions"); }
void Sandbox::setCatalog(const std::string& text) { sendJSON("POST", "/_sandbox/catalog", text); }
void Sandbox::setOpenAPI(const std::string& text) { sendJSON("POST", "/_sandbox/openapi", text); }

std::optional<std::string> recordedHeader(const nlohmann::json& request, const std::string& name) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!request.contains("headers") || !request["headers"].contains(key)) return std::nullopt;
    const nlohmann::json& values = request["headers"][key];
    if (!values.is_array() || values.empty() || !values[0].is_string()) return std::nullopt;
    return values[0].get<std::string>();
}

}  // namespace testing_support
