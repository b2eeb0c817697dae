#include "client/oauth_issuer.h"

#include "base/text.h"
#include "base/url.h"
#include "json/json.h"
#include "net/http.h"

namespace client {

namespace {

constexpr size_t kMaxDocumentBytes = 1 << 20;

bool loopbackHost(const std::string& host) {
    const std::string h = platform::canonicalHost(host);
    return h == "localhost" || h.starts_with("127.") || h == "::1";
}

// Cache-Control's max-age, 0 when absent or unreadable.
std::chrono::seconds maxAgeOf(const platform::HttpHeaderMap& headers) {
    auto it = headers.find("Cache-Control");
    if (it == headers.end()) return std::chrono::seconds(0);
    for (const std::string& value : it->second) {
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string item = platform::lowerASCII(platform::trimBlanks(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (!item.starts_with("max-age=")) continue;
            int64_t n = 0;
            std::string_view digits = std::string_view(item).substr(8);
            if (digits.empty() || digits.size() > 9) return std::chrono::seconds(0);
            for (char c : digits) {
                if (c < '0' || c > '9') return std::chrono::seconds(0);
                n = n * 10 + (c - '0');
            }
            return std::chrono::seconds(n);
        }
    }
    return std::chrono::seconds(0);
}

}  // namespace

platform::Result<void> checkIssuerURL(std::string_view url, std::string_view what) {
    auto parsed = platform::parseURL(url);
    const bool ok = parsed && !parsed->host.empty() && parsed->fragment.empty() &&
                    url.find('#') == std::string_view::npos &&
                    (parsed->scheme == "https" || (parsed->scheme == "http" && loopbackHost(parsed->host)));
    if (!ok) return platform::fail(std::string(what) + " must be an https URL (http only on loopback)");
    return {};
}

IssuerDocuments::IssuerDocuments(std::string issuer, std::chrono::seconds timeout, platform::Env env)
    : issuer_(std::move(issuer)), timeout_(timeout), env_(std::move(env)) {}

platform::Result<std::string> IssuerDocuments::get(const std::string& url, std::chrono::seconds* maxAge,
                                                   std::stop_token stop) {
    platform::HttpClient http(timeout_, env_);
    platform::HttpRequest req{"GET", url, {{"Accept", "application/json"}}, std::nullopt, false};
    auto resp = http.send(req, stop);
    if (!resp) return platform::fail(resp.error());
    if (resp->status != 200) return platform::fail("HTTP " + platform::itoa(int64_t(resp->status)));
    if (resp->bodyBytesReceived > kMaxDocumentBytes) return platform::fail("larger than 1 MiB");
    if (maxAge != nullptr) *maxAge = maxAgeOf(resp->headers);
    return std::move(resp->body);
}

platform::Result<KeySetDocument> IssuerDocuments::fetchKeySet(std::stop_token stop) {
    if (jwksURI_.empty()) {
        auto issuer = platform::parseURL(issuer_);
        if (!issuer) return platform::fail(issuer.error());
        std::string path = issuer->path;
        while (path.ends_with('/')) path.pop_back();
        // The issuer has no query or fragment (checked when configured): its
        // authority ends at the first "/" after the scheme.
        const size_t authority = issuer_.find("://") + 3;
        const std::string origin = issuer_.substr(0, issuer_.find('/', authority));
        const std::string places[] = {origin + "/.well-known/oauth-authorization-server" + path,
                                      origin + path + "/.well-known/openid-configuration"};
        std::string why;
        for (const std::string& place : places) {
            auto text = get(place, nullptr, stop);
            if (!text) {
                why += "; " + place + ": " + text.error().message();
                continue;
            }
            auto doc = json::Document::parse(*text);
            const json::Node* iss = doc ? doc->root().asObject().find("issuer") : nullptr;
            const json::Node* jwks = doc ? doc->root().asObject().find("jwks_uri") : nullptr;
            if (iss == nullptr || iss->asString() != issuer_) {
                why += "; " + place + ": its issuer is not " + issuer_;
                continue;
            }
            if (jwks == nullptr || !jwks->isString() || !checkIssuerURL(jwks->asString(), "jwks_uri")) {
                why += "; " + place + ": jwks_uri must be an https URL (http only on loopback)";
                continue;
            }
            jwksURI_ = std::string(jwks->asString());
            break;
        }
        if (jwksURI_.empty()) return platform::fail("the metadata of issuer " + issuer_ + why);
    }
    KeySetDocument out;
    auto text = get(jwksURI_, &out.maxAge, stop);
    ++fetches_;
    if (!text) return platform::failWrap("the key set at " + jwksURI_, text.error());
    out.body = std::move(*text);
    return out;
}

}  // namespace client
