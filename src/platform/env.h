// env.h
// The environment as a lookup, so tests can build any configuration without
// touching the process environment.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace platform {

// Returns the variable's value; unset and empty are the same ("").
using Env = std::function<std::string(std::string_view name)>;

// Reads the process environment.
Env processEnv();
// A fixed environment for tests.
Env fakeEnv(std::map<std::string, std::string, std::less<>> vars);

}  // namespace platform
