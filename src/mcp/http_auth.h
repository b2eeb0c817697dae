// http_auth.h
// Who may use the MCP server over HTTP: the clients and their bearer tokens
// from KAVREL_MCP_HTTP_TOKENS_FILE, and the browser origins it answers
// (KAVREL_MCP_HTTP_ORIGINS besides its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/sha256.h"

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
