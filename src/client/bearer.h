// bearer.h
// Bearer credentials: where the token comes from, where it may be sent, how it is stored.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "state/config.h"

namespace client {

// KAVREL_TOKEN (trimmed) or the private token file.
platform::Result<std::string> loadToken(const state::Config& cfg, const platform::Env& env);
// Whether a token is available; never fails.
bool tokenConfigured(const state::Config& cfg, const platform::Env& env);
// Refuses cleartext HTTP outside localhost, 127.0.0.1, ::1, .onion and .b32.i2p.
platform::Result<void> validateBearerOrigin(std::string_view baseURL);
// Writes the trimmed token and a line feed atomically with mode 0600 in a private directory.
platform::Result<void> storeToken(const std::string& path, std::string_view token);

}  // namespace client
