// proxy.h
// Which proxy, if any, a request goes through, chosen from the environment the way
// the common HTTP clients choose it.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace platform {

// The proxy for a request to scheme://host, or "" for a direct connection.
// HTTPS_PROXY/https_proxy serve https, HTTP_PROXY/http_proxy serve http, the
// upper-case name first. NO_PROXY/no_proxy is a comma list of host names or
// domain suffixes (".example.com" and "example.com" both cover sub.example.com;
// the latter also covers example.com itself), ports ignored, "*" for every host.
// localhost, 127.0.0.0/8 and ::1 are never proxied. `host` has no port and no
// IPv6 brackets.
std::string selectProxy(const Env& env, std::string_view scheme, std::string_view host);

}  // namespace platform
