// fake_service.h
// An in-process stand-in for the Kavrel service behind client::Transport: fixed
// answers by "METHOD path?query", every request recorded. Shared by the MCP unit
// tests and the MCP fuzzer; needs no test framework.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api_client.h"
#include "client/transport.h"
#include "base/env.h"
#include "support/fakes.h"

namespace mcptest {

inline constexpr const char* kBaseURL = "http://127.0.0.1:9";

struct Reply {
    Reply() = default;
    Reply(int status, std::string body, client::Headers headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}

    int status = 200;
    std::string body;
    client::Headers headers;  // response headers
};

struct FakeService {
    std::map<std::string, Reply> routes;  // "GET /v1/catalog" -> reply
    std::vector<client::TransportRequest> requests;
    std::optional<std::string> failure;  // every exchange fails with this text

    // The requests seen, as "METHOD path?query".
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.method + " " + pathOf(r.url));
        return out;
    }
    static std::string pathOf(const std::string& url) {
        size_t scheme = url.find("://");
        size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        return slash == std::string::npos ? "/" : url.substr(slash);
    }
};

class FakeTransport final : public client::Transport {
public:
    explicit FakeTransport(std::shared_ptr<FakeService> svc) : svc_(std::move(svc)) {}

    platform::Result<client::TransportResponse> send(const client::TransportRequest& req) override {
        svc_->requests.push_back(req);
        if (svc_->failure) return platform::fail(*svc_->failure);
        auto it = svc_->routes.find(req.method + " " + FakeService::pathOf(req.url));
        if (it == svc_->routes.end()) return client::TransportResponse{404, "no such route"};
        return client::TransportResponse{it->second.status, it->second.body, it->second.headers};
    }

private:
    std::shared_ptr<FakeService> svc_;
};

// A configuration for the fake service: bearer mode over loopback HTTP, state
// in `dir`, budgets wide enough for the tests.
inline client::Config testConfig(const std::string& dir) {
    client::Config cfg;
    cfg.BaseURL = kBaseURL;
    cfg.AuthMode = client::Auth::Bearer;
    cfg.TokenFile = dir + "/token";
    cfg.StateDir = dir + "/state";
    cfg.DailyBudgetSats = 1000;
    cfg.MaxCallSats = 100;
    cfg.Qel402AutoPay = false;
    cfg.Qel402MaxTopupSats = 0;
    cfg.Qel402DailyTopupBudgetSats = 0;
    cfg.Qel402ClientPath = "kavrel-test-no-such-helper";
    cfg.HTTPTimeout = std::chrono::seconds(30);
    return cfg;
}

inline std::unique_ptr<client::APIClient> fakeClient(const client::Config& cfg,
                                                     std::shared_ptr<FakeService> svc,
                                                     std::map<std::string, std::string, std::less<>> env = {
                                                         {"KAVREL_TOKEN", "test-token"}}) {
    return std::make_unique<client::APIClient>(cfg, platform::fakeEnv(std::move(env)),
                                               std::make_unique<FakeTransport>(std::move(svc)));
}

}  // namespace mcptest
