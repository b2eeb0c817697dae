// value.h
// The mutable value tree: what record decoding reads and what callers build to
// write. Objects keep their members sorted by key, one member per key: of
// repeated keys the last one counts. Each member remembers its position in the
// source so that record decoding can pick "the last member that matches without
// regard to case". A parsed value remembers the byte span of its source text,
// so a caller can capture a member's undecoded text (raw()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/common.h"

namespace json {

class Value;

struct Member;

// An object: members sorted by key, keys unique.
class Object {
public:
    // Defined after Member is complete (some compilers instantiate them early).
    Object();
    ~Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;

    const Value* find(std::string_view key) const;  // exact key
    Value* find(std::string_view key);
    // The member a record field named `name` takes: the exact key when present,
    // otherwise the key equal without regard to ASCII and Unicode case that came
    // last in the source.
    const Value* findField(std::string_view name) const;

    // Insert or replace.
    void set(std::string key, Value value);
    bool erase(std::string_view key);

    size_t size() const;
    bool empty() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

    // Parser use: append in source order, then finish() sorts and removes
    // repeated keys keeping the last.
    std::vector<Member>& membersForBuild() { return members_; }
    void finish();

private:
    std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(double d) : v_(Number{d, 0, false}) {}
    Value(int64_t i) : v_(Number{static_cast<double>(i), i, true}) {}
    Value(int i) : Value(static_cast<int64_t>(i)) {}
    Value(Number n) : v_(n) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    // Copying, comparing, writing and destroying a deeply nested tree do not
    // recurse once per level, so any parsed value is safe on a small stack.
    ~Value() {
        if (v_.index() >= static_cast<size_t>(Kind::Array)) releaseChildren();
    }
    Value(const Value& o) : begin_(o.begin_), end_(o.end_) {
        if (o.v_.index() >= static_cast<size_t>(Kind::Array)) copyTree(o);
        else v_ = o.v_;
    }
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& o) {
        if (this != &o) *this = Value(o);
        return *this;
    }
    Value& operator=(Value&&) noexcept = default;

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    bool asBool() const { return std::get<bool>(v_); }
    const Number& asNumber() const { return std::get<Number>(v_); }
    double asDouble() const { return std::get<Number>(v_).value; }
    const std::string& asString() const { return std::get<std::string>(v_); }
    std::string& asString() { return std::get<std::string>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const Object& asObject() const { return std::get<Object>(v_); }
    Object& asObject() { return std::get<Object>(v_); }

    // Source span [begin, end) of a parsed value; both 0 for built values.
    size_t begin() const { return begin_; }
    size_t end() const { return end_; }
    void setSpan(size_t b, size_t e) {
        begin_ = b;
        end_ = e;
    }

    friend bool operator==(const Value& a, const Value& b);

private:
    friend class Node;  // builds copies of parsed nodes in place

    void releaseChildren() noexcept;
    void copyTree(const Value& o);

    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

struct Member {
    std::string key;
    Value value;
    uint32_t order = 0;  // position in the source object
};

inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;

// Builds an object from pairs (later pairs replace earlier ones).
Object makeObject(std::initializer_list<std::pair<std::string, Value>> members);

// The undecoded text of a parsed value.
inline std::string_view raw(std::string_view source, const Value& v) {
    return source.substr(v.begin(), v.end() - v.begin());
}

// A member's key, as the writer asks for it of either tree.
inline std::string_view keyOf(const Member& m) { return m.key; }

}  // namespace json
