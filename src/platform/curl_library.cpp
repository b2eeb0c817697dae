#include "platform/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace platform {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

template <class F>
bool resolve(void* lib, const char* name, F& out) {
    void* sym = dlsym(lib, name);
    if (sym == nullptr) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

struct Loaded {
    CurlLibrary curl;
    std::string error;  // empty when loaded
};

Loaded open() {
    Loaded out;
    // Kept open for the life of the process: handles may live until exit.
    void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        out.error = std::string("cannot load ") + kCurlLibrary + " (needed for HTTP): " +
                    (why ? why : "unknown error");
        return out;
    }
    CurlLibrary& c = out.curl;
    struct Need {
        const char* name;
        bool ok;
    };
    const Need needs[] = {
        {"curl_global_init", resolve(lib, "curl_global_init", c.global_init)},
        {"curl_easy_init", resolve(lib, "curl_easy_init", c.easy_init)},
        {"curl_easy_cleanup", resolve(lib, "curl_easy_cleanup", c.easy_cleanup)},
        {"curl_easy_setopt", resolve(lib, "curl_easy_setopt", c.easy_setopt)},
        {"curl_easy_perform", resolve(lib, "curl_easy_perform", c.easy_perform)},
        {"curl_easy_getinfo", resolve(lib, "curl_easy_getinfo", c.easy_getinfo)},
        {"curl_easy_strerror", resolve(lib, "curl_easy_strerror", c.easy_strerror)},
        {"curl_easy_reset", resolve(lib, "curl_easy_reset", c.easy_reset)},
        {"curl_slist_append", resolve(lib, "curl_slist_append", c.slist_append)},
        {"curl_slist_free_all", resolve(lib, "curl_slist_free_all", c.slist_free_all)},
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
