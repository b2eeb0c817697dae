// bearer.h
// Bearer credentials: where the token comes from, where it may be sent, how it is
// stored, and paying a tool request with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/config.h"
#include "client/payment.h"
#include "client/service.h"
#include "base/env.h"
#include "base/error.h"

namespace client {

// The name of the paying token among a service's credentials: systemd hands it
// over as $CREDENTIALS_DIRECTORY/kavrel-token (LoadCredential=kavrel-token:...).
inline constexpr std::string_view kTokenCredential = "kavrel-token";

// Where the token comes from, first found first: KAVREL_TOKEN when it holds
// something; the credential kavrel-token when CREDENTIALS_DIRECTORY is set and
// holds that file; the token file.
enum class TokenSource { Environment, Credential, File };
struct TokenOrigin {
    TokenSource source = TokenSource::File;
    std::string path;  // of the credential or the token file; empty for the environment
};
TokenOrigin tokenOrigin(const Config& cfg, const platform::Env& env);
// "KAVREL_TOKEN", "credential PATH" or "file PATH", for `config show`.
std::string describeTokenOrigin(const TokenOrigin& origin);

// The token from where tokenOrigin() says, read whole and trimmed. Errors: "no
// bearer token configured; pipe it to `kavrel config set-token` or set
// KAVREL_TOKEN" (no file), "token file %s is too permissive; require mode 0600"
// (group or other bits; for the credential too), "bearer token file is empty",
// or the platform's read error.
platform::Result<std::string> loadToken(const Config& cfg, const platform::Env& env);
// Whether a token is available; never fails.
bool tokenConfigured(const Config& cfg, const platform::Env& env);
// Refuses cleartext HTTP outside localhost, 127.0.0.1, ::1, .onion and .b32.i2p:
// "refusing to send a bearer token over cleartext HTTP outside localhost, Tor, or I2P".
platform::Result<void> validateBearerOrigin(std::string_view baseURL);
// Writes the trimmed token and a line feed atomically with mode 0600, creating the
// file's directory as a private directory.
platform::Result<void> storeToken(const std::string& path, std::string_view token);

// The headers of a request's trace context, after those given: traceparent and
// tracestate (only beside it), baggage; each only when set.
void appendTraceHeaders(Headers& headers, const platform::TraceContext& trace);

// One paid tool request carrying the token, and the request's trace context
// (appendTraceHeaders) after the other headers. No response at all gives "request
// failed with uncertain billing outcome: %w"; a service refusal is an
// HTTPStatusError; a failed body read comes back unchanged.
platform::Result<PaidResponse> callBearer(Service& service, const PreparedRequest& request,
                                          std::string_view token, std::stop_token stop = {});

// Payment by bearer token. Usable when the base URL may receive the token and a
// token is configured (the token is loaded then, once per call); reserves no
// top-up; a service refusal (HTTPStatusError) is a definite failure, anything else
// may have been billed.
std::unique_ptr<Payment> bearerPayment(Service& service, const Config& cfg, const platform::Env& env);

}  // namespace client
