// trace_context.h
// The context of a distributed trace as the W3C Trace Context (traceparent,
// tracestate) and W3C Baggage recommendations write it, checked before it is
// passed on to the next hop. A value is passed on only in the form those
// recommendations define, so nothing malformed, and nothing that could break a
// header line (no control character, no byte outside printable ASCII), ever goes
// further: a malformed value is dropped, never repaired.
//
// Each check first removes the spaces and tabs around the whole value (HTTP's
// optional white space, which a header value never keeps either).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A traceparent of a later version may carry fields after the four of version
// 00; one longer than this is refused as a header no hop needs.
inline constexpr size_t kMaxTraceparentBytes = 512;
// tracestate: at most this many list-members; a longer value than this many
// bytes is shortened by whole entries.
inline constexpr size_t kMaxTracestateMembers = 32;
inline constexpr size_t kMaxTracestateBytes = 512;
// Entries longer than this go first when a tracestate is shortened.
inline constexpr size_t kLongTracestateEntryBytes = 128;
// baggage: the grammar allows at most kMaxBaggageListMembers list-members; past
// kMaxBaggageMembers members or kMaxBaggageBytes bytes, members are dropped
// whole, from the right, until both limits hold.
inline constexpr size_t kMaxBaggageListMembers = 180;
inline constexpr size_t kMaxBaggageMembers = 64;
inline constexpr size_t kMaxBaggageBytes = 8192;

// The traceparent to pass on, or nothing when it is malformed:
//   version "-" trace-id "-" parent-id "-" trace-flags
// all in lowercase hex: version two digits, not "ff"; trace-id 32 digits and
// parent-id 16, neither all zeros; trace-flags two digits. Version 00 is exactly
// that, 55 characters. A later version is read by the same first 55 characters,
// which must end the value or be followed by "-" and more fields of visible ASCII
// (at most kMaxTraceparentBytes in all); it is passed on as given, its unknown
// fields unread.
std::optional<std::string> checkTraceparent(std::string_view value);

// The tracestate to pass on, or nothing when it is malformed or holds no entry.
// A list of list-members separated by commas, each with optional white space
// around it and possibly empty; at most kMaxTracestateMembers entries key=value,
// no key twice. A key is a lowercase letter or a digit followed by up to 255 of
// lowercase letters, digits, "_", "-", "*", "/" and "@"; a value is 1 to 256
// printable ASCII characters other than "," and "=", not ending in a space.
// Passed on as given, unless longer than kMaxTracestateBytes: then entries are
// removed whole, first the right-most one longer than kLongTracestateEntryBytes,
// then the right-most one, until it fits, and the rest joined by ",".
std::optional<std::string> checkTracestate(std::string_view value);

// The baggage to pass on, or nothing when it is malformed. A list of 1 to
// kMaxBaggageListMembers list-members separated by commas:
//   key OWS "=" OWS value *( OWS ";" OWS property )
//   property: key OWS "=" OWS value, or key OWS
// a key being an HTTP token and a value any number of printable ASCII
// characters other than space, '"', ",", ";" and "\". Passed on as given, unless
// past kMaxBaggageMembers members or kMaxBaggageBytes bytes: then members are
// dropped whole from the right until both limits hold, and the rest joined by ",".
std::optional<std::string> checkBaggage(std::string_view value);

// A request's trace context, checked: each field empty when absent or dropped.
struct TraceContext {
    std::string traceparent;
    std::string tracestate;  // only beside a traceparent
    std::string baggage;

    bool empty() const { return traceparent.empty() && baggage.empty(); }
};

// The three values a caller received (each absent when not given), checked as
// above; a tracestate counts only beside a valid traceparent.
TraceContext checkTraceContext(std::optional<std::string_view> traceparent,
                               std::optional<std::string_view> tracestate,
                               std::optional<std::string_view> baggage);

}  // namespace platform
