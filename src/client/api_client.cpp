#include "client/api_client.h"

#include <chrono>
#include <utility>

#include "client/bearer.h"
#include "os/fs.h"
#include "base/text.h"
#include "state/ledger.h"
#include "state/private_files.h"
#include "state/locked_ledger.h"
#include "state/open_ledger.h"

namespace client {

using platform::fail;

void Usage::writeJSON(json::Writer& w) const {
    state::UsageState{DateUTC, APISats, Calls, TopupSats}.writeJSON(w);
}

namespace {

// The given transport shared, or libcurl transports made as needed.
Service serviceFor(const Config& cfg, const platform::Env& env, std::unique_ptr<Transport> transport) {
    if (transport) return Service(cfg.BaseURL, std::move(transport));
    return Service(cfg.BaseURL, [env, timeout = cfg.HTTPTimeout] { return newHTTPTransport(env, timeout); });
}

}  // namespace

APIClient::APIClient(Config cfg, platform::Env env, std::unique_ptr<Transport> transport)
    : cfg_(std::move(cfg)),
      env_(std::move(env)),
      service_(serviceFor(cfg_, env_, std::move(transport))) {}

APIClient::APIClient(Config cfg, platform::Env env, TransportFactory make)
    : cfg_(std::move(cfg)), env_(std::move(env)), service_(cfg_.BaseURL, std::move(make)) {}

APIClient::~APIClient() = default;

Result<state::Ledger*> APIClient::ledger() {
    std::lock_guard lock(ledgerMu_);
    if (!ledger_) {
        auto opened = state::openLedger(state::Settings{
            .stateDir = cfg_.StateDir,
            .budgets = {.apiSats = cfg_.DailyBudgetSats, .topupSats = cfg_.Qel402DailyTopupBudgetSats},
            .ledgerURL = cfg_.LedgerURL,
            .timeout = cfg_.HTTPTimeout,
        });
        if (!opened) return fail(opened.error());
        ledger_ = state::lockedLedger(std::move(*opened));
    }
    return ledger_.get();
}

Result<std::string> APIClient::publicRequest(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
    return service_.request(method, path, body, "");
}

Result<Catalog> APIClient::catalog() { return service_.catalog(); }

Result<std::string> APIClient::bearerRequest(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
    if (auto origin = validateBearerOrigin(cfg_.BaseURL); !origin) return fail(origin.error());
    auto token = loadToken(cfg_, env_);
    if (!token) return fail(token.error());
    return service_.request(method, path, body, "Bearer " + *token);
}

Result<std::string> APIClient::balance() { return bearerRequest("GET", "/v1/balance", std::nullopt); }

Result<json::Object> APIClient::createSession(int64_t amountSats, TokenHandling token) {
    // A paid session whose token cannot be stored is money lost: make sure the
    // token's directory is usable before buying.
    if (token == TokenHandling::Store) {
        if (auto dir = state::ensurePrivateDir(platform::dirName(cfg_.TokenFile)); !dir)
            return fail(dir.error());
    }

    auto body = publicRequest("POST", "/v1/sessions", "{\"amount_sats\":" + std::to_string(amountSats) + "}");
    if (!body) return fail(body.error());
    auto doc = json::parse(*body);
    if (!doc) return platform::failWrap("session response was not JSON", doc.error());
    if (!doc->isNull() && !doc->isObject())
        return fail("session response was not JSON: cannot decode a JSON value that is not an object into a map");
    json::Object session;
    if (doc->isObject()) session = std::move(doc->asObject());

    const json::Value* value = session.find("token");
    // A token of only white space would be stored as an empty line.
    if (value == nullptr || !value->isString() || platform::trimSpace(value->asString()).empty())
        return fail("session response did not contain a token");

    if (token == TokenHandling::Store) {
        if (auto stored = storeToken(cfg_.TokenFile, value->asString()); !stored) return fail(stored.error());
        session.erase("token");
        session.set("token_saved", json::Value(true));
        session.set("token_file", json::Value(cfg_.TokenFile));
    }
    return session;
}

Result<Usage> APIClient::usage() {
    auto ledger = this->ledger();
    if (!ledger) return fail(ledger.error());
    auto today = (*ledger)->readToday();
    if (!today) return fail(today.error());
    return Usage{today->DateUTC, today->APISats, today->Calls, today->TopupSats};
}

CallOptions APIClient::configuredCallOptions() const {
    return CallOptions{
        .auth = std::string(authName(cfg_.AuthMode)), .autoPay = cfg_.Qel402AutoPay, .dryRun = false};
}

Result<std::string> APIClient::callTool(const CallRequest& req, std::stop_token stop,
                                        const StageObserver& onStage) {
    return client::callTool(PaidCallContext{cfg_, env_, service_, [this] { return ledger(); }}, req,
                            std::move(stop), onStage);
}

}  // namespace client
