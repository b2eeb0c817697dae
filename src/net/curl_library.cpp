#include "net/curl_library.h"

#include <string>

#include "os/shared_library.h"

namespace platform {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

struct Loaded {
    CurlLibrary curl;
    std::string error;  // empty when loaded
};

Loaded open() {
    Loaded out;
    auto opened = openSharedLibrary(kCurlLibrary, "HTTP");
    if (!opened) {
        out.error = opened.error().message();
        return out;
    }
    void* lib = *opened;
    CurlLibrary& c = out.curl;
    struct Need {
        const char* name;
        bool ok;
    };
    const Need needs[] = {
        {"curl_global_init", resolveSymbol(lib, "curl_global_init", c.global_init)},
        {"curl_easy_init", resolveSymbol(lib, "curl_easy_init", c.easy_init)},
        {"curl_easy_cleanup", resolveSymbol(lib, "curl_easy_cleanup", c.easy_cleanup)},
        {"curl_easy_setopt", resolveSymbol(lib, "curl_easy_setopt", c.easy_setopt)},
        {"curl_easy_perform", resolveSymbol(lib, "curl_easy_perform", c.easy_perform)},
        {"curl_easy_getinfo", resolveSymbol(lib, "curl_easy_getinfo", c.easy_getinfo)},
        {"curl_easy_strerror", resolveSymbol(lib, "curl_easy_strerror", c.easy_strerror)},
        {"curl_easy_reset", resolveSymbol(lib, "curl_easy_reset", c.easy_reset)},
        {"curl_slist_append", resolveSymbol(lib, "curl_slist_append", c.slist_append)},
        {"curl_slist_free_all", resolveSymbol(lib, "curl_slist_free_all", c.slist_free_all)},
    };
    for (const Need& n : needs) {
        if (!n.ok) {
            out.error = std::string(kCurlLibrary) + " lacks " + n.name + "; libcurl 7.62 or later is needed";
            return out;
        }
    }
    CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) out.error = std::string("curl_global_init failed: ") + c.easy_strerror(rc);
    return out;
}

}  // namespace

Result<const CurlLibrary*> loadCurl() {
    static const Loaded loaded = open();  // once per process, thread-safe
    if (!loaded.error.empty()) return fail(loaded.error);
    return &loaded.curl;
}

}  // namespace platform
