#include "platform/env.h"

#include <cstdlib>

namespace platform {

Env processEnv() {
    return [](std::string_view name) -> std::string {
        const char* v = std::getenv(std::string(name).c_str());
        return v ? std::string(v) : std::string();
    };
}

Env fakeEnv(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::string {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

}  // namespace platform
