#include "client/bearer.h"

#include <array>

#include "client/api_client.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/url.h"
#include "state/private_files.h"

namespace client {

using platform::fail;
using platform::failWrap;
using platform::Result;

Result<std::string> loadToken(const state::Config& cfg, const platform::Env& env) {
    std::string fromEnv(platform::trimSpace(env("KAVREL_TOKEN")));
    if (!fromEnv.empty()) return fromEnv;

    auto content = platform::readFile(cfg.TokenFile);
    if (!content) {
        if (platform::isNotExist(content.error()))
            return fail(
                "no bearer token configured; pipe it to `kavrel config set-token` or set "
                "KAVREL_TOKEN");
        return fail(content.error());
    }
    // The content is read first; a file that group or others may access is then
    // refused whatever it holds.
    if (auto info = platform::statPath(cfg.TokenFile); info && (info->perm() & 077) != 0)
        return fail("token file " + cfg.TokenFile + " is too permissive; require mode 0600");
    std::string token(platform::trimSpace(*content));
    if (token.empty()) return fail("bearer token file is empty");
    return token;
}

bool tokenConfigured(const state::Config& cfg, const platform::Env& env) {
    if (!platform::trimSpace(env("KAVREL_TOKEN")).empty()) return true;
    return loadToken(cfg, env).has_value();
}

Result<void> validateBearerOrigin(std::string_view baseURL) {
    auto url = platform::parseURL(baseURL);
    if (!url) return fail(url.error());
    if (url->scheme == "https") return {};
    std::string host = platform::toLower(url->host);
    auto endsWith = [&](std::string_view suffix) {
        return host.size() >= suffix.size() &&
               std::string_view(host).substr(host.size() - suffix.size()) == suffix;
    };
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || endsWith(".onion") ||
        endsWith(".b32.i2p"))
        return {};
    return fail("refusing to send a bearer token over cleartext HTTP outside localhost, Tor, or I2P");
}

Result<void> storeToken(const std::string& path, std::string_view token) {
    if (auto dir = state::ensurePrivateDir(platform::dirName(path)); !dir) return dir;
    std::string content(platform::trimSpace(token));
    content += '\n';
    return state::atomicWrite(path, content, 0600);
}

Result<std::string> APIClient::bearerRequest(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
    if (auto origin = validateBearerOrigin(cfg_.BaseURL); !origin) return fail(origin.error());
    auto token = loadToken(cfg_, env_);
    if (!token) return fail(token.error());
    return request(method, path, body, "Bearer " + *token);
}

Result<PaidCallResult> APIClient::callBearer(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
    auto token = loadToken(cfg_, env_);
    if (!token) return fail(token.error());
    TransportRequest req;
    req.method = std::string(method);
    req.url = cfg_.BaseURL + std::string(path);
    req.headers = {{"Authorization", "Bearer " + *token},
                   {"Accept", "application/json"},
                   {"User-Agent", "kavrel-client/0.1.0"}};
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    req.carriesCredential = true;
    auto resp = transport_->send(req);
    if (!resp) {
        if (resp.error().find<BodyReadFailure>()) return fail(resp.error());
        // The request may have reached the service and been billed.
        return failWrap("request failed with uncertain billing outcome", resp.error());
    }
    if (resp->status < 200 || resp->status > 299) return fail(apiError(resp->status, resp->body));
    PaidCallResult result;
    result.Body = std::move(resp->body);
    result.Status = resp->status;
    result.Headers = std::move(resp->headers);
    return result;
}

}  // namespace client
