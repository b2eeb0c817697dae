// shared_library.h
// Shared libraries opened at run time rather than linked, so that a run that does
// not need one never loads it: libcurl for HTTP, libpq for the database ledger.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Opens `name` for the life of the process: it is never closed, as handles made
// with it may live until exit. Fails with "cannot load <name> (needed for
// <purpose>): <dlerror>".
inline Result<void*> openSharedLibrary(const char* name, std::string_view purpose) {
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        return fail(std::string("cannot load ") + name + " (needed for " + std::string(purpose) +
                    "): " + (why ? why : "unknown error"));
    }
    return lib;
}

// Points `out` at the function `symbol` of `lib`; false when the library lacks it.
template <class F>
bool resolveSymbol(void* lib, const char* symbol, F& out) {
    void* sym = dlsym(lib, symbol);
    if (sym == nullptr) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace platform
