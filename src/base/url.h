// url.h
// URL parsing, query encoding, and the URL of a path on a base URL's server.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct URL {
    std::string scheme;    // lower case; empty for a relative reference
    std::string host;      // without port and without IPv6 brackets, percent-decoded
    std::string port;      // digits after the host's ":", possibly empty
    std::string path;      // as written (still percent-encoded)
    std::string rawQuery;  // after "?", without it
    std::string opaque;    // the rest after "scheme:" when it does not begin with "/"
    std::string fragment;  // after "#", percent-decoded
};

// Parses an absolute URL or a relative reference the way the common Go-style
// URL parsers do: "http://user@[::1]:80/p?q#f" has scheme "http", host "::1",
// port "80"; "example.com" is a relative path with no host; "localhost:8080" has
// the scheme "localhost" and the opaque part "8080". Fails, with a text such as
// `parse "http://[::1": missing ']' in host`, for control characters, a missing
// scheme before ":", a bad port, unbalanced IPv6 brackets, a bad host character
// or a malformed percent escape.
Result<URL> parseURL(std::string_view text);

// A host (as parseURL returns it) in the one form libcurl connects to and writes in
// the URLs it reports, so two spellings of one address compare equal: ASCII letters
// in lower case; a numeric IPv4 address in any form the resolver reads ("127.1",
// "0x7f.0.0.1", "017700000001", "2130706433") in dotted decimal; an IPv6 address
// without its zone, and in its standard text form where that is shorter. Any other
// name is only lower-cased.
std::string canonicalHost(std::string_view host);

// The port a URL connects to, in decimal without leading zeros: its own, else
// "80" for http and "443" for https ("" for other schemes without one).
std::string effectivePort(const URL& url);

// Nothing when `path` is an origin-form path that stays where it is appended: it
// begins with "/" but not "//" (which would name a host), has no "." or ".."
// segment (also not spelt with %2e), no malformed percent escape, and holds only
// the letters, digits and -._~!$&'()*+,;=:@/%{} of a URL path or bytes above 0x7F;
// so no "?", "#", space, control character or backslash. Percent escapes are
// valid as written and are never decoded. Errors say what is wrong, as in
// `it does not begin with "/"` or `it holds "\r", which a request path cannot hold`.
Result<void> checkOriginPath(std::string_view path);

// The URL of `target` on the server of `base`, made from their parts rather than
// glued as text: `base` (an absolute http or https URL without query or fragment;
// trailing "/" of its path dropped) up to the end of its path, then the path of
// `target` (checkOriginPath), then, when `target` holds a "?", that and the rest
// (a query without "#", space or control character). The result is read back and
// must have the base's scheme, host (canonicalHost) and port (effectivePort) and
// a path under the base's path. Errors: "base URL %q ..." for an unusable base,
// `path %q: <why>` for a refused target path or query, "URL %q leaves %q" when the
// reading back disagrees.
Result<std::string> originURL(std::string_view base, std::string_view target);

// Form encoding: keys in ascending byte order, "k=v" joined by "&"; letters,
// digits and -_.~ stay, space becomes +, every other byte %XX (upper case).
std::string encodeQuery(const std::map<std::string, std::string>& pairs);

// Percent-decoding ("+" stays "+"). Fails on "%" not followed by two hex digits.
Result<std::string> percentDecode(std::string_view s);

}  // namespace platform
