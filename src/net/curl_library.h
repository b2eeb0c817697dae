// curl_library.h
// libcurl, opened at run time. "libcurl.so.4" is not linked into the program: the
// first call of loadCurl opens it with dlopen and resolves the functions the HTTP
// client uses, so runs that never touch the network never load it. <curl/curl.h>
// supplies only types and constants.
#pragma once

// The functions are called through the table below, never through libcurl's own
// declarations, so its type-checking macros and deprecation marks do not apply.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#include <curl/curl.h>

#include <memory>

#include "base/error.h"

namespace platform {

// The libcurl functions in use, named after their C names without "curl_".
struct CurlLibrary {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
};

// Opens and initialises libcurl once per process (thread-safe); later calls return
// the same table, or the same error. The library stays open until exit. Fails with
// "cannot load libcurl.so.4 (needed for HTTP): <dlerror>", "libcurl.so.4 lacks
// <function>; libcurl 7.62 or later is needed" or "curl_global_init failed: ...".
Result<const CurlLibrary*> loadCurl();

// Owners of an easy handle and of a header list; each holds the function that frees it.
struct EasyCleanup {
    void (*fn)(CURL*) = nullptr;
    void operator()(CURL* h) const {
        if (h != nullptr) fn(h);
    }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
    void (*fn)(curl_slist*) = nullptr;
    void operator()(curl_slist* s) const {
        if (s != nullptr) fn(s);
    }
};
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

}  // namespace platform
