// qel402.h
// The payment helper bridge: in qel402 mode an external helper program makes,
// pays for and possibly tops up each tool request, and prints one JSON envelope.
#pragma once

#include <memory>

#include "client/config.h"
#include "client/payment.h"
#include "base/env.h"
#include "base/error.h"

namespace client {

// Runs the helper (Qel402ClientPath) once for `request`:
//   HELPER --state STATEDIR/qel402-client.json --raw (--topup MAX | --no-auto-pay)
//          get URL | post URL --body-file STATEDIR/.request-body-N.json
// where URL is originURL(BaseURL, path) (url.h): a path it refuses gives "Qel-402
// request not sent: %w" before the helper runs.
// with RUST_LOG=warn added to the environment, standard input from /dev/null, and a
// deadline of HTTPTimeout + 60 s. A POST body goes through a private file (mode 0600)
// that is gone when the call returns, whatever the outcome; body files that killed
// calls left behind are removed before it is made. Returns the envelope's
// body (null when absent) and its paid_sats. Errors, in order: the state directory's
// ("state directory %s is too permissive; ..."), "Qel-402 auto-pay is enabled but its
// top-up limit is zero", "Qel-402 client does not support method %s", the body
// file's platform error, "Qel-402 client timed out; payment outcome may be uncertain",
// "Qel-402 request failed: %s" (the last 2000 bytes of its trimmed standard error, or
// how the run failed), "Qel-402 client returned an invalid envelope: %w", "Qel-402
// client returned an unsuccessful response" (another protocol or a status outside
// 200-299). Once `stop` is requested the helper's process group is killed and
// reaped at once: "Qel-402 client was stopped; payment outcome may be uncertain".
platform::Result<PaidResponse> callQel402(const Config& cfg, const PreparedRequest& request, bool autoPay,
                                          std::stop_token stop = {});

// Payment through the helper. Usable when Qel402ClientPath names an executable
// ("Qel-402 helper %q is unavailable: %w"); reserves Qel402MaxTopupSats with
// auto-pay, else nothing; with auto-pay on every failure may have topped up, so it
// is uncertain, with auto-pay off every failure is definite.
std::unique_ptr<Payment> helperPayment(const Config& cfg, const platform::Env& env, bool autoPay);

}  // namespace client
