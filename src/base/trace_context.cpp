#include "base/trace_context.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/text.h"

namespace platform {

namespace {

constexpr size_t kVersion00Length = 55;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `n` lowercase hex digits at `at`, not all of them zero when `nonZero`.
bool lowerHexAt(std::string_view s, size_t at, size_t n, bool nonZero) {
    if (s.size() < at + n) return false;
    bool zero = true;
    for (char c : s.substr(at, n)) {
        if (!isLowerHex(c)) return false;
        if (c != '0') zero = false;
    }
    return !(nonZero && zero);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

std::string join(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

// The length of `parts` joined by commas.
size_t joinedSize(const std::vector<std::string_view>& parts) {
    size_t n = parts.empty() ? 0 : parts.size() - 1;
    for (std::string_view p : parts) n += p.size();
    return n;
}

bool isLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool tracestateKey(std::string_view k) {
    if (k.empty() || k.size() > 256 || !(isLowerAlpha(k[0]) || isDigit(k[0]))) return false;
    return std::all_of(k.begin(), k.end(), [](char c) {
        return isLowerAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '*' || c == '/' || c == '@';
    });
}

bool tracestateValue(std::string_view v) {
    if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

// An HTTP token: one or more of the characters a header name may hold.
bool token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isLowerAlpha(c) || (c >= 'A' && c <= 'Z') || isDigit(c) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool baggageValue(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
    });
}

// key OWS "=" OWS value, or (for a property only) key alone.
bool baggagePair(std::string_view s, bool keyAlone) {
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return keyAlone && token(trimBlanks(s));
    return token(trimBlanks(s.substr(0, eq))) && baggageValue(trimBlanks(s.substr(eq + 1)));
}

bool baggageMember(std::string_view member) {
    auto parts = split(member, ';');
    if (!baggagePair(parts[0], false)) return false;
    return std::all_of(parts.begin() + 1, parts.end(), [](std::string_view p) { return baggagePair(p, true); });
}

}  // namespace

std::optional<std::string> checkTraceparent(std::string_view value) {
    const std::string_view v = trimBlanks(value);
    if (v.size() < kVersion00Length || v.size() > kMaxTraceparentBytes) return std::nullopt;
    if (!lowerHexAt(v, 0, 2, false) || v.substr(0, 2) == "ff" || v[2] != '-') return std::nullopt;
    if (!lowerHexAt(v, 3, 32, true) || v[35] != '-') return std::nullopt;
    if (!lowerHexAt(v, 36, 16, true) || v[52] != '-') return std::nullopt;
    if (!lowerHexAt(v, 53, 2, false)) return std::nullopt;
    if (v.size() == kVersion00Length) return std::string(v);
    // Only a later version may say more, and only after a dash; what it says is
    // not read, but it must stay printable text without spaces.
    if (v.substr(0, 2) == "00" || v[kVersion00Length] != '-') return std::nullopt;
    const std::string_view rest = v.substr(kVersion00Length);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= 0x21 && c <= 0x7e; })) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> checkTracestate(std::string_view value) {
    const std::string_view v = trimBlanks(value);
    std::vector<std::string_view> entries;
    std::set<std::string_view> keys;
    for (std::string_view part : split(v, ',')) {
        std::string_view entry = trimBlanks(part);
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = entry.substr(0, eq);
        if (!tracestateKey(key) || !tracestateValue(entry.substr(eq + 1))) return std::nullopt;
        if (!keys.insert(key).second) return std::nullopt;
        entries.push_back(entry);
        if (entries.size() > kMaxTracestateMembers) return std::nullopt;
    }
    if (entries.empty()) return std::nullopt;
    if (v.size() <= kMaxTracestateBytes) return std::string(v);
    while (joinedSize(entries) > kMaxTracestateBytes) {
        auto longOne = std::find_if(entries.rbegin(), entries.rend(),
                                    [](std::string_view e) { return e.size() > kLongTracestateEntryBytes; });
        entries.erase(longOne != entries.rend() ? std::next(longOne).base() : entries.end() - 1);
    }
    if (entries.empty()) return std::nullopt;
    return join(entries);
}

std::optional<std::string> checkBaggage(std::string_view value) {
    const std::string_view v = trimBlanks(value);
    std::vector<std::string_view> members;
    for (std::string_view part : split(v, ',')) {
        std::string_view member = trimBlanks(part);
        if (!baggageMember(member)) return std::nullopt;
        members.push_back(member);
        if (members.size() > kMaxBaggageListMembers) return std::nullopt;
    }
    if (members.size() <= kMaxBaggageMembers && v.size() <= kMaxBaggageBytes) return std::string(v);
    members.resize(std::min(members.size(), kMaxBaggageMembers));
    while (joinedSize(members) > kMaxBaggageBytes) members.pop_back();
    if (members.empty()) return std::nullopt;
    return join(members);
}

TraceContext checkTraceContext(std::optional<std::string_view> traceparent, std::optional<std::string_view> tracestate,
                               std::optional<std::string_view> baggage) {
    TraceContext out;
    if (traceparent) {
        if (auto checked = checkTraceparent(*traceparent)) {
            out.traceparent = std::move(*checked);
            // A tracestate belongs to its traceparent: without one it is not read.
            if (tracestate) out.tracestate = checkTracestate(*tracestate).value_or("");
        }
    }
    if (baggage) out.baggage = checkBaggage(*baggage).value_or("");
    return out;
}

}  // namespace platform
