/*
 * Finds, checks and stores the bearer token, and pays for calls by sending it with the request.
 * tokenOrigin decides where the token comes from, loadToken reads it from there, and
 * validateBearerOrigin decides whether the base URL may receive it. BearerPayment ties these
 * together in two steps: checkUsable validates the origin and keeps the token, then pay sends it
 * through callBearer. storeToken writes the file in the form and with the mode that loadToken
 * accepts.
 */
#include "client/bearer.h"

#include <fcntl.h>

#include "kavrel_version.h"
#include "os/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "state/private_files.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

// checkUsable has to succeed before pay, because it is what fills token_. The service,
// configuration and environment are held by reference and must outlive this object.
class BearerPayment final : public Payment {
public:
    BearerPayment(Service& service, const Config& cfg, const platform::Env& env)
        : service_(service), cfg_(cfg), env_(env) {}

    Result<void> checkUsable(const PreparedRequest&) override {
        if (auto origin = validateBearerOrigin(cfg_.BaseURL); !origin) return fail(origin.error());
        auto token = loadToken(cfg_, env_);
        if (!token) return fail(token.error());
        // Keeping the token means pay sends the very one that was checked, even if the file or the
        // environment changes in between.
        token_ = std::move(*token);
        return {};
    }
    int64_t topupSats() const override { return 0; }
    Result<PaidResponse> pay(const PreparedRequest& request, std::stop_token stop) override {
        return callBearer(service_, request, token_, std::move(stop));
    }
    Outcome classify(const platform::Error& err) const override {
        // A status error means that the service answered and refused. Anything else, such as a
        // time-out, leaves open whether the request arrived and was billed, so it counts as
        // uncertain.
        return err.find<HTTPStatusError>() ? Outcome::DefiniteFailure : Outcome::Uncertain;
    }

private:
    Service& service_;
    const Config& cfg_;
    const platform::Env& env_;
    std::string token_;
};

}  // namespace

// The environment variable wins, then the credential directory, then the configured file. White
// space alone counts as unset.
TokenOrigin tokenOrigin(const Config& cfg, const platform::Env& env) {
    if (!platform::trimSpace(env("KAVREL_TOKEN")).empty()) return {TokenSource::Environment, ""};
    if (std::string dir(platform::trimSpace(env("CREDENTIALS_DIRECTORY"))); !dir.empty()) {
        std::string path = platform::joinPath(dir, kTokenCredential);
        // Existence alone settles the choice: a credential file that turns out empty or unreadable
        // makes loadToken fail rather than fall back to cfg.TokenFile.
        if (platform::statPath(path)) return {TokenSource::Credential, std::move(path)};
    }
    return {TokenSource::File, cfg.TokenFile};
}

std::string describeTokenOrigin(const TokenOrigin& origin) {
    switch (origin.source) {
        case TokenSource::Environment: return "KAVREL_TOKEN";
        case TokenSource::Credential: return "credential " + origin.path;
        case TokenSource::File: break;
    }
    return "file " + origin.path;
}

// Returns the token trimmed, or the reason there is none. The permission test masks the mode with
// 077: 0640 leaves 040 and is refused, while 0600 leaves 0 and passes.
Result<std::string> loadToken(const Config& cfg, const platform::Env& env) {
    std::string fromEnv(platform::trimSpace(env("KAVREL_TOKEN")));
    if (!fromEnv.empty()) return fromEnv;
    // With the variable known to be empty, tokenOrigin can only name a credential or the token
    // file, so the path is one to open.
    const std::string path = tokenOrigin(cfg, env).path;

    // A symbolic link is followed (a token file may live on a mount of secrets
    // that links it into place), but whatever it names must be a regular file:
    // a FIFO or device is refused at once instead of waited on.
    auto fd = platform::openRegularFile(path, O_RDONLY, "token file", platform::Links::Follow);
    if (!fd) {
        // Only a file that does not exist gets the set-up hint; other failures keep their own
        // message, which says what is wrong with the file.
        if (platform::isNotExist(fd.error()))
            return fail(
                "no bearer token configured; pipe it to `kavrel config set-token` or set "
                "KAVREL_TOKEN");
        return fail(fd.error());
    }
    auto content = platform::readOpenFile(fd->get(), path);
    if (!content) return fail(content.error());
    // The content is read first; a file that group or others may access is then
    // refused whatever it holds. The mode is that of the file just read.
    if (auto info = platform::statOpenFile(fd->get(), path); info && (info->perm() & 077) != 0)
        return fail("token file " + path + " is too permissive; require mode 0600");
    std::string token(platform::trimSpace(*content));
    if (token.empty()) return fail("bearer token file is empty");
    return token;
}

// A token file that exists but is empty, too permissive or unreadable counts as not configured, as
// the reason is dropped here.
bool tokenConfigured(const Config& cfg, const platform::Env& env) {
    if (!platform::trimSpace(env("KAVREL_TOKEN")).empty()) return true;
    return loadToken(cfg, env).has_value();
}

Result<void> validateBearerOrigin(std::string_view baseURL) {
    auto url = platform::parseURL(baseURL);
    if (!url) return fail(url.error());
    // https is accepted for any host; with another scheme the host decides.
    if (url->scheme == "https") return {};
    std::string host = platform::toLower(url->host);
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host.ends_with(".onion") ||
        host.ends_with(".b32.i2p"))
        return {};
    return fail("refusing to send a bearer token over cleartext HTTP outside localhost, Tor, or I2P");
}

Result<void> storeToken(const std::string& path, std::string_view token) {
    if (auto dir = state::ensurePrivateDir(platform::dirName(path)); !dir) return dir;
    std::string content(platform::trimSpace(token));
    // The line break is for the file only; loadToken trims it off again. Mode 0600 below is what
    // its permission check asks for.
    content += '\n';
    return state::atomicWrite(path, content, 0600);
}

void appendTraceHeaders(Headers& headers, const platform::TraceContext& trace) {
    // tracestate only has meaning beside a traceparent, so it is dropped without one; baggage
    // stands on its own.
    if (!trace.traceparent.empty()) {
        headers.emplace_back("traceparent", trace.traceparent);
        if (!trace.tracestate.empty()) headers.emplace_back("tracestate", trace.tracestate);
    }
    if (!trace.baggage.empty()) headers.emplace_back("baggage", trace.baggage);
}

Result<PaidResponse> callBearer(Service& service, const PreparedRequest& request, std::string_view token,
                                std::stop_token stop) {
    // A paid call has always sent its headers in this order, Content-Type last.
    Headers headers{{"Authorization", "Bearer " + std::string(token)},
                    {"Accept", "application/json"},
                    {"User-Agent", std::string(kavrel::kUserAgent)}};
    // The header depends on whether there is a body at all, so an empty string still counts as
    // one.
    if (request.body) headers.emplace_back("Content-Type", "application/json");
    appendTraceHeaders(headers, request.trace);
    // Without a response the request may still have reached the service and been billed.
    int status = 0;
    auto body = service.exchange(request.method, request.path, request.body, std::move(headers),
                                 "request failed with uncertain billing outcome", std::move(stop), &status);
    if (!body) return fail(body.error());
    return PaidResponse{std::move(*body), 0, status};
}

std::unique_ptr<Payment> bearerPayment(Service& service, const Config& cfg, const platform::Env& env) {
    return std::make_unique<BearerPayment>(service, cfg, env);
}

}  // namespace client
