// config.h
// Loading the effective configuration from the environment.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "state/config.h"

namespace client {

using state::Config;

inline constexpr std::string_view kDefaultBaseURL = "https://api.kavrel.com";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kUserAgent = "kavrel-client/0.1.0";
// The largest whole number of seconds whose count in nanoseconds fits int64.
inline constexpr int64_t kMaxTimeoutSeconds = 9223372036;

// Reads every setting once, applies defaults and validates in a fixed order; the
// first invalid setting is the error.
platform::Result<Config> loadConfig(const platform::Env& env);

// A non-negative decimal integer with optional sign, or `def` when blank.
// Fails with "<NAME> must be a non-negative integer".
platform::Result<int64_t> envInt(const platform::Env& env, std::string_view name, int64_t def);
// "1", "true", "yes", "on" (any case, trimmed) are true; other text false; blank is `def`.
bool envBool(const platform::Env& env, std::string_view name, bool def);

}  // namespace client
