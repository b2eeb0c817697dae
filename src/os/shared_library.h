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
        const char* why = dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps dlerror's text per thread
        return fail(std::string("cannot load ") + name + " (needed for " + std::string(purpose) +
                    "): " + (why ? why : "unknown error"));
    }
    return lib;
}

// Binds the functions of one opened library to the pointers of a table, and
// remembers the first function the library lacks.
class SymbolBinder {
public:
    explicit SymbolBinder(void* lib) : lib_(lib) {}

    template <class F>
    void bind(const char* symbol, F& out) {
        if (missing_ != nullptr) return;
        void* sym = dlsym(lib_, symbol);
        if (sym == nullptr) {
            missing_ = symbol;
            return;
        }
        out = reinterpret_cast<F>(sym);
    }
    const char* missing() const { return missing_; }

private:
    void* lib_;
    const char* missing_ = nullptr;
};

// How to load one library's table of functions `Api`.
template <class Api>
struct LibraryRecipe {
    const char* name;          // the file dlopen looks for ("libcurl.so.4")
    std::string_view purpose;  // what it is needed for, in the error
    std::string_view lacking;  // added to "<name> lacks <function>" when a function is missing
    void (*bind)(SymbolBinder&, Api&);
    // Run once after binding; a non-empty result is the load's error.
    std::string (*init)(const Api&) = nullptr;
};

// The table of `recipe`'s library, loaded once per process (thread-safe) on the
// first call; every later call returns the same table or the same error.
template <class Api>
Result<const Api*> loadLibrary(const LibraryRecipe<Api>& recipe) {
    struct Loaded {
        Api api{};
        std::string error;  // empty when loaded
    };
    static const Loaded loaded = [&] {
        Loaded out;
        auto opened = openSharedLibrary(recipe.name, recipe.purpose);
        if (!opened) {
            out.error = opened.error().message();
            return out;
        }
        SymbolBinder binder(*opened);
        recipe.bind(binder, out.api);
        if (binder.missing() != nullptr)
            out.error = std::string(recipe.name) + " lacks " + binder.missing() + std::string(recipe.lacking);
        else if (recipe.init != nullptr)
            out.error = recipe.init(out.api);
        return out;
    }();
    if (!loaded.error.empty()) return fail(loaded.error);
    return &loaded.api;
}

}  // namespace platform
