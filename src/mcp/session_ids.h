// session_ids.h
// The Mcp-Session-Id values of the HTTP transport, which only a server holding
// the key can make: "<32 hex digits of random>.<version without dashes>.<e|n>.
// <32 hex digits of tag>". The random part keeps one session's questions from
// being answered by another of the same client; the version and the flag (the
// host can fill in a form) are what initialize agreed, so that any instance
// holding the key serves the session as it initialized; the tag is HMAC-SHA256,
// cut to 128 bits, of the rest and of the client's name under the key. An id is
// read back only for the client it was made for, so a made-up or altered one, or
// one of another client, is not a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/methods.h"

namespace mcp {

class SessionIDs {
public:
    // Ids under `key`; a random key made now when `key` is empty (ids then hold
    // for this process only). Errors: those of os/crypto.h.
    static platform::Result<SessionIDs> make(std::string_view key);
    // Ids made from now on under `key`, while those made under this one's keys
    // (the last few) are still read back: for a tokens file loaded anew. The
    // same ids when `key` is empty (no tokens file: the key made at start stays)
    // or is this one's.
    SessionIDs withKey(std::string_view key) const;

    // A new id for a session of `client` ("" without authentication) that
    // initialized with `terms`. Errors: those of os/crypto.h.
    platform::Result<std::string> issue(const InitializeTerms& terms, std::string_view client) const;
    // What the id records, when this key made it for `client`; nothing for any
    // other text.
    std::optional<InitializeTerms> read(std::string_view id, std::string_view client) const;

private:
    explicit SessionIDs(std::string key) : key_(std::move(key)) {}
    std::optional<InitializeTerms> readUnder(std::string_view key, std::string_view id, std::string_view client) const;
    std::string key_;
    std::vector<std::string> older_;  // newest first

};

}  // namespace mcp
