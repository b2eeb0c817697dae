#include "base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace platform {
namespace {

// Which part of a URL is being decoded: the rules for escapes differ.
enum class Part { Host, Zone, Path, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII bytes a host name may hold as they are: the unreserved and sub-delim
// characters plus ":" and the brackets of host:port and [ipv6], and < > " which
// could not be percent-encoded in a host anyway.
bool hostByteOK(unsigned char c) {
    if (isAlnum(c)) return true;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
        case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
            return true;
        default:
            return false;
    }
}

Error escapeError(std::string_view s) { return Error("invalid URL escape " + quote(s)); }

Result<std::string> unescape(std::string_view s, Part part) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                return fail(escapeError(s.substr(i, 3)));
            }
            const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
            const std::string_view esc = s.substr(i, 3);
            // A host may only escape non-ASCII bytes (and "%25" for a zone); a
            // zone may escape only what it could also write directly.
            if (part == Part::Host && v < 0x80 && esc != "%25") return fail(escapeError(esc));
            if (part == Part::Zone && esc != "%25" && v != ' ' && (v >= 0x80 || !hostByteOK(static_cast<unsigned char>(v))))
                return fail(escapeError(esc));
            i += 3;
            continue;
        }
        if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !hostByteOK(c)) {
            return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
        }
        ++i;
    }
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

struct HostPort {
    std::string host;
    std::string port;
};

Result<HostPort> parseHost(std::string_view hostport) {
    if (!hostport.empty() && hostport.front() == '[') {
        const size_t close = hostport.rfind(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        const std::string_view colonPort = hostport.substr(close + 1);
        if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
        const std::string_view literal = hostport.substr(1, close - 1);
        // "%25" introduces an IPv6 zone, whose escapes follow looser rules.
        const size_t zone = literal.find("%25");
        auto addr = unescape(literal.substr(0, zone), Part::Host);
        if (!addr) return fail(addr.error());
        std::string host = *addr;
        if (zone != std::string_view::npos) {
            auto z = unescape(literal.substr(zone), Part::Zone);
            if (!z) return fail(z.error());
            host += *z;
        }
        // Only an IPv6 address may stand in brackets.
        unsigned char bin[16];
        if (inet_pton(AF_INET6, addr->c_str(), bin) != 1) return fail("invalid IP-literal " + quote(*addr));
        return HostPort{std::move(host), std::string(colonPort.empty() ? "" : colonPort.substr(1))};
    }
    std::string_view name = hostport;
    std::string_view port;
    if (const size_t colon = hostport.find(':'); colon != std::string_view::npos) {
        const std::string_view colonPort = hostport.substr(colon);
        if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
        name = hostport.substr(0, colon);
        port = colonPort.substr(1);
    }
    // The whole authority is checked, so a stray bracket after the port fails too.
    auto host = unescape(name, Part::Host);
    if (!host) return fail(host.error());
    return HostPort{std::move(*host), std::string(port)};
}

// Splits "scheme:rest". A text whose first ":" is not preceded by a valid
// scheme has no scheme; a leading ":" is an error.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
            continue;
        }
        if (c == ':') {
            if (i == 0) return fail("missing protocol scheme");
            return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)), raw.substr(i + 1)};
        }
        break;
    }
    return std::pair<std::string, std::string_view>{"", raw};
}

Result<URL> parseReference(std::string_view raw) {
    for (unsigned char c : raw)
        if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");

    URL url;
    if (raw == "*") {
        url.path = "*";
        return url;
    }
    auto scheme = getScheme(raw);
    if (!scheme) return fail(scheme.error());
    url.scheme = toLower(scheme->first);
    std::string_view rest = scheme->second;

    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        url.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest.front() != '/') {
        if (!url.scheme.empty()) {
            // A rootless path after a scheme is opaque ("mailto:x", "host:8080").
            url.opaque = std::string(rest);
            return url;
        }
        // A relative path's first segment cannot hold a colon; it would read as
        // a malformed scheme.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            return fail("first path segment in URL cannot contain colon");
        }
    }

    if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        // Userinfo is not kept, but it must be well-formed.
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            auto hp = parseHost(authority.substr(at + 1));
            if (!hp) return fail(hp.error());
            for (unsigned char c : userinfo) {
                if (isAlnum(c)) continue;
                switch (c) {
                    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
                    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
                    case '%': case '@':
                        continue;
                    default:
                        return fail("net/url: invalid userinfo");
                }
            }
            auto user = unescape(userinfo, Part::Path);
            if (!user) return fail(user.error());
            url.host = std::move(hp->host);
            url.port = std::move(hp->port);
        } else {
            auto hp = parseHost(authority);
            if (!hp) return fail(hp.error());
            url.host = std::move(hp->host);
            url.port = std::move(hp->port);
        }
    }

    // The path is kept as written, but its escapes must be well-formed.
    auto decoded = unescape(rest, Part::Path);
    if (!decoded) return fail(decoded.error());
    url.path = std::string(rest);
    return url;
}

// One dot-separated part of a numeric IPv4 address: hexadecimal after "0x", octal
// after "0", else decimal; nothing when the part is not a number of 32 bits.
std::optional<uint32_t> ipv4Part(std::string_view s) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    unsigned base = 10;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
        if (s.empty()) return std::nullopt;
    } else if (s.front() == '0') {
        base = 8;
    }
    uint64_t value = 0;
    for (char c : s) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && isHex(c)) digit = static_cast<unsigned>(unhex(c));
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// "a", "a.b", "a.b.c" or "a.b.c.d": the last part fills the bytes the others leave.
std::optional<uint32_t> numericIPv4(std::string_view host) {
    uint32_t parts[4] = {};
    size_t n = 0;
    for (;;) {
        const size_t dot = host.find('.');
        auto part = ipv4Part(host.substr(0, dot));
        if (!part || n == 4) return std::nullopt;
        parts[n++] = *part;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    uint32_t address = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 0xFF) return std::nullopt;
        address |= parts[i] << (24 - 8 * i);
    }
    const uint32_t lastMax = n == 4 ? 0xFF : UINT32_MAX >> (8 * (n - 1));
    if (parts[n - 1] > lastMax) return std::nullopt;
    return address | parts[n - 1];
}

}  // namespace

std::string canonicalHost(std::string_view host) {
    std::string out(host);
    if (host.find(':') != std::string_view::npos) {
        out.erase(std::min(out.find('%'), out.size()));  // the zone
        unsigned char bin[16];
        char text[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, out.c_str(), bin) == 1 && inet_ntop(AF_INET6, bin, text, sizeof text) != nullptr &&
            std::string_view(text).size() < out.size())
            out = text;
    } else if (auto v4 = numericIPv4(host)) {
        out = itoa(*v4 >> 24) + "." + itoa(*v4 >> 16 & 0xFF) + "." + itoa(*v4 >> 8 & 0xFF) + "." + itoa(*v4 & 0xFF);
    }
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<URL> parseURL(std::string_view text) {
    const size_t hash = text.find('#');
    const std::string_view ref = text.substr(0, hash);
    auto url = parseReference(ref);
    if (!url) return fail("parse " + quote(ref) + ": " + url.error().message());
    if (hash != std::string_view::npos) {
        auto frag = unescape(text.substr(hash + 1), Part::Fragment);
        if (!frag) return fail("parse " + quote(text) + ": " + frag.error().message());
        url->fragment = std::move(*frag);
    }
    return url;
}

std::string effectivePort(const URL& url) {
    if (url.port.empty()) {
        if (url.scheme == "http") return "80";
        if (url.scheme == "https") return "443";
        return "";
    }
    const size_t digit = url.port.find_first_not_of('0');
    return digit == std::string::npos ? "0" : url.port.substr(digit);
}

namespace {

// A byte an origin-form path may hold as it is (escapes are checked apart):
// RFC 3986's pchar and "/", plus the braces of templated catalog paths and any
// non-ASCII byte, which libcurl sends unchanged and which cannot end the path.
bool pathByteOK(unsigned char c) {
    if (isAlnum(c) || c >= 0x80) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%': case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// "." or ".." as a segment reads, "%2e" and "%2E" counted as dots.
bool isDotSegment(std::string_view segment) {
    size_t dots = 0;
    for (size_t i = 0; i < segment.size(); ++dots) {
        if (segment[i] == '.') {
            ++i;
        } else if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
            i += 3;
        } else {
            return false;
        }
    }
    return dots == 1 || dots == 2;
}

}  // namespace

Result<void> checkOriginPath(std::string_view path) {
    if (!path.starts_with('/')) return fail("it does not begin with \"/\"");
    if (path.starts_with("//")) return fail("it begins with \"//\", which names a host");
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (!pathByteOK(c)) return fail("it holds " + quote(path.substr(i, 1)) + ", which a request path cannot hold");
        if (c == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])))
            return fail("it holds the malformed percent escape " + quote(path.substr(i, 3)));
    }
    for (size_t start = 1; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (isDotSegment(path.substr(start, end - start))) return fail("it has a dot segment (\".\" or \"..\")");
        start = end + 1;
    }
    return {};
}

Result<std::string> originURL(std::string_view base, std::string_view target) {
    while (base.ends_with('/')) base.remove_suffix(1);
    auto baseURL = parseURL(base);
    if (!baseURL) return fail("base URL " + quote(base) + ": " + baseURL.error().message());
    if ((baseURL->scheme != "http" && baseURL->scheme != "https") || baseURL->host.empty())
        return fail("base URL " + quote(base) + " is no absolute http or https URL");
    if (base.find_first_of("?#") != std::string_view::npos)
        return fail("base URL " + quote(base) + " has a query or fragment");

    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    if (auto checked = checkOriginPath(path); !checked)
        return fail("path " + quote(path) + ": " + checked.error().message());
    std::string_view query;
    if (mark != std::string_view::npos) {
        query = target.substr(mark);
        for (size_t i = 0; i < query.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(query[i]);
            if (c <= 0x20 || c == 0x7F || c == '#')
                return fail("path " + quote(target) + ": its query holds " + quote(query.substr(i, 1)));
        }
    }

    std::string url;
    url.reserve(base.size() + target.size());
    url.append(base).append(path).append(query);
    // Read back as libcurl will read it: it must still be the base's server, under its path.
    auto joined = parseURL(url);
    const bool same = joined && joined->scheme == baseURL->scheme &&
                      canonicalHost(joined->host) == canonicalHost(baseURL->host) &&
                      effectivePort(*joined) == effectivePort(*baseURL) &&
                      joined->path.size() > baseURL->path.size() && joined->path.starts_with(baseURL->path) &&
                      joined->path[baseURL->path.size()] == '/' && joined->fragment.empty();
    if (!same) return fail("URL " + quote(url) + " leaves " + quote(base));
    return url;
}

std::string encodeQuery(const std::map<std::string, std::string>& pairs) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    auto escape = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kUpperHex[c >> 4];
                out += kUpperHex[c & 0xF];
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        escape(out, key);
        out += '=';
        escape(out, value);
    }
    return out;
}

Result<std::string> percentDecode(std::string_view s) { return unescape(s, Part::Path); }

}  // namespace platform
