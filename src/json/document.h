// document.h
// The read-only document: Document::parse() accepts exactly one JSON value with
// white space around it and builds a read-only tree of Nodes in one arena per
// document; parse() gives the same tree as a mutable Value. Every parsed value
// remembers the byte span of its source text, so a caller can capture a
// member's undecoded text (raw()). Numbers are doubles; a number written as a
// plain integer that fits signed 64 bits also keeps that exact integer
// (Number::isInteger). Invalid UTF-8 inside strings decodes with each bad byte
// as U+FFFD, as does an unpaired surrogate escape. Nesting deeper than
// kMaxDepth levels, a number outside the double range and any syntax fault are
// decoding errors, never crashes. Objects keep their members sorted by key, one
// per key (the last of repeated keys), each remembering its source position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "json/common.h"
#include "json/value.h"

namespace json {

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


// Exactly one JSON value, as Document::parse, given as a mutable Value.
Result<Value> parse(std::string_view text);

// The undecoded text of a parsed node.
inline std::string_view raw(std::string_view source, const Node& v) {
    return source.substr(v.begin(), v.end() - v.begin());
}

// A member's key, as the writer asks for it of either tree.
inline std::string_view keyOf(const Field& f) { return f.key(); }

}  // namespace json
