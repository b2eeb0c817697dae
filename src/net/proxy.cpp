/*
 * Picks the proxy for one request and keeps no state between calls. Loopback hosts leave first,
 * before any variable is read; then the scheme decides which variables to ask, and the bypass list
 * can still turn their answer into a direct connection. An empty string means "none" throughout,
 * so a variable set to nothing counts as unset.
 */
#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace platform {

namespace {

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

std::string firstSet(const Env& env, const char* upper, const char* lower) {
    std::string v = env(upper);
    if (v.empty()) v = env(lower);
    return v;
}

// A NO_PROXY entry without its port: "host:80" -> "host", "[::1]:80" -> "::1";
// a bare IPv6 literal (several colons) stays whole.
std::string_view withoutPort(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        size_t close = entry.find(']');
        return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
        return entry.substr(0, colon);
    return entry;
}

// `host` must come in lower case, since only the entries are folded here.
bool bypassedBy(std::string_view noProxy, std::string_view host) {
    while (!noProxy.empty()) {
        size_t comma = noProxy.find(',');
        std::string_view raw = noProxy.substr(0, comma);
        // Without the npos case, npos + 1 would wrap to 0 and the last entry would be read for
        // ever.
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        std::string entry = lowerASCII(withoutPort(trimBlanks(raw)));
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // "*.example.com" becomes ".example.com", so it does not cover example.com itself.
        if (entry.size() > 2 && entry[0] == '*' && entry[1] == '.') entry.erase(0, 1);
        if (entry[0] == '.') {
            // ".example.com" covers the subdomains only.
            if (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry) return true;
            continue;
        }
        if (host == entry) return true;
        // The dot keeps "example.com" from matching badexample.com, where host[2] is 'd'.
        if (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::string selectProxy(const Env& env, std::string_view scheme, std::string_view host) {
    std::string h = lowerASCII(host);
    if (isLoopbackHost(h)) return {};
    std::string proxy;
    if (equalFoldASCII(scheme, "https")) proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
    else if (equalFoldASCII(scheme, "http")) proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
    // Any other scheme also ends here, as a direct connection.
    if (proxy.empty()) return {};
    if (bypassedBy(firstSet(env, "NO_PROXY", "no_proxy"), h)) return {};
    return proxy;
}

}  // namespace platform
