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

// Carried by the errors of callQel402 that end a call before the helper was
// started (the state directory, the top-up limit, the method, the body file, a
// helper that could not be executed): nothing can have been paid.
struct HelperNotStarted {};

// Runs the helper (Qel402ClientPath) once for `request`:
//   HELPER --state STATEDIR/qel402-client.json --raw (--topup MAX | --no-auto-pay)
//          get URL | post URL --body-file STATEDIR/.request-body-N.json
// where URL is originURL(BaseURL, path) (url.h): a path it refuses gives "Qel-402
// request not sent: %w" before the helper runs.
// with RUST_LOG=warn added to the environment, and the request's trace context,
// when it carries one, as TRACEPARENT, TRACESTATE and BAGGAGE in place of any
// this process inherited (one the request lacks is left out), standard input
// from /dev/null, and a deadline of HTTPTimeout + 60 s. A POST body goes through a private file (mode 0600)
// that is gone when the call returns, whatever the outcome; body files that killed
// calls left behind are removed before it is made. The call ends when the helper
// itself exits: what it wrote by then is its output, even while a process it
// started still holds that output open. Each of its output streams is read up to
// 16 MiB. Returns the envelope's body (null when absent) and its paid_sats.
// Errors, in order, those before the start carrying HelperNotStarted: the state
// directory's ("state directory %s is too permissive; ..."), "Qel-402 auto-pay is
// enabled but its top-up limit is zero", "Qel-402 client does not support method
// %s", the body file's platform error, "Qel-402 request failed: %s" for a helper
// that could not be executed (how the start failed); then, once it ran, "Qel-402
// client timed out; payment outcome may be uncertain", "Qel-402 client wrote more
// than 16 MiB to standard output (or error) and was killed; payment outcome may be
// uncertain", "Qel-402 request failed: %s" (the last 2000 bytes of its trimmed
// standard error, or how the run failed), "Qel-402 client returned an invalid
// envelope: %w", "Qel-402 client returned an unsuccessful response" (another
// protocol or a status outside 200-299). Once `stop` is requested the helper's
// process group is killed and reaped at once: "Qel-402 client was stopped; payment
// outcome may be uncertain".
platform::Result<PaidResponse> callQel402(const Config& cfg, const PreparedRequest& request, bool autoPay,
                                          std::stop_token stop = {});

// Payment through the helper. Usable when Qel402ClientPath names an executable
// ("Qel-402 helper %q is unavailable: %w"), auto-pay has a top-up limit above
// zero and the method is GET or POST (the errors of callQel402), all checked
// before anything is reserved; reserves Qel402MaxTopupSats with auto-pay, else
// nothing. A failure before the helper started is definite; once it ran, every
// failure with auto-pay on may have topped up, so it is uncertain, and with
// auto-pay off every failure is definite.
std::unique_ptr<Payment> helperPayment(const Config& cfg, const platform::Env& env, bool autoPay);

}  // namespace client
