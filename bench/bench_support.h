// bench_support.h
// Pieces the benchmarks share.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// A private scratch directory for one benchmark, removed afterwards.
struct ScratchState {
    ScratchState() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
    }
    ~ScratchState() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ScratchState(const ScratchState&) = delete;
    ScratchState& operator=(const ScratchState&) = delete;
    std::string dir;
};

}  // namespace bench
