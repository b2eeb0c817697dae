// conninfo.h
// PostgreSQL connection strings, checked and shown without loading libpq. Both of
// libpq's forms are read exactly as libpq reads them:
//   a URI: postgresql://[user[:password]@][host[:port][,host[:port]...]][/dbname]
//          [?key=value&...] (or postgres://...), with %XX escapes in every part;
//   key=value pairs separated by white space, a value optionally in single quotes,
//          a backslash taking the next character literally.
// Error texts never quote any part of the string: it may hold a password.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Empty when `conninfo` is a well-formed URI or key=value string that libpq will
// parse without complaint, so none of libpq's parse errors (some of which repeat
// the whole URI) can occur later. Beyond libpq's own rules: ports are decimal, and
// keys (of pairs and URI parameters) are lower-case letters, digits and "_".
// Errors, for example: "connection string is neither a postgresql:// URI nor
// key=value pairs"; "connection URI has an invalid %-escape".
Result<void> checkConnString(std::string_view conninfo);

// `conninfo` for display, with every password removed: the password of a URI's
// user part and the "password" and "sslpassword" parameters (URI query parameters
// or key=value pairs). Everything else stays as written. Errors as checkConnString.
Result<std::string> redactConnString(std::string_view conninfo);

}  // namespace platform
