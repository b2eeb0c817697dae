// url.h
// URL parsing and query encoding.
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

// Form encoding: keys in ascending byte order, "k=v" joined by "&"; letters,
// digits and -_.~ stay, space becomes +, every other byte %XX (upper case).
std::string encodeQuery(const std::map<std::string, std::string>& pairs);

// Percent-decoding ("+" stays "+"). Fails on "%" not followed by two hex digits.
Result<std::string> percentDecode(std::string_view s);

}  // namespace platform
