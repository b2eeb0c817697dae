/*
 * Starts a sandbox server as a child process, drives it over HTTP and builds the environment for
 * programs run against it. The constructor turns the options into flags, then reads the child's
 * first output line, the URL that send() puts before each path. The control helpers go through
 * sendJSON(), which builds on send() and turns transport errors, statuses other than 200 and
 * malformed JSON into recorded failures and a null result. Check ok() before using them.
 */
#include "sandbox.h"

#include <cctype>
#include <chrono>

#include <gtest/gtest.h>

#include "fakes.h"

namespace testing_support {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

platform::Env sandboxEnv(const SandboxOptions& options) {
    // A self-signed certificate verifies only if the client is told to trust it, so HTTPS needs
    // this entry and plain HTTP does not.
    if (options.tlsCert.empty()) return platform::fakeEnv({});
    return platform::fakeEnv({{"SSL_CERT_FILE", options.tlsCert}});
}

}  // namespace

TlsFiles::TlsFiles() {
    RunResult r = runChild({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                     "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key(), "-out", cert()},
                            .in = Stream::Null,
                            .timeout = std::chrono::seconds(60)});
    ok_ = r.status == 0;
    if (!ok_) ADD_FAILURE() << "openssl could not make a test certificate (exit " << r.status << "): " << r.err;
}

Sandbox::Sandbox(const SandboxOptions& options)
    : http_(std::chrono::seconds(120), sandboxEnv(options)) {
    // Port 0 lets the system pick a free port, so sandboxes running side by side do not collide.
    std::vector<std::string> argv = {KAVREL_SANDBOX_BINARY, "--port", "0"};
    if (!options.tlsCert.empty()) argv.insert(argv.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    if (!options.catalogFile.empty()) argv.insert(argv.end(), {"--catalog", options.catalogFile});
    if (!options.openapiFile.empty()) argv.insert(argv.end(), {"--openapi", options.openapiFile});
    child_ = std::make_unique<Child>(ChildOptions{.argv = argv, .in = Stream::Null, .err = Stream::Inherit});
    if (!child_->started()) {
        ADD_FAILURE() << child_->error();
        return;
    }
    // The first line is the base URL, printed once the sandbox is listening.
    std::optional<std::string> line = child_->readLine(kStartTimeout);
    // Searching at position 0 only makes this a prefix test, which https passes too. Returning
    // here leaves url_ empty, and so ok() false.
    if (!line || line->rfind("http", 0) != 0) {
        ADD_FAILURE() << "kavrel-sandbox did not print its URL; got: " << line.value_or(child_->out());
        return;
    }
    url_ = *line;
}

Sandbox::~Sandbox() = default;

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
        // Status 0 means send() has already recorded the failure, so it is not reported twice.
        if (res.status != 0) ADD_FAILURE() << "sandbox " << path << " answered " << res.status << ": " << res.body;
        return nullptr;
    }
    // With exceptions off, malformed text yields a discarded value instead of throwing.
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
    // A null reply or a missing member gives -1, which no real count can equal.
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
void Sandbox::setCaching(const nlohmann::json& caching) { sendJSON("POST", "/_sandbox/caching", caching.dump()); }

std::optional<std::string> recordedHeader(const nlohmann::json& request, const std::string& name) {
    std::string key = name;
    // The lookup is by lowercase name, so "X-Test" finds "x-test". The unsigned char cast matters
    // because tolower is undefined for negative values.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Indexing a const object with a missing key is undefined, so contains() must come first; it
    // is also false for a null request.
    if (!request.contains("headers") || !request["headers"].contains(key)) return std::nullopt;
    const nlohmann::json& values = request["headers"][key];
    if (!values.is_array() || values.empty() || !values[0].is_string()) return std::nullopt;
    return values[0].get<std::string>();
}

Environment sandboxEnv(const Sandbox& sandbox, const TempDir& home, const std::string& token,
                       const Environment& own, const Environment& extra) {
    Environment e{{"HOME", home.path()},
                  {"PATH", "/usr/bin:/bin"},
                  {"KAVREL_BASE_URL", sandbox.url()},
                  {"KAVREL_TOKEN", token},
                  {"KAVREL_STATE_DIR", home.file("state")}};
    // Assignment replaces, so with PATH in both maps the value from `extra` wins.
    for (const auto& [k, v] : own) e[k] = v;
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
}

}  // namespace testing_support
