// env.h
// The environment as a lookup, so a caller can be handed any configuration without
// touching the process environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Returns the variable's value; unset and empty are the same ("").
using Env = std::function<std::string(std::string_view name)>;

// Reads the process environment.
Env processEnv();

}  // namespace platform
