// name_filter.h
// A list of name patterns that includes and excludes tools, as operators write
// them in one setting: "dns_*, word_count, !*_admin".
//
// Patterns are separated by commas; white space around a pattern is ignored. In a
// pattern `*` matches any run of characters (also none) and `?` exactly one
// character (one UTF-8 sequence); every other character matches itself, case
// sensitively. A pattern without either names a tool in any of its spellings
// (tool_names.h). A pattern that starts with `!` excludes. A tool is allowed when
// it matches at least one including pattern (or there is none) and no excluding
// one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/tool_names.h"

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

    // For a thing known by this one name (a built-in tool): a glob matches as
    // globMatch says, any other pattern when it is the name exactly.
    bool allows(std::string_view name) const;
    // For a thing that knows which patterns match it (a catalog tool:
    // toolVisible, tool_names.h): `matches(const ToolPattern&)` says.
    template <typename Matches>
    bool allowsIf(Matches&& matches) const {
        auto any = [&](const std::vector<ToolPattern>& patterns) {
            for (const ToolPattern& p : patterns)
                if (matches(p)) return true;
            return false;
        };
        if (!include_.empty() && !any(include_)) return false;
        return !any(exclude_);
    }
    // True when the filter allows every name without looking at it.
    bool allowsAll() const { return include_.empty() && exclude_.empty(); }

private:
    std::vector<ToolPattern> include_;
    std::vector<ToolPattern> exclude_;
};

// Whether `name` matches the glob `pattern` (`*` and `?` as above). Time is at most
// proportional to the product of the two lengths, whatever the pattern.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace client
