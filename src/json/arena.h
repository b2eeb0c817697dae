// arena.h
// The memory of a parsed document. Internal to the JSON module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/document.h"

namespace json {

// Blocks of raw memory handed out front to back; everything is released with
// the document. Large blocks are mapped directly and asked to be backed by huge
// pages, so that building a large tree takes a few page faults rather than one
// per 4 KiB page. The largest mapped block of a released arena, up to
// kSpareMaxBytes, is kept (one for the process) for the next arena that needs a
// block of its size: a program that reads one large document after another then
// reuses memory already backed, as malloc would, instead of having the kernel
// map and clear fresh pages for each.
struct Document::Arena {
    struct Block {
        Block* next;
        size_t bytes;  // usable bytes after the header
        bool mapped;
    };
    static constexpr size_t kHeader = (sizeof(Block) + 15) & ~size_t{15};
    static constexpr size_t kMapFrom = size_t{1} << 20;
    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kSpareMaxBytes = size_t{32} << 20;

    Block* head = nullptr;
    char* cur = nullptr;
    char* end = nullptr;
    size_t total = 0;
    size_t nextBytes;

    explicit Arena(size_t firstBytes) : nextBytes(std::max<size_t>(firstBytes, 4096)) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    void* allocate(size_t n, size_t align) {
        char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(cur) + align - 1) & ~(align - 1));
        if (cur == nullptr || static_cast<size_t>(end - p) < n) p = grow(n);
        cur = p + n;
        return p;
    }
    template <class T>
    T* allocateArray(size_t n) {
        return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    }
    // Room to write into before knowing how much of it is kept: at least n
    // bytes from the returned position up to `end`. The writer keeps [p, e) with
    // keep(e); moreRoom() moves what it has written to a new block with at
    // least n bytes more.
    char* openRoom(size_t n) {
        if (cur == nullptr || static_cast<size_t>(end - cur) < n) cur = grow(n);
        return cur;
    }
    char* moreRoom(const char* from, const char* to, size_t n) {
        const auto used = static_cast<size_t>(to - from);
        cur = grow(2 * used + n);
        std::memcpy(cur, from, used);
        return cur;
    }
    void keep(char* e) { cur = e; }

    // Starts a new block with room for at least n bytes; throws std::bad_alloc.
    char* grow(size_t n);
};

}  // namespace json
