// identity.h
// Who a paid call is made for: the identity its journal record, its receipt,
// the log line and the per-identity daily budgets (KAVREL_CLIENT_BUDGETS) name.
//
//   - over HTTP with a tokens file: the name the token stands for in the file;
//   - over HTTP with OAuth: the access token's subject, its client beside it;
//   - the command line, the MCP server over standard input and output, and over
//     HTTP without client tokens (a loopback address only): the local user,
//     "cli:" and the login name of the effective user (localIdentity).
//
// A static token's name cannot hold ":", so no token names itself "cli:...".
#pragma once

#include <string>

#include "base/env.h"

namespace client {

struct Identity {
    std::string name;      // empty: none (no counter, no budget)
    std::string clientId;  // the OAuth client (client_id, else azp); empty otherwise
    friend bool operator==(const Identity&, const Identity&) = default;
};

// "cli:" and the login name of the effective user in the user database; where it
// has no entry there, $USER, then $LOGNAME (trimmed, read through `env`), then the
// effective user id in decimal. The user database comes first because it is what
// the system vouches for; the variables are any process's to set.
Identity localIdentity(const platform::Env& env);

// A text that tells identities apart, for matching a request's owner: two
// identities give the same key exactly when they are equal.
std::string identityKey(const Identity& identity);

}  // namespace client
