#include "mcp/http_access.h"

namespace mcp {

platform::Result<std::shared_ptr<const HttpAccess>> loadHttpAccess(const platform::Env& env,
                                                                  const HttpAccess* previous) {
    auto clients = HttpClients::load(env);
    if (!clients) return platform::fail(clients.error());
    std::optional<SessionIDs> ids;
    if (previous != nullptr) {
        ids = previous->ids.withKey(clients->sharedKey());
    } else {
        auto made = SessionIDs::make(clients->sharedKey());
        if (!made) return platform::fail(made.error());
        ids = std::move(*made);
    }
    return std::make_shared<const HttpAccess>(
        HttpAccess{std::move(*clients), OriginPolicy("", env("KAVREL_MCP_HTTP_ORIGINS")), std::move(*ids)});
}

}  // namespace mcp
