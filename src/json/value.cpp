// value.cpp
// The mutable value tree. Copying, comparing and destroying are iterative (or
// recursive only to a small depth), so any parsed value is safe on a small stack.
#include "json/value.h"

#include <algorithm>
#include <cstddef>

#include "base/utf8.h"

namespace json {

namespace {

// Depth of nested container destruction on this thread; beyond a small bound
// the children are released through a work list instead of recursion.
thread_local int tDestroyDepth = 0;
constexpr int kRecursiveDestroyDepth = 64;

bool hasChildren(const Value& v) {
    if (v.isArray()) return !v.asArray().empty();
    if (v.isObject()) return !v.asObject().empty();
    return false;
}

}  // namespace

// The kinds are checked before each std::get_if: std::get could throw, and this
// runs in destructors.
void Value::releaseChildren() noexcept {
    if (!hasChildren(*this)) return;
    if (tDestroyDepth < kRecursiveDestroyDepth) {
        ++tDestroyDepth;
        if (isArray()) std::get_if<Array>(&v_)->clear();
        else std::get_if<Object>(&v_)->membersForBuild().clear();
        --tDestroyDepth;
        return;
    }
    // Deep: move every nested container to a flat list, then destroy them one by one.
    std::vector<Value> work;
    auto take = [&work](Value& v) {
        if (v.isArray()) {
            for (Value& c : *std::get_if<Array>(&v.v_))
                if (hasChildren(c)) work.push_back(std::move(c));
        } else if (v.isObject()) {
            for (Member& m : std::get_if<Object>(&v.v_)->membersForBuild())
                if (hasChildren(m.value)) work.push_back(std::move(m.value));
        }
    };
    take(*this);
    while (!work.empty()) {
        Value v = std::move(work.back());
        work.pop_back();
        take(v);
    }
}

void Value::copyTree(const Value& o) {
    struct Task {
        const Value* src;
        Value* dst;
    };
    std::vector<Task> work{{&o, this}};
    while (!work.empty()) {
        Task t = work.back();
        work.pop_back();
        t.dst->begin_ = t.src->begin_;
        t.dst->end_ = t.src->end_;
        // Containers are sized once, so the addresses handed to `work` stay valid.
        if (t.src->isArray()) {
            const Array& from = t.src->asArray();
            Array& to = t.dst->v_.emplace<Array>(from.size());
            for (size_t i = 0; i < from.size(); ++i) work.push_back({&from[i], &to[i]});
        } else if (t.src->isObject()) {
            const Object& from = t.src->asObject();
            auto& to = t.dst->v_.emplace<Object>().membersForBuild();
            to.resize(from.size());
            size_t i = 0;
            for (const Member& m : from) {
                to[i].key = m.key;
                to[i].order = m.order;
                work.push_back({&m.value, &to[i].value});
                ++i;
            }
        } else {
            t.dst->v_ = t.src->v_;
        }
    }
}

bool operator==(const Value& a, const Value& b) {
    std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        if (x->kind() != y->kind()) return false;
        switch (x->kind()) {
            case Kind::Null: break;
            case Kind::Bool:
                if (x->asBool() != y->asBool()) return false;
                break;
            case Kind::Number:
                if (x->asDouble() != y->asDouble()) return false;
                break;
            case Kind::String:
                if (x->asString() != y->asString()) return false;
                break;
            case Kind::Array: {
                const Array& p = x->asArray();
                const Array& q = y->asArray();
                if (p.size() != q.size()) return false;
                for (size_t i = 0; i < p.size(); ++i) work.emplace_back(&p[i], &q[i]);
                break;
            }
            case Kind::Object: {
                const Object& p = x->asObject();
                const Object& q = y->asObject();
                if (p.size() != q.size()) return false;
                auto it = q.begin();
                for (const Member& m : p) {
                    if (m.key != it->key) return false;
                    work.emplace_back(&m.value, &it->value);
                    ++it;
                }
                break;
            }
        }
    }
    return true;
}

namespace {
struct KeyLess {
    bool operator()(const Member& m, std::string_view k) const { return std::string_view(m.key) < k; }
};
}  // namespace

// Objects up to this size are searched in order: most keys asked for are
// absent, and a length seldom matches, so few bytes are compared at all.
constexpr size_t kScanMembers = 12;

const Value* Object::find(std::string_view key) const {
    if (members_.size() <= kScanMembers) {
        for (const Member& m : members_)
            if (m.key.size() == key.size() && std::string_view(m.key) == key) return &m.value;
        return nullptr;
    }
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->key == key) return &it->value;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value* Object::findField(std::string_view name) const {
    if (const Value* v = find(name)) return v;
    const Member* best = nullptr;
    for (const Member& m : members_) {
        if ((best == nullptr || m.order > best->order) && platform::equalFold(m.key, name)) best = &m;
    }
    return best != nullptr ? &best->value : nullptr;
}

void Object::set(std::string key, Value value) {
    uint32_t order = 0;
    for (const Member& m : members_) order = std::max(order, m.order + 1);
    auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        it->order = order;
        return;
    }
    members_.insert(it, Member{std::move(key), std::move(value), order});
}

bool Object::erase(std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it == members_.end() || it->key != key) return false;
    members_.erase(it);
    return true;
}

size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
std::vector<Member>::const_iterator Object::end() const { return members_.end(); }

void Object::finish() {
    auto& m = members_;
    size_t n = m.size();
    if (n < 2) return;
    bool ascending = true;
    for (size_t i = 1; i < n; ++i) {
        if (!(m[i - 1].key < m[i].key)) {
            ascending = false;
            break;
        }
    }
    if (ascending) return;
    auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (n <= 16) {
        // Insertion sort: stable, and cheap for the small objects that dominate.
        for (size_t i = 1; i < n; ++i) {
            if (!less(m[i], m[i - 1])) continue;
            Member tmp = std::move(m[i]);
            size_t j = i;
            while (j > 0 && less(tmp, m[j - 1])) {
                m[j] = std::move(m[j - 1]);
                --j;
            }
            m[j] = std::move(tmp);
        }
    } else {
        std::stable_sort(m.begin(), m.end(), less);
    }
    // Of equal keys (adjacent now, in source order) keep the last.
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + 1 < n && m[i].key == m[i + 1].key) continue;
        if (w != i) m[w] = std::move(m[i]);
        ++w;
    }
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(w), m.end());
}

Object makeObject(std::initializer_list<std::pair<std::string, Value>> members) {
    Object o;
    auto& m = o.membersForBuild();
    m.reserve(members.size());
    uint32_t order = 0;
    for (const auto& [k, v] : members) m.push_back(Member{k, v, order++});
    o.finish();
    return o;
}

}  // namespace json
