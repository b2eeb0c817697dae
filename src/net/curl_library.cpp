#include "net/curl_library.h"

#include <string>

#include "os/shared_library.h"

namespace platform {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

void bindCurl(SymbolBinder& b, CurlLibrary& c) {
    b.bind("curl_global_init", c.global_init);
    b.bind("curl_easy_init", c.easy_init);
    b.bind("curl_easy_cleanup", c.easy_cleanup);
    b.bind("curl_easy_setopt", c.easy_setopt);
    b.bind("curl_easy_perform", c.easy_perform);
    b.bind("curl_easy_getinfo", c.easy_getinfo);
    b.bind("curl_easy_strerror", c.easy_strerror);
    b.bind("curl_easy_reset", c.easy_reset);
    b.bind("curl_slist_append", c.slist_append);
    b.bind("curl_slist_free_all", c.slist_free_all);
}

std::string initCurl(const CurlLibrary& c) {
    CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return std::string("curl_global_init failed: ") + c.easy_strerror(rc);
    return {};
}

}  // namespace

Result<const CurlLibrary*> loadCurl() {
    return loadLibrary<CurlLibrary>(
        {kCurlLibrary, "HTTP", "; libcurl 7.62 or later is needed", bindCurl, initCurl});
}

}  // namespace platform
