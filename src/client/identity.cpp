#include "client/identity.h"

#include "base/text.h"
#include "os/process.h"

namespace client {

Identity localIdentity(const platform::Env& env) {
    std::string login = platform::effectiveUserName();
    for (const char* name : {"USER", "LOGNAME"}) {
        if (!login.empty()) break;
        login = std::string(platform::trimSpace(env(name)));
    }
    if (login.empty()) login = platform::effectiveUserID();
    return Identity{"cli:" + login, ""};
}

std::string identityKey(const Identity& identity) {
    return std::to_string(identity.name.size()) + ":" + identity.name + identity.clientId;
}

}  // namespace client
