#include "base/env.h"

#include <cstdlib>

namespace platform {

Env processEnv() {
    return [](std::string_view name) -> std::string {
        const char* v = std::getenv(std::string(name).c_str());
        return v ? std::string(v) : std::string();
    };
}

}  // namespace platform
