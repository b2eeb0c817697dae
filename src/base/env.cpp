#include "base/env.h"

#include <cstdlib>

namespace platform {

Env processEnv() {
    return [](std::string_view name) -> std::string {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment
        const char* v = std::getenv(std::string(name).c_str());
        return v ? std::string(v) : std::string();
    };
}

}  // namespace platform
