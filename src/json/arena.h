// arena.h
// The memory of a parsed document. Internal to the JSON module.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "json/document.h"

namespace json {

// Blocks of raw memory handed out front to back; everything is released with
// the document. Large blocks are mapped directly and asked to be backed by huge
// pages, so that building a large tree takes a few page faults rather than one
// per 4 KiB page.
struct Document::Arena {
    struct Block {
        Block* next;
        size_t bytes;  // usable bytes after the header
        bool mapped;
    };
    static constexpr size_t kHeader = (sizeof(Block) + 15) & ~size_t{15};
    static constexpr size_t kMapFrom = size_t{1} << 20;
    static constexpr size_t kHugePage = size_t{2} << 20;

    Block* head = nullptr;
    char* cur = nullptr;
    char* end = nullptr;
    size_t total = 0;
    size_t nextBytes;

    explicit Arena(size_t firstBytes) : nextBytes(std::max<size_t>(firstBytes, 4096)) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        while (head != nullptr) {
            Block* b = head;
            head = b->next;
            if (b->mapped) ::munmap(b, kHeader + b->bytes);
            else std::free(b);
        }
    }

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
    // Gives back the end of the most recent allocation [p, p + n): it keeps k bytes.
    void shrinkLast(char* p, size_t k) { cur = p + k; }

    char* grow(size_t n) {
        size_t bytes = std::max(nextBytes, n + 16);
        Block* b = nullptr;
        if (bytes >= kMapFrom) {
            // Whole huge pages: a mapping of such a size is placed on a huge
            // page boundary, so all of it can be backed by them.
            bytes = ((kHeader + bytes + kHugePage - 1) & ~(kHugePage - 1)) - kHeader;
            void* m = ::mmap(nullptr, kHeader + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) throw std::bad_alloc();
            ::madvise(m, kHeader + bytes, MADV_HUGEPAGE);
            b = static_cast<Block*>(m);
            b->mapped = true;
        } else {
            b = static_cast<Block*>(std::malloc(kHeader + bytes));
            if (b == nullptr) throw std::bad_alloc();
            b->mapped = false;
        }
        b->next = head;
        b->bytes = bytes;
        head = b;
        total += bytes;
        nextBytes = bytes * 2;
        char* data = reinterpret_cast<char*>(b) + kHeader;
        end = data + bytes;
        return data;
    }
};

}  // namespace json
