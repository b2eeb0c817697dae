#include "client/tool_names.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "client/name_filter.h"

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

// `name` cut to leave room for `suffix` within `limit` bytes, then `suffix`;
// `cut` is set when the cut took anything off.
std::string withSuffix(std::string name, std::string_view suffix, size_t limit, bool& cut) {
    if (name.size() > limit - suffix.size()) {
        name.resize(limit - suffix.size());
        cut = true;
    }
    return name + std::string(suffix);
}

std::string_view withoutAPIPrefix(std::string_view path) {
    if (path.starts_with("/api/")) path.remove_prefix(5);
    return path;
}

// The rule of safeToolNames for one catalog. What does not depend on the
// limit on a name's length (the lower-case toolNames, which of them step 1
// could keep, the names of step 2, the hashes of step 3) is worked out once, so
// that the names of two limits cost little more than those of one.
class SafeNameRule {
public:
    SafeNameRule(const std::vector<CatalogEndpoint>& endpoints, const std::vector<std::string>& bases)
        : endpoints_(endpoints), bases_(bases), n_(endpoints.size()), lowerBases_(n_), keepable_(n_), derived_(n_),
          lowerDerived_(n_), hashes_(n_) {
        std::unordered_map<std::string_view, size_t> baseCount;  // lower case
        baseCount.reserve(n_);
        taken_.reserve(n_ + std::size(kBuiltinToolNames));
        for (std::string_view b : kBuiltinToolNames) taken_.emplace(b);
        for (size_t i = 0; i < n_; ++i) {
            lowerBases_[i] = platform::lowerASCII(bases_[i]);
            taken_.insert(lowerBases_[i]);
        }
        for (size_t i = 0; i < n_; ++i) ++baseCount[lowerBases_[i]];
        derivedCount_.reserve(n_);
        for (size_t i = 0; i < n_; ++i) {
            const bool shared = baseCount[lowerBases_[i]] > 1;
            keepable_[i] = !shared && isSafeToolName(bases_[i]) && !isBuiltin(lowerBases_[i]);
            // Step 2 for every name step 1 may not keep: of the unsafe ones
            // always, of the safe ones where a limit below 64 leaves them out.
            if (keepable_[i] && bases_[i].size() <= kMaxSafeNameBytes) continue;
            derived_[i] = derivedName(endpoints_[i], bases_[i], shared);
            lowerDerived_[i] = platform::lowerASCII(derived_[i]);
            if (!keepable_[i]) ++derivedCount_[lowerDerived_[i]];
        }
    }

    // The safe names with names of at most `limit` bytes (at least
    // kMaxSafeNameBytes). `limitMattered` is set when the limit decided
    // anything (a toolName or a name of step 2 too long, a cut): when it stays
    // unset, any larger limit gives the same names.
    std::vector<std::string> names(size_t limit, bool& limitMattered) {
        std::vector<std::string> names(n_);
        // The names of steps 2 to 4 are kept beside their lower case; the
        // suffixes are lower case already, so a suffixed name's lower case is
        // the suffixed lower case.
        std::vector<std::string> lowerNames(n_);
        std::vector<bool> kept(n_);
        std::unordered_map<std::string_view, size_t> moreDerived;  // of safe toolNames past `limit`
        for (size_t i = 0; i < n_; ++i) {
            kept[i] = keepable_[i] && bases_[i].size() <= limit;
            if (keepable_[i] && !kept[i]) {
                limitMattered = true;
                ++moreDerived[lowerDerived_[i]];
            }
        }
        auto derivedCount = [&](const std::string& lower) {
            size_t count = 0;
            if (auto it = derivedCount_.find(lower); it != derivedCount_.end()) count += it->second;
            if (auto it = moreDerived.find(lower); it != moreDerived.end()) count += it->second;
            return count;
        };
        for (size_t i = 0; i < n_; ++i) {
            if (kept[i]) {
                names[i] = bases_[i];
                continue;
            }
            names[i] = derived_[i];
            lowerNames[i] = lowerDerived_[i];
            const bool tooLong = names[i].size() > limit;
            if (tooLong) limitMattered = true;
            if (!tooLong && !taken_.contains(lowerNames[i]) && derivedCount(lowerNames[i]) == 1) continue;
            const std::string suffix = "_" + platform::hexPrefix(hash(i), 8);
            names[i] = withSuffix(std::move(names[i]), suffix, limit, limitMattered);
            lowerNames[i] = withSuffix(std::move(lowerNames[i]), suffix, limit, limitMattered);
        }

        // The numbered names of one name of step 3 are tried in one fixed
        // order, and a name once taken stays taken: the next endpoint with the
        // same name goes on from the number after the last one given, never
        // trying the earlier ones again (12,000 copies of one endpoint cost
        // 12,000 tries, not 72 million). `given` holds, in lower case, the
        // names given here that are not in `taken_`.
        std::unordered_set<std::string> given;
        given.reserve(n_);
        auto take = [&](std::string lower) { return !taken_.contains(lower) && given.insert(std::move(lower)).second; };
        std::unordered_map<std::string, int> nextNumber;  // lower case name of step 3 -> first number not yet tried
        for (size_t i = 0; i < n_; ++i) {
            if (kept[i]) continue;  // in `taken_` already
            if (take(lowerNames[i])) continue;
            int& k = nextNumber.try_emplace(lowerNames[i], 2).first->second;
            for (;; ++k) {
                const std::string suffix = "_" + std::to_string(k);
                if (take(withSuffix(lowerNames[i], suffix, limit, limitMattered))) {
                    names[i] = withSuffix(std::move(names[i]), suffix, limit, limitMattered);
                    break;
                }
            }
            ++k;
        }
        return names;
    }

private:
    // The 64-bit FNV-1a of "METHOD path", worked out once.
    uint64_t hash(size_t i) {
        if (!hashes_[i]) hashes_[i] = platform::fnv1a64(requestMethod(endpoints_[i]) + " " + endpoints_[i].Path);
        return *hashes_[i];
    }

    const std::vector<CatalogEndpoint>& endpoints_;
    const std::vector<std::string>& bases_;
    size_t n_;
    std::vector<std::string> lowerBases_;
    std::unordered_set<std::string_view> taken_;  // lower case: every toolName and the built-ins
    std::vector<bool> keepable_;                  // step 1 but for the length
    std::vector<std::string> derived_;            // step 2, where step 1 may not keep the name
    std::vector<std::string> lowerDerived_;
    std::unordered_map<std::string_view, size_t> derivedCount_;  // lower case, of the names step 1 never keeps
    std::vector<std::optional<uint64_t>> hashes_;
};

}  // namespace

bool isSafeToolName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxToolNameBytes && std::ranges::all_of(name, safeChar);
}

std::string legacyNameKey(std::string_view name) {
    std::string key(platform::trimSpace(platform::toLower(name)));
    if (key.starts_with("kavrel_")) key.erase(0, 7);
    std::ranges::replace(key, '_', '-');
    return key;
}

ToolPattern::ToolPattern(std::string_view text)
    : text_(text), glob_(text.find_first_of("*?") != std::string_view::npos), key_(glob_ ? "" : legacyNameKey(text)) {}

ToolSpellings::ToolSpellings(const CatalogEndpoint& ep, std::string safeName)
    : ToolSpellings(ep, std::move(safeName), toolName(ep)) {}

ToolSpellings::ToolSpellings(const CatalogEndpoint& ep, std::string safeName, std::string kavrelName,
                             std::string formerSafeName)
    : safeName_(std::move(safeName)), formerSafeName_(std::move(formerSafeName)), path_(ep.Path),
      kavrelName_(std::move(kavrelName)), lowerPath_(platform::toLower(ep.Path)) {
    if (formerSafeName_ == safeName_) formerSafeName_.clear();
}

std::string_view ToolSpellings::shortName() const { return withoutAPIPrefix(path_); }

bool ToolSpellings::answersToKey(std::string_view key) const {
    return key == withoutAPIPrefix(lowerPath_) || key == lowerPath_;
}

bool ToolSpellings::matches(const ToolPattern& p) const {
    const std::string& t = p.text();
    const bool former = !formerSafeName_.empty();
    if (p.glob())
        return globMatch(t, safeName_) || (former && globMatch(t, formerSafeName_)) || globMatch(t, kavrelName_) ||
               globMatch(t, shortName());
    return t == safeName_ || (former && t == formerSafeName_) || t == path_ || t == shortName() || t == kavrelName_ ||
           answersToKey(p.key());
}

std::vector<std::string> safeToolNames(const std::vector<CatalogEndpoint>& endpoints) {
    std::vector<std::string> bases;
    bases.reserve(endpoints.size());
    for (const CatalogEndpoint& ep : endpoints) bases.push_back(toolName(ep));
    bool limitMattered = false;
    return SafeNameRule(endpoints, bases).names(kMaxSafeNameBytes, limitMattered);
}

ToolNames::ToolNames(const std::vector<CatalogEndpoint>& endpoints) {
    std::vector<std::string> bases;
    bases.reserve(endpoints.size());
    for (const CatalogEndpoint& ep : endpoints) bases.push_back(toolName(ep));
    SafeNameRule rule(endpoints, bases);
    bool limitMattered = false;
    std::vector<std::string> names = rule.names(kMaxSafeNameBytes, limitMattered);
    // The names hosts may have stored while safe names could be 64 bytes long;
    // derived too only when the shorter limit changed any.
    std::vector<std::string> former;
    if (limitMattered) former = rule.names(kMaxToolNameBytes, limitMattered);
    spellings_.reserve(endpoints.size());
    for (size_t i = 0; i < endpoints.size(); ++i)
        spellings_.emplace_back(endpoints[i], std::move(names[i]), std::move(bases[i]),
                                former.empty() ? std::string() : std::move(former[i]));
}

std::optional<size_t> ToolNames::find(std::string_view name) const {
    const size_t n = spellings_.size();
    for (size_t i = 0; i < n; ++i)
        if (spellings_[i].safeName() == name) return i;
    // A safe name of the former limit, as a host's stored configuration may
    // still hold it (after today's safe names: a name listed calls its tool).
    for (size_t i = 0; i < n; ++i)
        if (spellings_[i].formerSafeName() == name && !name.empty()) return i;
    // The spellings callers have always used: kavrel_some_tool, some-tool,
    // SOME_TOOL, /api/some-tool; the first endpoint they reach.
    const std::string key = legacyNameKey(name);
    for (size_t i = 0; i < n; ++i)
        if (spellings_[i].answersToKey(key)) return i;
    // Then the exact ones those miss (an underscore in the path: /threads/{thread_id}).
    for (size_t i = 0; i < n; ++i) {
        const ToolSpellings& s = spellings_[i];
        if (s.path() == name || s.shortName() == name || s.kavrelName() == name) return i;
    }
    return std::nullopt;
}

Result<CatalogEndpoint> resolveEndpoint(std::string_view name, const std::vector<CatalogEndpoint>& endpoints) {
    auto i = ToolNames(endpoints).find(name);
    if (!i) return fail(platform::Error::withPayload("unknown Kavrel tool " + platform::quote(name), UnknownToolName{}));
    return endpoints[*i];
}

bool toolVisible(const NameFilter& visible, const ToolSpellings& tool) {
    return visible.allowsIf([&](const ToolPattern& p) { return tool.matches(p); });
}

Result<ResolvedTool> resolveVisibleEndpoint(std::string_view name, const std::vector<CatalogEndpoint>& endpoints,
                                            const NameFilter& visible) {
    return resolveVisibleEndpoint(name, endpoints, ToolNames(endpoints), visible);
}

Result<ResolvedTool> resolveVisibleEndpoint(std::string_view name, const std::vector<CatalogEndpoint>& endpoints,
                                            const ToolNames& names, const NameFilter& visible) {
    auto i = names.find(name);
    // Judged by the endpoint found, not by the name given, so that no other
    // spelling (DNS-LOOKUP, /api/dns-lookup) reaches a hidden tool.
    if (!i || !toolVisible(visible, names.spellings(*i)))
        return fail(platform::Error::withPayload("unknown Kavrel tool " + platform::quote(name), UnknownToolName{}));
    return ResolvedTool{endpoints[*i], names.spellings(*i)};
}

}  // namespace client
