// raw_text.h
// JSON text checked, compacted and re-indented without re-encoding: keys keep
// their order and repeats, strings and numbers keep their bytes. One streaming
// pass each, iterative, so nesting is bounded by kMaxDepth and never by the
// machine stack.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "json/common.h"

namespace json {

// Syntax only, as the raw-text functions see it: exactly one value, nesting at
// most kMaxDepth. Unlike parse() it does not convert numbers, so a number
// outside the double range (1e400) is valid here though parse() refuses it.
bool valid(std::string_view text);
// Re-indents one valid JSON value with two spaces per level, ": " after keys,
// {} and [] for empty containers. Fails when the text is not valid JSON.
Result<std::string> reindent(std::string_view text);
// The re-indented form of `text`, as reindent() gives it, handed to `sink` in
// pieces of about kReindentChunkBytes as it is produced, so that the whole
// output is never held (deep nesting makes it far larger than the text). The
// text is checked as it goes: when it is not valid JSON the error comes back
// after some output may have been given, so a caller that must write nothing
// then checks valid() first. `tail` is appended to the last piece. A sink
// error stops the writing and comes back unchanged.
inline constexpr size_t kReindentChunkBytes = size_t{1} << 20;
Result<void> reindentTo(std::string_view text, std::string_view tail,
                        const std::function<Result<void>(std::string_view)>& sink);
// Removes white space between tokens; with escapeHTML, <, > and & inside strings
// become \u003c, \u003e, \u0026, and U+2028/U+2029 become \u2028/\u2029.
Result<std::string> compact(std::string_view text, bool escapeHTML);

namespace detail {

// For the writer: appends the compact form of `text` (HTML-escaped when asked)
// or its indented form as it reads `depth` levels deep to `out`. On failure
// `out` is left as it was and `err` tells why.
bool appendCompact(std::string& out, std::string_view text, bool escapeHTML, std::string& err);
bool appendIndented(std::string& out, std::string_view text, size_t depth, std::string& err);

}  // namespace detail

}  // namespace json
