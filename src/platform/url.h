// url.h
// URL parsing and query encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct URL {
    std::string scheme;    // lower case
    std::string host;      // without port and without IPv6 brackets
    std::string port;
    std::string path;      // as written (still percent-encoded)
    std::string rawQuery;
};

// Parses an absolute or relative URL reference. Fails for text with control
// characters, a bad scheme, a bad port or malformed IPv6 brackets.
Result<URL> parseURL(std::string_view text);

// Form encoding: keys in ascending byte order, "k=v" joined by "&"; letters,
// digits and -_.~ stay, space becomes +, every other byte %XX (upper case).
std::string encodeQuery(const std::map<std::string, std::string>& pairs);

// Percent-decoding ("+" stays "+"). Fails on "%" not followed by two hex digits.
Result<std::string> percentDecode(std::string_view s);

}  // namespace platform
