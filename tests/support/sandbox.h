// sandbox.h
// Runs build/kavrel-sandbox for a test: a real child process on 127.0.0.1 that is
// killed and reaped when the Sandbox object goes away, plus helpers for its test
// controls (see sandbox/service.h for the control API). Each helper talks to the
// sandbox over its own HttpClient, so control traffic never shares a connection
// with the client under test; a failing helper records a test failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"
#include "net/http.h"

namespace testing_support {

// A self-signed certificate for 127.0.0.1 and localhost with its key, made by the
// openssl command line in a temporary directory that is removed on destruction.
// Trust it with SSL_CERT_FILE.
class TlsFiles {
public:
    TlsFiles();
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;
    bool ok() const { return ok_; }
    std::string cert() const { return dir_ / "cert.pem"; }
    std::string key() const { return dir_ / "key.pem"; }

private:
    TempDir dir_;
    bool ok_ = false;
};

struct SandboxOptions {
    std::string tlsCert;      // with tlsKey: serve HTTPS
    std::string tlsKey;
    std::string catalogFile;  // else the built-in catalog
    std::string openapiFile;  // else the built-in document
};

class Sandbox {
public:
    explicit Sandbox(const SandboxOptions& options = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ok() const { return !url_.empty(); }
    // "http://127.0.0.1:PORT" (or https).
    const std::string& url() const { return url_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // The control API.
    void route(const nlohmann::json& route);  // one route or an array
    void reset();
    nlohmann::json requests();                // recorded requests, oldest first
    int64_t accepted();                       // TCP connections since start/reset
    int64_t served();                         // connections that carried recorded requests
    void seedSession(const std::string& token, int64_t balance);
    nlohmann::json sessions();                // token -> balance
    void setCatalog(const std::string& text);
    void setOpenAPI(const std::string& text);
    // How both documents are served for HTTP caching: {"cache_control","etag","last_modified"}.
    void setCaching(const nlohmann::json& caching);

    // One request through the control client; a transport error fails the test
    // and gives status 0.
    platform::HttpResponse send(const std::string& method, const std::string& path,
                                std::optional<std::string> body = std::nullopt,
                                std::vector<platform::HttpHeader> headers = {});

private:
    nlohmann::json sendJSON(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt);

    std::unique_ptr<Child> child_;
    std::string url_;
    platform::HttpClient http_;
};

// A fixture with one sandbox for the whole test suite, reset before every test:
// starting a process per test would only add time.
class SharedSandbox : public testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = std::make_unique<Sandbox>(); }
    static void TearDownTestSuite() { sandbox_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(sandbox_->ok());
        sandbox_->reset();
    }
    static Sandbox& sb() { return *sandbox_; }

private:
    inline static std::unique_ptr<Sandbox> sandbox_;
};

// The environment of a kavrel run against `sandbox` and nothing else: HOME
// `home`, a plain PATH, the session `token`, its state under home/state. `own`
// (a fixture's variables) and then `extra` (a test's) add variables or replace
// these.
Environment sandboxEnv(const Sandbox& sandbox, const TempDir& home, const std::string& token,
                       const Environment& own = {}, const Environment& extra = {});

// The first values of a recorded request's header, or nothing when it was not sent.
std::optional<std::string> recordedHeader(const nlohmann::json& request, const std::string& name);

}  // namespace testing_support
