// json.h
// The project's JSON reader and writer.
//
// Reading: Document::parse() accepts exactly one JSON value with white space
// around it and builds a read-only tree of Nodes in one arena per document;
// parse() gives the same tree as a mutable Value. Every parsed value remembers the byte span of its
// source text, so a caller can capture a member's undecoded text (raw()). Numbers
// are doubles; a number written as a plain integer that fits signed 64 bits also
// keeps that exact integer (isInteger()/integer()). Invalid UTF-8 inside strings
// decodes with each bad byte as U+FFFD, as does an unpaired surrogate escape.
// Nesting deeper than kMaxDepth levels, a number outside the double range and any
// syntax fault are decoding errors, never crashes.
//
// Objects keep their members sorted by key, one member per key: of repeated keys
// the last one counts. Each member remembers its position in the source so that
// record decoding can pick "the last member that matches without regard to case".
//
// Writing: Writer produces compact or two-space-indented text. Generic objects are
// written with keys in ascending byte order; records write their own members in
// field order through the Writer. Options escape <, > and & as \u003c \u003e
// \u0026. U+2028/U+2029 are always escaped, invalid UTF-8 bytes in strings are
// written as \ufffd. Doubles use the shortest form that reads back as the same
// double: plain notation for 1e-6 <= |x| < 1e21, else exponent form like 1e+21.
//
// Raw text: valid(), reindent() and compact() work on text without re-encoding:
// keys keep their order, strings and numbers keep their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace json {

using platform::Error;
using platform::Result;

inline constexpr int kMaxDepth = 10000;

enum class Kind { Null, Bool, Number, String, Array, Object };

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

struct Number {
    double value = 0;
    int64_t integer = 0;
    bool isInteger = false;  // written as a plain integer that fits int64
};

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

// ---- parsed documents ----

class Node;
struct Field;

// The members of a parsed object: sorted by key in ascending byte order, one
// per key (of repeated keys the last one in the source).
class Fields {
public:
    Fields() = default;
    Fields(const Field* first, size_t n) : first_(first), n_(n) {}

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const Field* begin() const { return first_; }
    const Field* end() const;

    const Node* find(std::string_view key) const;  // exact key
    // As Object::findField: the exact key, else the last key in the source
    // equal to `name` without regard to case.
    const Node* findField(std::string_view name) const;

private:
    const Field* first_ = nullptr;
    size_t n_ = 0;
};

// One value of a parsed document. Nodes live in their Document's arena and are
// only ever used by reference; the accessors of another kind give an empty or
// zero result.
class Node {
public:
    Kind kind() const { return static_cast<Kind>(kind_); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    bool asBool() const { return isBool() && u_.integer != 0; }
    Number asNumber() const;
    double asDouble() const { return asNumber().value; }
    std::string_view asString() const { return isString() ? std::string_view(u_.chars, size_) : std::string_view(); }
    std::span<const Node> asArray() const {
        return isArray() ? std::span<const Node>(u_.elements, size_) : std::span<const Node>();
    }
    Fields asObject() const { return isObject() ? Fields(u_.fields, size_) : Fields(); }

    // Source span [begin, end) of the value's text.
    size_t begin() const { return begin_; }
    size_t end() const { return end_; }

    // A mutable copy (spans included).
    Value toValue() const;

private:
    friend class NodeBuilder;

    enum Flag : uint8_t { kInteger = 1, kNegativeZero = 2 };

    uint32_t begin_ = 0;
    uint32_t end_ = 0;
    uint8_t kind_ = 0;
    uint8_t flags_ = 0;
    uint32_t size_ = 0;  // string bytes, elements or members
    union {
        const char* chars;
        const Node* elements;
        const Field* fields;
        int64_t integer;  // also a boolean's value
        double number;
    } u_{.integer = 0};
};

struct Field {
    std::string_view key() const { return std::string_view(keyChars, keySize); }

    const char* keyChars;
    uint32_t keySize;
    uint32_t order;  // position in the source object
    Node value;
};

inline const Field* Fields::end() const { return first_ + n_; }

// One parsed JSON text: an arena holding every node, members in place (each
// container's children contiguous) and the strings that needed decoding. A
// string without escapes or invalid UTF-8 is not copied: it points into the
// source text, so the text must outlive a document parsed from a string_view.
// Texts of kMaxDocumentBytes or more are refused.
class Document {
public:
    static constexpr size_t kMaxDocumentBytes = size_t{1} << 30;

    // Exactly one JSON value, white space (space, tab, CR, LF) around it
    // allowed. Error messages name the fault, e.g. "unexpected end of JSON
    // input" or "invalid character 'x' looking for beginning of value".
    static Result<Document> parse(std::string_view text);
    // The same, the document keeping the text (moved in, not copied).
    static Result<Document> parseOwned(std::string text);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Node& root() const { return *root_; }
    std::string_view text() const { return text_; }
    // The undecoded text of a node of this document.
    std::string_view raw(const Node& n) const { return text_.substr(n.begin(), n.end() - n.begin()); }
    // Bytes the arena holds (allocated, not necessarily touched).
    size_t arenaBytes() const;

    struct Arena;

private:
    Document();

    std::unique_ptr<Arena> arena_;
    std::unique_ptr<std::string> owned_;
    std::string_view text_;
    const Node* root_ = nullptr;
};

// ---- reading ----

// Exactly one JSON value, as Document::parse, given as a mutable Value.
Result<Value> parse(std::string_view text);

// The undecoded text of a parsed node.
inline std::string_view raw(std::string_view source, const Node& v) {
    return source.substr(v.begin(), v.end() - v.begin());
}

// The undecoded text of a parsed value.
inline std::string_view raw(std::string_view source, const Value& v) {
    return source.substr(v.begin(), v.end() - v.begin());
}

// Record decoding helpers. Each leaves `out` unchanged for null and fails with a
// message naming the field for a value of the wrong kind.
Result<void> readString(const Value& v, std::string_view field, std::string& out);
Result<void> readInt64(const Value& v, std::string_view field, int64_t& out);  // integers only
Result<void> readBool(const Value& v, std::string_view field, bool& out);

// ---- raw text ----

// Syntax only, as the raw-text functions see it: exactly one value, nesting at
// most kMaxDepth. Unlike parse() it does not convert numbers, so a number
// outside the double range (1e400) is valid here though parse() refuses it.
bool valid(std::string_view text);
// Re-indents one valid JSON value with two spaces per level, ": " after keys,
// {} and [] for empty containers. Fails when the text is not valid JSON.
Result<std::string> reindent(std::string_view text);
// The re-indented form of `text`, as reindent() gives it, handed to `sink` in
// pieces of about kReindentChunkBytes as it is produced, so that the whole
// output is never held (deep nesting makes it far larger than the text). The
// text is checked as it goes: when it is not valid JSON the error comes back
// after some output may have been given, so a caller that must write nothing
// then checks valid() first. `tail` is appended to the last piece. A sink
// error stops the writing and comes back unchanged.
inline constexpr size_t kReindentChunkBytes = size_t{1} << 20;
Result<void> reindentTo(std::string_view text, std::string_view tail,
                        const std::function<Result<void>(std::string_view)>& sink);
// Removes white space between tokens; with escapeHTML, <, > and & inside strings
// become \u003c, \u003e, \u0026, and U+2028/U+2029 become \u2028/\u2029.
Result<std::string> compact(std::string_view text, bool escapeHTML);

// ---- writing ----

struct WriteOptions {
    bool indent = false;      // two spaces per level
    bool escapeHTML = false;  // <, > and & as \u003c, \u003e, \u0026
};

// Streaming writer. Records use beginObject()/key()/.../endObject() to write
// their fields in field order; generic Values go through value().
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
    void value(const Value& v);  // objects in ascending key order
    void value(const Node& v);   // likewise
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

// Convenience: a generic value as text.
std::string encode(const Value& v, WriteOptions opts);

// Appends a JSON string literal for `s` (quotes included) with the writer's rules.
void appendQuoted(std::string& out, std::string_view s, bool escapeHTML);
// Appends a double in the writer's shortest form. NaN and infinities, which JSON
// cannot hold, are written as null.
void appendDouble(std::string& out, double d);

}  // namespace json
