// http_auth.h
// Who may use the MCP server over HTTP: the clients and their bearer tokens
// from KAVREL_MCP_HTTP_TOKENS_FILE, and the browser origins it answers
// (KAVREL_MCP_HTTP_ORIGINS besides its own), and the OAuth resource server
// (KAVREL_MCP_OAUTH_ISSUER, KAVREL_MCP_PUBLIC_URL, KAVREL_MCP_OAUTH_SCOPES).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/sha256.h"
#include "mcp/access_tokens.h"

namespace mcp {

// The clients listed in the tokens file: one per line, a name and either the
// token itself or "sha256:" and the 64 hex digits of its SHA-256. Blank lines
// and lines starting with "#" are skipped. A name is 1 to 64 of A-Z a-z 0-9 . _
// @ -; a token is at least 16 visible ASCII characters. A client may have
// several tokens (to rotate them); one token may not stand for two clients.
class HttpClients {
public:
    // No clients when KAVREL_MCP_HTTP_TOKENS_FILE is unset or blank. Errors, each
    // one line naming the variable: the file cannot be read; it is not a regular
    // file owned by this user (or root) with no permission for group or others;
    // a line that does not parse; no client at all.
    static platform::Result<HttpClients> load(const platform::Env& env);
    // The content of a tokens file (`where` names it in errors).
    static platform::Result<HttpClients> parse(std::string_view text, std::string_view where);

    bool empty() const { return entries_.empty(); }
    // How many clients (names) are listed.
    size_t clientCount() const;

    // A key made from the file's bytes (HMAC-SHA256 under them), the same in
    // every instance given the same file, that signs what all of them must
    // accept (session ids); empty when parsed from text or without a file.
    // load() fails with the errors of os/crypto.h when it cannot be made.
    const std::string& sharedKey() const { return sharedKey_; }

    // The client whose token the Authorization header carries ("Bearer TOKEN",
    // the scheme in any case). The token's hash is compared with every listed
    // one, each comparison in constant time, whichever matches.
    std::optional<std::string> authenticate(std::optional<std::string_view> authorization) const;
    // Why authenticate() refused this header, in one word for the log:
    // "missing_token" (no header), "not_bearer" (another scheme) or
    // "unknown_token".
    static std::string_view refusal(std::optional<std::string_view> authorization);

private:
    struct entry {
        std::string name;
        platform::Sha256Digest digest;
    };
    std::vector<entry> entries_;
    std::string sharedKey_;
};

// Everything the HTTP server authenticates with, loaded from the environment
// in one step and never changed after, so that it can be replaced whole: the
// clients of the tokens file and, with KAVREL_MCP_OAUTH_ISSUER, the access
// tokens of that issuer for the resource KAVREL_MCP_PUBLIC_URL.
class HttpAuth {
public:
    // Errors, each one line naming the variable: the tokens file's
    // (HttpClients::load); "KAVREL_MCP_OAUTH_ISSUER must be an https URL (http
    // only on loopback)" (also for a query or fragment), the same for
    // KAVREL_MCP_PUBLIC_URL; one of the two set without the other; a scope
    // that OAuth does not allow. The issuer's documents are fetched from then
    // on by a thread of the access tokens' own (access_tokens.h).
    // `note` is told of the key set's fetches (AccessTokens::Note).
    static platform::Result<std::shared_ptr<const HttpAuth>> load(const platform::Env& env,
                                                                  AccessTokens::Note note = {});
    // The same authorization with the clients of the tokens file read again
    // (a reload): the access tokens, their settings and the key set fetched
    // so far are shared with this one. Errors: HttpClients::load's.
    platform::Result<std::shared_ptr<const HttpAuth>> withClientsReloaded(const platform::Env& env) const;
    // Whether a request must authenticate at all.
    bool required() const { return !clients_.empty() || tokens_ != nullptr; }
    bool oauth() const { return tokens_ != nullptr; }
    const HttpClients& clients() const { return clients_; }
    // Null without OAuth.
    const AccessTokens* accessTokens() const { return tokens_.get(); }

    enum class Outcome {
        Allowed,
        NoCredentials,      // 401 without an error
        InvalidToken,       // 401 error="invalid_token"
        InsufficientScope,  // 403 error="insufficient_scope"
        Unavailable,        // 503: the issuer's key set cannot be had
        Pending,            // ask again once whenKeysFetched runs
    };
    struct Judged {
        Outcome outcome = Outcome::NoCredentials;
        Identity who;  // for Allowed: empty when nothing is required
        // A refusal's reason in one word, for the log: missing_token,
        // not_bearer, unknown_token, expired_token, invalid_token,
        // insufficient_scope, keys_unavailable.
        std::string reason = {};
    };
    // Judges the Authorization header: a JWT of the issuer by the access token
    // rules (access_tokens.h), any other bearer token as a static one.
    // `final`: after whenKeysFetched, never Pending.
    Judged authenticate(std::optional<std::string_view> authorization, bool final = false) const;
    // As AccessTokens::whenFetched; runs `then` at once without OAuth.
    bool whenKeysFetched(std::function<void()> then) const;

    // The WWW-Authenticate value for a refusal: with OAuth `Bearer
    // resource_metadata="...", scope="..."` and the error when there is one;
    // without, `Bearer realm="kavrel"` and the error.
    std::string challenge(Outcome outcome) const;

    // The Protected Resource Metadata (RFC 9728) for a GET of `path` (without
    // query): /.well-known/oauth-protected-resource, alone or followed by the
    // path of KAVREL_MCP_PUBLIC_URL or by /mcp. Nothing for another path or
    // without OAuth.
    std::optional<std::string> metadataFor(std::string_view path) const;

private:
    // `tokens` null: no OAuth.
    static std::shared_ptr<const HttpAuth> make(HttpClients clients, std::shared_ptr<AccessTokens> tokens);

    HttpClients clients_;
    // Shared by the authorizations a reload makes from this one.
    std::shared_ptr<AccessTokens> tokens_;
    std::string metadataURL_;  // the public URL of the metadata document
    std::string publicPath_;   // of KAVREL_MCP_PUBLIC_URL, without a trailing "/"
    std::string metadata_;     // its JSON text
    std::string scopes_;       // space-separated
};

// The origins a browser page may call from: the listen address's own
// ("http://HOST:PORT") and those in KAVREL_MCP_HTTP_ORIGINS (comma-separated).
// Compared without regard to ASCII case and a trailing "/".
class OriginPolicy {
public:
    OriginPolicy(std::string_view ownOrigin, std::string_view configured);
    // An absent Origin (programs send none) is allowed.
    bool allows(std::optional<std::string_view> origin) const;

private:
    std::vector<std::string> allowed_;
};

}  // namespace mcp
