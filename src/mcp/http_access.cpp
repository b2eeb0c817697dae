/*
 * Builds one bundle of clients, allowed origins and session id keys from the environment; an error
 * returns before the bundle exists, so a failed reload leaves the previous one untouched.
 */
#include "mcp/http_access.h"

namespace mcp {

platform::Result<std::shared_ptr<const HttpAccess>> loadHttpAccess(const platform::Env& env,
                                                                  const HttpAccess* previous, AccessTokens::Note note) {
    // A reload ignores note, since the access token checker already in force is carried over.
    auto auth = previous != nullptr ? previous->auth->withClientsReloaded(env) : HttpAuth::load(env, std::move(note));
    if (!auth) return platform::fail(auth.error());
    const std::string& key = (*auth)->clients().sharedKey();
    std::optional<SessionIDs> ids;
    if (previous != nullptr) {
        ids = previous->ids.withKey(key);
    } else {
        auto made = SessionIDs::make(key);
        if (!made) return platform::fail(made.error());
        ids = std::move(*made);
    }
    return std::make_shared<const HttpAccess>(
        HttpAccess{std::move(*auth), OriginPolicy("", env("KAVREL_MCP_HTTP_ORIGINS")), std::move(*ids)});
}

}  // namespace mcp
