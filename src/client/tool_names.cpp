#include "client/tool_names.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/text.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

bool safeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Each run of characters outside [A-Za-z0-9_] becomes one "_"; underscores at
// both ends are dropped.
std::string cleaned(std::string_view text) {
    std::string out;
    bool inRun = false;
    for (char c : text) {
        if (safeChar(c) && c != '-') {
            out += c;
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    const size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('_') + 1 - first);
}

bool isBuiltin(std::string_view name) {
    return std::ranges::find(kBuiltinToolNames, name) != std::end(kBuiltinToolNames);
}

// Step 2 of safeToolNames.
std::string derivedName(const CatalogEndpoint& ep, std::string_view base, bool shared) {
    std::string name = "kavrel";
    if (std::string part = cleaned(base.substr(7)); !part.empty()) name += "_" + part;
    if (std::string method = cleaned(platform::lowerASCII(requestMethod(ep))); shared && !method.empty())
        name += "_" + method;
    return name;
}

std::string withSuffix(std::string name, std::string_view suffix) {
    name.resize(std::min(name.size(), kMaxToolNameBytes - suffix.size()));
    return name + std::string(suffix);
}

}  // namespace

bool isSafeToolName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxToolNameBytes && std::ranges::all_of(name, safeChar);
}

std::vector<std::string> safeToolNames(const std::vector<CatalogEndpoint>& endpoints) {
    const size_t n = endpoints.size();
    std::vector<std::string> names(n);
    std::vector<std::string> bases(n);
    std::map<std::string, size_t, std::less<>> baseCount;  // lower case
    std::set<std::string, std::less<>> taken;              // lower case: every toolName and the built-ins
    for (std::string_view b : kBuiltinToolNames) taken.emplace(b);
    for (size_t i = 0; i < n; ++i) {
        bases[i] = toolName(endpoints[i]);
        std::string lower = platform::lowerASCII(bases[i]);
        ++baseCount[lower];
        taken.insert(std::move(lower));
    }

    std::vector<bool> kept(n);
    std::map<std::string, size_t, std::less<>> derivedCount;  // lower case
    for (size_t i = 0; i < n; ++i) {
        const std::string lower = platform::lowerASCII(bases[i]);
        const bool shared = baseCount[lower] > 1;
        kept[i] = !shared && isSafeToolName(bases[i]) && !isBuiltin(lower);
        if (kept[i]) {
            names[i] = bases[i];
            continue;
        }
        names[i] = derivedName(endpoints[i], bases[i], shared);
        ++derivedCount[platform::lowerASCII(names[i])];
    }
    for (size_t i = 0; i < n; ++i) {
        if (kept[i]) continue;
        const std::string lower = platform::lowerASCII(names[i]);
        if (names[i].size() <= kMaxToolNameBytes && !taken.contains(lower) && derivedCount[lower] == 1) continue;
        const uint64_t h = platform::fnv1a64(requestMethod(endpoints[i]) + " " + endpoints[i].Path);
        names[i] = withSuffix(std::move(names[i]), "_" + platform::hexPrefix(h, 8));
    }

    // Kept names are in `taken` already.
    std::set<std::string, std::less<>>& used = taken;
    for (size_t i = 0; i < n; ++i) {
        if (kept[i]) continue;
        std::string name = names[i];
        for (int k = 2; used.contains(platform::lowerASCII(name)); ++k)
            name = withSuffix(names[i], "_" + std::to_string(k));
        used.insert(platform::lowerASCII(name));
        names[i] = std::move(name);
    }
    return names;
}

std::optional<size_t> findEndpoint(std::string_view name, const std::vector<CatalogEndpoint>& endpoints,
                                   const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    // The spellings callers have always used: kavrel_some_tool, some-tool,
    // SOME_TOOL, /api/some-tool.
    std::string wanted(platform::trimSpace(platform::toLower(name)));
    if (wanted.starts_with("kavrel_")) wanted.erase(0, 7);
    std::ranges::replace(wanted, '_', '-');
    for (size_t i = 0; i < endpoints.size(); ++i) {
        std::string full = platform::toLower(endpoints[i].Path);
        std::string_view shortPath = full;
        if (shortPath.starts_with("/api/")) shortPath.remove_prefix(5);
        if (wanted == shortPath || wanted == full) return i;
    }
    return std::nullopt;
}

Result<CatalogEndpoint> resolveEndpoint(std::string_view name, const std::vector<CatalogEndpoint>& endpoints) {
    auto i = findEndpoint(name, endpoints, safeToolNames(endpoints));
    if (!i) return fail("unknown Kavrel tool " + platform::quote(name));
    return endpoints[*i];
}

bool toolVisible(const NameFilter& visible, std::string_view safeName, const CatalogEndpoint& ep) {
    if (visible.allowsAll()) return true;
    return visible.allowsAny({safeName, toolName(ep)});
}

Result<CatalogEndpoint> resolveVisibleEndpoint(std::string_view name, const std::vector<CatalogEndpoint>& endpoints,
                                               const NameFilter& visible) {
    const std::vector<std::string> names = safeToolNames(endpoints);
    auto i = findEndpoint(name, endpoints, names);
    // Judged by the endpoint found, not by the name given, so that no other
    // spelling (DNS-LOOKUP, /api/dns-lookup) reaches a hidden tool.
    if (!i || !toolVisible(visible, names[*i], endpoints[*i]))
        return fail("unknown Kavrel tool " + platform::quote(name));
    return endpoints[*i];
}

}  // namespace client
