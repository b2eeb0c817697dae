#include "pg/conninfo.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kUriPrefixes[] = {"postgresql://", "postgres://"};

// The keys whose values are secrets.
bool isPasswordKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

// White space as libpq's parser sees it (isspace in the C locale).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool isKey(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isKeyChar(c)) return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether every escape is complete, hexadecimal and not %00 (libpq refuses each of
// these, quoting the text).
bool escapesValid(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size()) return false;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        i += 2;
    }
    return true;
}

// The %-decoded text of a string whose escapes are valid.
std::string uriDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One key=value pair (or URI query parameter): its key and where it stands in the
// string, so that it can be left out when shown.
struct Pair {
    std::string key;
    size_t begin = 0;
    size_t end = 0;
};

// A parsed URI: the span of the password within the user part (with its ":"), and
// the query parameters.
struct Uri {
    size_t passwordBegin = 0;  // at the ":"; equal to passwordEnd when there is none
    size_t passwordEnd = 0;    // at the "@"
    size_t queryBegin = std::string_view::npos;  // just after the "?"
    std::vector<Pair> params;
};

Error uriError(std::string_view what) { return Error("connection URI " + std::string(what)); }

Result<void> checkEscapes(std::string_view part) {
    if (!escapesValid(part)) return fail(uriError("has an invalid %-escape"));
    return {};
}

// Checks one comma-separated list of ports as libpq will take it: after decoding,
// each is empty or decimal digits.
Result<void> checkPorts(std::string_view raw) {
    if (auto ok = checkEscapes(raw); !ok) return ok;
    for (char c : uriDecode(raw)) {
        if (c != ',' && (c < '0' || c > '9')) return fail(uriError("has a port that is not a number"));
    }
    return {};
}

// Follows libpq's URI reader step by step, refusing every case where libpq would
// fail to parse (its messages there may repeat the URI, password included).
Result<Uri> parseUri(std::string_view s, size_t start) {
    Uri uri;
    size_t p = start;
    // A user part is present when an "@" comes before the first "/".
    size_t look = p;
    while (look < s.size() && s[look] != '@' && s[look] != '/') ++look;
    if (look < s.size() && s[look] == '@') {
        size_t colon = p;
        while (s[colon] != ':' && s[colon] != '@') ++colon;
        if (auto ok = checkEscapes(s.substr(p, colon - p)); !ok) return fail(ok.error());
        if (s[colon] == ':') {
            if (auto ok = checkEscapes(s.substr(colon + 1, look - colon - 1)); !ok) return fail(ok.error());
            uri.passwordBegin = colon;
            uri.passwordEnd = look;
        }
        p = look + 1;
    }
    // Hosts with optional ports, separated by commas.
    std::string hosts, ports;
    char terminator = '\0';
    for (;;) {
        if (p < s.size() && s[p] == '[') {
            const size_t host = ++p;
            while (p < s.size() && s[p] != ']') ++p;
            if (p == s.size()) return fail(uriError("has an IPv6 address without its closing \"]\""));
            if (p == host) return fail(uriError("has an empty IPv6 address"));
            hosts.append(s.substr(host, p - host));
            ++p;
            if (p < s.size() && s[p] != ':' && s[p] != '/' && s[p] != '?' && s[p] != ',')
                return fail(uriError("has an unexpected character after an IPv6 address"));
        } else {
            const size_t host = p;
            while (p < s.size() && s[p] != ':' && s[p] != '/' && s[p] != '?' && s[p] != ',') ++p;
            hosts.append(s.substr(host, p - host));
        }
        terminator = p < s.size() ? s[p] : '\0';
        if (terminator == ':') {
            const size_t port = ++p;
            while (p < s.size() && s[p] != '/' && s[p] != '?' && s[p] != ',') ++p;
            ports.append(s.substr(port, p - port));
            terminator = p < s.size() ? s[p] : '\0';
        }
        if (terminator != ',') break;
        ++p;
        hosts += ',';
        ports += ',';
    }
    if (auto ok = checkEscapes(hosts); !ok) return fail(ok.error());
    if (auto ok = checkPorts(ports); !ok) return fail(ok.error());
    if (terminator == '/') {
        const size_t dbname = ++p;
        while (p < s.size() && s[p] != '?') ++p;
        if (auto ok = checkEscapes(s.substr(dbname, p - dbname)); !ok) return fail(ok.error());
        terminator = p < s.size() ? s[p] : '\0';
    }
    if (terminator != '?') return uri;
    uri.queryBegin = ++p;
    while (p < s.size()) {
        Pair param;
        param.begin = p;
        std::optional<size_t> eq;
        while (p < s.size() && s[p] != '&') {
            if (s[p] == '=') {
                if (eq) return fail(uriError("has a query parameter with more than one \"=\""));
                eq = p;
            }
            ++p;
        }
        param.end = p;
        if (!eq) return fail(uriError("has a query parameter without \"=\""));
        const std::string_view key = s.substr(param.begin, *eq - param.begin);
        if (!escapesValid(key) || !escapesValid(s.substr(*eq + 1, p - *eq - 1)))
            return fail(uriError("has an invalid %-escape"));
        param.key = uriDecode(key);
        if (!isKey(param.key)) return fail(uriError("has a query parameter that is not a connection keyword"));
        uri.params.push_back(std::move(param));
        if (p < s.size()) ++p;  // the "&"
    }
    return uri;
}

// Follows libpq's reader of key=value strings.
Result<std::vector<Pair>> parsePairs(std::string_view s) {
    const Error notPairs("connection string is neither a postgresql:// URI nor key=value pairs");
    std::vector<Pair> pairs;
    size_t p = 0;
    while (p < s.size()) {
        if (isSpace(s[p])) {
            ++p;
            continue;
        }
        Pair pair;
        pair.begin = p;
        while (p < s.size() && s[p] != '=' && !isSpace(s[p])) ++p;
        pair.key = std::string(s.substr(pair.begin, p - pair.begin));
        while (p < s.size() && isSpace(s[p])) ++p;
        if (p == s.size() || s[p] != '=' || !isKey(pair.key)) return fail(notPairs);
        ++p;
        while (p < s.size() && isSpace(s[p])) ++p;
        if (p < s.size() && s[p] == '\'') {
            ++p;
            for (;;) {
                if (p == s.size()) return fail("connection string has a quoted value without its closing quote");
                if (s[p] == '\\') {
                    p += p + 1 < s.size() ? 2 : 1;
                    continue;
                }
                if (s[p++] == '\'') break;
            }
        } else {
            while (p < s.size() && !isSpace(s[p])) p += (s[p] == '\\' && p + 1 < s.size()) ? 2 : 1;
        }
        pair.end = p;
        pairs.push_back(std::move(pair));
    }
    if (pairs.empty()) return fail(notPairs);
    return pairs;
}

std::optional<size_t> uriStart(std::string_view s) {
    for (std::string_view prefix : kUriPrefixes)
        if (s.starts_with(prefix)) return prefix.size();
    return std::nullopt;
}

}  // namespace

Result<void> checkConnString(std::string_view conninfo) {
    if (auto start = uriStart(conninfo)) {
        if (auto uri = parseUri(conninfo, *start); !uri) return fail(uri.error());
        return {};
    }
    if (auto pairs = parsePairs(conninfo); !pairs) return fail(pairs.error());
    return {};
}

Result<std::string> redactConnString(std::string_view conninfo) {
    std::string out;
    if (auto start = uriStart(conninfo)) {
        auto uri = parseUri(conninfo, *start);
        if (!uri) return fail(uri.error());
        // Everything before the query, without ":password" in the user part.
        const size_t head = uri->queryBegin == std::string_view::npos ? conninfo.size() : uri->queryBegin - 1;
        if (uri->passwordEnd > uri->passwordBegin) {
            out.append(conninfo.substr(0, uri->passwordBegin));
            out.append(conninfo.substr(uri->passwordEnd, head - uri->passwordEnd));
        } else {
            out.append(conninfo.substr(0, head));
        }
        std::string query;
        for (const Pair& param : uri->params) {
            if (isPasswordKey(param.key)) continue;
            if (!query.empty()) query += '&';
            query.append(conninfo.substr(param.begin, param.end - param.begin));
        }
        if (!query.empty()) out += "?" + query;
        return out;
    }
    auto pairs = parsePairs(conninfo);
    if (!pairs) return fail(pairs.error());
    for (const Pair& pair : *pairs) {
        if (isPasswordKey(pair.key)) continue;
        if (!out.empty()) out += ' ';
        out.append(conninfo.substr(pair.begin, pair.end - pair.begin));
    }
    return out;
}

}  // namespace platform
