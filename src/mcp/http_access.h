// http_access.h
// Everything the HTTP transport authenticates a request with, loaded together
// from the environment and never changed afterwards: the clients of the tokens
// file and the OAuth authorization (HttpAuth), the browser origins allowed
// besides the server's own, and the keys of the session ids. A reload (SIGHUP) loads a whole new one and puts it in the
// place of the old in one step; a request keeps the one it started with, so it
// never sees half of each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "mcp/http_auth.h"
#include "mcp/session_ids.h"

namespace mcp {

struct HttpAccess {
    std::shared_ptr<const HttpAuth> auth;
    OriginPolicy origins;  // KAVREL_MCP_HTTP_ORIGINS; the server's own origin is not in it
    SessionIDs ids;
};

// Loads everything the HTTP transport authenticates with from `env`: the tokens
// file and the OAuth settings (HttpAuth::load, told `note`) and
// KAVREL_MCP_HTTP_ORIGINS. New session ids are made under the key of this
// tokens file; when `previous` is given (a reload), the tokens file is read
// again beside the OAuth authorization already in force
// (HttpAuth::withClientsReloaded), and the ids made under its keys are still
// read back, so that the sessions of clients still listed go on. Errors: those
// of HttpAuth::load and SessionIDs::make.
platform::Result<std::shared_ptr<const HttpAccess>> loadHttpAccess(const platform::Env& env,
                                                                  const HttpAccess* previous = nullptr,
                                                                  AccessTokens::Note note = {});

// The HttpAccess in force, swapped whole; safe from any thread.
class HttpAccessCell {
public:
    explicit HttpAccessCell(std::shared_ptr<const HttpAccess> first) : current_(std::move(first)) {}
    std::shared_ptr<const HttpAccess> current() const {
        platform::MutexLock lock(mu_);
        return current_;
    }
    void replace(std::shared_ptr<const HttpAccess> next) {
        platform::MutexLock lock(mu_);
        current_.swap(next);  // the old one is let go once the lock is released
    }

private:
    mutable platform::Mutex mu_;
    std::shared_ptr<const HttpAccess> current_ GUARDED_BY(mu_);
};

}  // namespace mcp
