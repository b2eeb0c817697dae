// request_state.h
// The requestState of a stateless tool call that waits for a person's yes
// (2026-07-28, input_required): what the question was about, carried by the
// client to the retry that brings the answer, so that any instance sharing the
// state directory can go on with the call and nothing is kept in between.
//
// A state is "<hex of a compact JSON payload>.<hex of its HMAC-SHA256 tag>". The
// payload names the method, the tool (its safe name), the SHA-256 of the
// arguments (compact, keys sorted), the price, the client the call is booked
// under, the identity it is made for and the expiry (Unix seconds); the tag, under the ledger's signing key
// (APIClient::signingKey: a file of the state directory, or a row of the
// database ledger), covers all of it, so every instance that shares the ledger
// honours a state any of them made.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace mcp {

// What a state vouches for.
struct ApprovalClaim {
    std::string tool;             // the safe name
    std::string argumentsDigest;  // argumentsDigest() of the call's arguments
    int64_t priceSats = 0;
    std::string client;           // the name the call is booked under; may be empty
    std::string identity = {};    // client::identityKey of the call's identity
};

// The hex SHA-256 of the arguments in the channel's compact form ("null" when
// absent).
std::string argumentsDigest(const std::optional<json::Object>& arguments);

// A state for `claim` that expires at `expires`. Errors: os/crypto.h's.
platform::Result<std::string> mintRequestState(std::string_view key, const ApprovalClaim& claim,
                                               std::chrono::system_clock::time_point expires);

// Whether `state` is one this key made for exactly `claim` and not yet expired
// at `now`. Errors (the call is refused):
//   "the approval state is not genuine" (malformed, altered or forged)
//   "the approval state was made for another call" (method, tool or arguments)
//   "the approval state was made for another price"
//   "the approval state was made for another client" (or identity)
//   "the approval state has expired"
//   os/crypto.h's.
platform::Result<void> checkRequestState(std::string_view key, std::string_view state, const ApprovalClaim& claim,
                                         std::chrono::system_clock::time_point now);

}  // namespace mcp
