// name_filter.h
// A list of name patterns that includes and excludes names, as operators write
// them in one setting: "dns_*, word_count, !*_admin".
//
// Patterns are separated by commas; white space around a pattern is ignored. In a
// pattern `*` matches any run of characters (also none) and `?` exactly one
// character (one UTF-8 sequence); every other character matches itself, case
// sensitively. A pattern that starts with `!` excludes. A name is allowed when it
// matches at least one including pattern (or there is none) and no excluding one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

using platform::Result;

class NameFilter {
public:
    // Every name allowed.
    NameFilter() = default;

    // Parses a pattern list. Blank text allows every name. Errors: "empty pattern
    // between commas", "lone \"!\" without a pattern", "control character in
    // pattern %q".
    static Result<NameFilter> parse(std::string_view text);

    bool allows(std::string_view name) const;
    // For a thing known by several names: allowed when one of them matches an
    // including pattern (or there is none) and none matches an excluding one.
    bool allowsAny(std::initializer_list<std::string_view> names) const;
    // True when the filter allows every name without looking at it.
    bool allowsAll() const { return include_.empty() && exclude_.empty(); }

private:
    std::vector<std::string> include_;
    std::vector<std::string> exclude_;
};

// Whether `name` matches the glob `pattern` (`*` and `?` as above). Time is at most
// proportional to the product of the two lengths, whatever the pattern.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace client
