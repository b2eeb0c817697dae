// writer.h
// Writing JSON: compact or two-space-indented text. Generic objects are written
// with keys in ascending byte order; records write their own members in field
// order through the Writer. Options escape <, > and & as \u003c \u003e \u0026.
// U+2028/U+2029 are always escaped, invalid UTF-8 bytes in strings are written
// as \ufffd. Doubles use the shortest form that reads back as the same double:
// plain notation for 1e-6 <= |x| < 1e21, else exponent form like 1e+21.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/common.h"

namespace json {

// What the writer reads of a tree (a mutable Value or a parsed document's Node):
// a node's kind and scalar, an array's elements by index, an object's members
// in the order to write them, each with its `value` and a key that keyOf()
// gives.
template <class T>
concept Tree = requires(const T& v) {
    { v.kind() } -> std::same_as<Kind>;
    { v.asBool() } -> std::same_as<bool>;
    { v.asDouble() } -> std::same_as<double>;
    { v.asString() } -> std::convertible_to<std::string_view>;
    { v.asArray().size() } -> std::convertible_to<size_t>;
    { v.asArray()[0] } -> std::same_as<const T&>;
    { v.asObject().size() } -> std::convertible_to<size_t>;
    { keyOf(v.asObject().begin()[0]) } -> std::same_as<std::string_view>;
    { v.asObject().begin()[0].value } -> std::same_as<const T&>;
};

struct WriteOptions {
    bool indent = false;      // two spaces per level
    bool escapeHTML = false;  // <, > and & as \u003c, \u003e, \u0026
};

// Streaming writer. Records use beginObject()/key()/.../endObject() to write
// their fields in field order; whole trees go through value().
class Writer {
public:
    explicit Writer(WriteOptions opts) : opts_(opts) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    void string(std::string_view s);
    void integer(int64_t i);
    void number(double d);  // shortest form; NaN and infinities as null
    void boolean(bool b);
    void null();
    // A whole tree, objects in ascending key order (the order both trees keep).
    // Iterative, so any depth is safe. Defined for Value and Node.
    template <Tree T>
    void value(const T& v);
    // Inserts already valid JSON text; compacted (and HTML-escaped when the
    // options say so) or re-indented to fit the output form. Empty text writes
    // null. Text that is not valid JSON writes null and marks the writer failed.
    void rawValue(std::string_view text);
    // Inserts JSON text that is already in the form `form` gives: as it stands
    // when that is this writer's compact form, else through rawValue().
    void encodedValue(std::string_view text, WriteOptions form);
    // False once rawValue() was given text that is not valid JSON.
    bool ok() const { return ok_; }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    // Room for n bytes of output in all.
    void reserve(size_t n) { out_.reserve(n); }
    // Starts over with empty output, keeping the buffer.
    void clear() {
        out_.clear();
        stack_.clear();
        afterKey_ = false;
        ok_ = true;
    }

private:
    void beforeValue();
    void newline();

    WriteOptions opts_;
    std::string out_;
    struct Frame {
        bool object;
        bool empty;
    };
    std::vector<Frame> stack_;
    bool afterKey_ = false;
    bool ok_ = true;
};

class Value;

// Convenience: a generic value as text.
std::string encode(const Value& v, WriteOptions opts);

// Appends a JSON string literal for `s` (quotes included) with the writer's rules.
void appendQuoted(std::string& out, std::string_view s, bool escapeHTML);
// Appends a double in the writer's shortest form. NaN and infinities, which JSON
// cannot hold, are written as null.
void appendDouble(std::string& out, double d);

}  // namespace json
