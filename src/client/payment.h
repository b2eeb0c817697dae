// payment.h
// The two ways of paying one tool request, the bearer token (bearer.h) and the
// payment helper (qel402.h), behind one small interface chosen once per call from
// the auth mode.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/trace_context.h"

namespace client {

// A tool request as it goes out.
struct PreparedRequest {
    std::string method;  // upper case
    std::string path;    // the endpoint's path; for a GET with "?" and the query appended
    std::optional<std::string> body;
    // The trace the request belongs to (checked, checkTraceContext): sent as the
    // traceparent, tracestate and baggage headers, or handed to the payment
    // helper as TRACEPARENT, TRACESTATE and BAGGAGE.
    platform::TraceContext trace = {};
};

struct PaidResponse {
    std::string body;
    int64_t paidTopupSats = 0;  // what the payment helper spent on top-ups; 0 for bearer calls
    int status = 0;             // the service's HTTP status (2xx)
};

// How a failed payment leaves the booking: released, or counted because the
// request may have been billed.
enum class Outcome { DefiniteFailure, Uncertain };

class Payment {
public:
    virtual ~Payment() = default;
    // Before anything is reserved: whether this way of paying can work at all,
    // and for this request.
    virtual platform::Result<void> checkUsable(const PreparedRequest& request) = 0;
    // The top-up sats to reserve beside the call's cost.
    virtual int64_t topupSats() const = 0;
    // `stop` ends the payment early: the transfer is aborted, the helper killed.
    virtual platform::Result<PaidResponse> pay(const PreparedRequest& request, std::stop_token stop) = 0;
    virtual Outcome classify(const platform::Error& err) const = 0;
};

}  // namespace client
