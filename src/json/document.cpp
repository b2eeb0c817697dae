// document.cpp
// The read-only document: the memory of its arena, access to its nodes and
// members, lookup by key and copies as mutable Values. Reading text into a
// document is the reader's job (reader.cpp).
#include "json/document.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "json/arena.h"
#include "base/utf8.h"

namespace json {

namespace {

using Block = Document::Arena::Block;

// The kept block (see Arena), or nullptr.
std::atomic<Block*> gSpare{nullptr};

void unmap(Block* b) { ::munmap(b, Document::Arena::kHeader + b->bytes); }

}  // namespace

Document::Arena::~Arena() {
    Block* keep = nullptr;
    while (head != nullptr) {
        Block* b = head;
        head = b->next;
        if (!b->mapped) {
            std::free(b);
        } else if (b->bytes <= kSpareMaxBytes && (keep == nullptr || b->bytes > keep->bytes)) {
            if (keep != nullptr) unmap(keep);
            keep = b;
        } else {
            unmap(b);
        }
    }
    if (keep == nullptr) return;
    // Of the kept block and the one released here the larger stays.
    Block* old = gSpare.exchange(keep, std::memory_order_acq_rel);
    if (old == nullptr) return;
    if (old->bytes > keep->bytes) {
        old = gSpare.exchange(old, std::memory_order_acq_rel);
        if (old == nullptr) return;
    }
    unmap(old);
}

char* Document::Arena::grow(size_t n) {
    size_t bytes = std::max(nextBytes, n + 16);
    Block* b = nullptr;
    if (bytes >= kMapFrom) {
        // Whole huge pages: a mapping of such a size is placed on a huge page
        // boundary, so all of it can be backed by them.
        bytes = ((kHeader + bytes + kHugePage - 1) & ~(kHugePage - 1)) - kHeader;
        if (gSpare.load(std::memory_order_relaxed) != nullptr) {
            Block* spare = gSpare.exchange(nullptr, std::memory_order_acq_rel);
            if (spare != nullptr && spare->bytes >= bytes) {
                b = spare;
                bytes = spare->bytes;
            } else if (spare != nullptr) {
                // Too small for this arena: keep it for the next, unless another
                // block was kept meanwhile.
                if (Block* other = gSpare.exchange(spare, std::memory_order_acq_rel); other != nullptr) unmap(other);
            }
        }
        if (b == nullptr) {
            void* m = ::mmap(nullptr, kHeader + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) throw std::bad_alloc();
            ::madvise(m, kHeader + bytes, MADV_HUGEPAGE);
            b = static_cast<Block*>(m);
            b->mapped = true;
        }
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

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

size_t Document::arenaBytes() const { return arena_ ? arena_->total : 0; }

Number Node::asNumber() const {
    if (!isNumber()) return {};
    if (flags_ & kInteger) return Number{(flags_ & kNegativeZero) ? -0.0 : static_cast<double>(u_.integer), u_.integer, true};
    return Number{u_.number, 0, false};
}

namespace {

struct FieldKeyLess {
    bool operator()(const Field& f, std::string_view k) const { return f.key() < k; }
};

}  // namespace

const Node* Fields::find(std::string_view key) const {
    if (n_ <= 8) {
        // Keys ascend, so the scan ends at the first key whose first byte is
        // greater: most lookups of a missing key cost one comparison.
        const auto first = key.empty() ? 0 : static_cast<unsigned char>(key[0]);
        for (const Field& f : *this) {
            if (f.keySize == key.size() && std::memcmp(f.keyChars, key.data(), key.size()) == 0) return &f.value;
            if (f.keySize > 0 && static_cast<unsigned char>(f.keyChars[0]) > first) break;
        }
        return nullptr;
    }
    const Field* it = std::lower_bound(begin(), end(), key, FieldKeyLess{});
    return it != end() && it->key() == key ? &it->value : nullptr;
}

const Node* Fields::findField(std::string_view name) const {
    if (const Node* v = find(name)) return v;
    const Field* best = nullptr;
    for (const Field& f : *this) {
        if ((best == nullptr || f.order > best->order) && platform::equalFold(f.key(), name)) best = &f;
    }
    return best != nullptr ? &best->value : nullptr;
}

Value Node::toValue() const {
    // Scalars are copied where they stand; containers go on a work list, so a
    // deeply nested document does not recurse.
    struct Task {
        const Node* src;
        Value* dst;
    };
    std::vector<Task> work;
    auto copy = [&work](const Node& n, Value& dst) {
        dst.begin_ = n.begin_;
        dst.end_ = n.end_;
        switch (n.kind()) {
            case Kind::Null: break;
            case Kind::Bool: dst.v_.emplace<bool>(n.u_.integer != 0); break;
            case Kind::Number: dst.v_.emplace<Number>(n.asNumber()); break;
            case Kind::String: dst.v_.emplace<std::string>(n.u_.chars, n.size_); break;
            case Kind::Array:
            case Kind::Object: work.push_back({&n, &dst}); break;
        }
    };
    Value out;
    copy(*this, out);
    while (!work.empty()) {
        const Task t = work.back();
        work.pop_back();
        const Node& n = *t.src;
        // Containers are sized once, so the addresses handed to `work` stay valid.
        if (n.isArray()) {
            Array& a = t.dst->v_.emplace<Array>(n.size_);
            for (size_t i = 0; i < n.size_; ++i) copy(n.u_.elements[i], a[i]);
        } else {
            auto& m = t.dst->v_.emplace<Object>().membersForBuild();
            m.resize(n.size_);
            for (size_t i = 0; i < n.size_; ++i) {
                const Field& f = n.u_.fields[i];
                m[i].key.assign(f.keyChars, f.keySize);
                m[i].order = f.order;
                copy(f.value, m[i].value);
            }
        }
    }
    return out;
}

}  // namespace json
