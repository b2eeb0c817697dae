// oauth_issuer.h
// The documents of an OAuth authorization server that a resource server
// needs: its metadata (RFC 8414, else OpenID Connect discovery) for the
// location of its key set, and the key set (a JWK Set) itself. Nothing here
// sends a credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace client {

// Nothing when `url` is an absolute https URL, or http on a loopback host
// (localhost, 127.0.0.0/8, ::1), without a fragment. Errors name `what`:
// "<what> must be an https URL (http only on loopback)".
platform::Result<void> checkIssuerURL(std::string_view url, std::string_view what);

struct KeySetDocument {
    std::string body;              // the JWK Set's text, not yet read
    std::chrono::seconds maxAge{0};  // from Cache-Control max-age; 0 when it gives none
};

// Fetches the issuer's documents over HTTP(S) with `timeout` per exchange and
// the proxy and CA settings of `env`. Not thread-safe: one fetch at a time.
class IssuerDocuments {
public:
    IssuerDocuments(std::string issuer, std::chrono::seconds timeout, platform::Env env);

    // The key set, after finding its location the first time: the metadata at
    // /.well-known/oauth-authorization-server (inserted before the issuer's
    // path), else /.well-known/openid-configuration after it; the one whose
    // `issuer` is exactly the configured one and whose `jwks_uri` passes
    // checkIssuerURL is kept. Errors: "the metadata of issuer URL ..." for no
    // usable metadata document; "the key set at URL ...: <why>" (not HTTP 200,
    // too large, unreachable).
    // Once `stop` is requested the exchange under way ends and fails.
    platform::Result<KeySetDocument> fetchKeySet(std::stop_token stop = {});

    // Key set fetches that were answered, successful or not.
    uint64_t fetches() const { return fetches_; }

private:
    platform::Result<std::string> get(const std::string& url, std::chrono::seconds* maxAge, std::stop_token stop);

    std::string issuer_;
    std::chrono::seconds timeout_;
    platform::Env env_;
    std::string jwksURI_;  // empty until discovered
    uint64_t fetches_ = 0;
};

}  // namespace client
