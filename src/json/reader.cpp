// reader.cpp
// The reader: one pass over the text that builds a Document's nodes in its
// arena. Open containers collect their children on per-thread work stacks; a
// closing bracket copies them into the arena in one piece (an object's members
// sorted by key, repeated keys dropped), so every container's children end up
// contiguous and nothing is allocated per node. The reader is iterative, so
// nesting is bounded by kMaxDepth and never by the machine stack.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "json/arena.h"
#include "json/document.h"
#include "json/scan.h"

namespace json {

using namespace detail;

// Fills in nodes; the reader's only way to make them.
class NodeBuilder {
public:
    static void span(Node& n, size_t b, size_t e) {
        n.begin_ = static_cast<uint32_t>(b);
        n.end_ = static_cast<uint32_t>(e);
    }
    static void string(Node& n, const char* chars, size_t size) {
        n.kind_ = static_cast<uint8_t>(Kind::String);
        n.size_ = static_cast<uint32_t>(size);
        n.u_.chars = chars;
    }
    static void boolean(Node& n, bool b) {
        n.kind_ = static_cast<uint8_t>(Kind::Bool);
        n.u_.integer = b ? 1 : 0;
    }
    static void integer(Node& n, int64_t i, bool negativeZero) {
        n.kind_ = static_cast<uint8_t>(Kind::Number);
        n.flags_ = Node::kInteger | (negativeZero ? Node::kNegativeZero : 0);
        n.u_.integer = i;
    }
    static void number(Node& n, double d) {
        n.kind_ = static_cast<uint8_t>(Kind::Number);
        n.flags_ = 0;
        n.u_.number = d;
    }
    static void array(Node& n, const Node* elements, size_t size) {
        n.kind_ = static_cast<uint8_t>(Kind::Array);
        n.size_ = static_cast<uint32_t>(size);
        n.u_.elements = elements;
    }
    static void object(Node& n, const Field* fields, size_t size) {
        n.kind_ = static_cast<uint8_t>(Kind::Object);
        n.size_ = static_cast<uint32_t>(size);
        n.u_.fields = fields;
    }
};

namespace {

// An object member as the sort sees it: its key's prefix (keyPrefix()), which
// orders most keys without looking further, and its position in the source.
struct SortKey {
    uint64_t prefix;
    uint32_t index;
};

// Work stacks of the reader. Each thread keeps one set between documents, so
// that parsing many messages does not regrow them every time.
struct ReaderStacks {
    struct Frame {
        bool object;
        uint32_t start;  // first index in elements or fields
        uint32_t begin;  // source offset of the opening bracket
    };
    std::vector<Frame> frames;
    std::vector<Node> elements;    // finished elements of open arrays
    std::vector<Field> fields;     // members of open objects
    std::vector<SortKey> sortKeys;  // scratch for sorting an object's members

    // Empties the stacks; gives back the memory of ones grown beyond kKeepBytes.
    void reset() {
        frames.clear();
        elements.clear();
        fields.clear();
        if (elements.capacity() * sizeof(Node) > kKeepBytes) elements = {};
        if (fields.capacity() * sizeof(Field) > kKeepBytes) fields = {};
        if (sortKeys.capacity() * sizeof(SortKey) > kKeepBytes) sortKeys = {};
        if (frames.capacity() * sizeof(Frame) > kKeepBytes) frames = {};
    }
    static constexpr size_t kKeepBytes = size_t{1} << 20;
};

using B = NodeBuilder;

class Reader {
public:
    Reader(std::string_view text, ReaderStacks& stacks, Document::Arena& arena)
        : base_(text.data()), p_(text.data()), end_(text.data() + text.size()), arena_(arena),
          frames_(stacks.frames), elements_(stacks.elements), fields_(stacks.fields), keys_(stacks.sortKeys) {}

    // The root node, in the arena; nullptr with error() set on failure.
    const Node* run();
    std::string& error() { return err_; }

private:
    using Frame = ReaderStacks::Frame;

    size_t offset(const char* p) const { return static_cast<size_t>(p - base_); }
    const Node* fail(std::string msg) {
        err_ = std::move(msg);
        return nullptr;
    }

    Node& slot();
    bool parseString(const char*& chars, size_t& size);
    bool parseStringSlow(const char* start, const char* from, const char*& chars, size_t& size);
    bool parseNumber(Node& out);
    bool parseNumberGeneral(Node& out);
    bool readKey();
    void closeArray();
    void closeObject();
    uint64_t keyPrefix(const Field& f) const;

    const char* base_;
    const char* p_;
    const char* end_;
    Document::Arena& arena_;
    std::string err_;
    std::vector<Frame>& frames_;
    std::vector<Node>& elements_;
    std::vector<Field>& fields_;
    std::vector<SortKey>& keys_;
    Node root_;
};

// Where the next value goes: the root, the open member or a new element.
inline Node& Reader::slot() {
    if (frames_.empty()) return root_;
    if (frames_.back().object) return fields_.back().value;
    return elements_.emplace_back();
}

// p_ is at the opening quote. On success p_ is after the closing quote and
// [chars, chars + size) holds the decoded text: in the source when it needed no
// decoding, else in the arena.
inline bool Reader::parseString(const char*& chars, size_t& size) {
    const char* start = p_ + 1;
    const char* p = start;
    for (;;) {
        p = skipPlain<true>(p, end_);
        if (p == end_) {
            err_ = kUnexpectedEnd;
            return false;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            chars = start;
            size = static_cast<size_t>(p - start);
            p_ = p + 1;
            return true;
        }
        if (c >= 0x80) {
            const size_t n =
                utf8Length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) break;
            p += n;
            continue;
        }
        break;  // escape, control character: decode the hard way
    }
    return parseStringSlow(start, p, chars, size);
}

// [start, from) is already known to be plain, valid text. The decoded text goes
// straight into the arena's free room, moved to a larger block should it run
// short. Each turn starts with at least 32 bytes of room: copyPlain() leaves 16
// of them, and an escape, a rune or U+FFFD takes at most 4.
bool Reader::parseStringSlow(const char* start, const char* from, const char*& chars, size_t& size) {
    constexpr size_t kMinRoom = 32;
    const auto known = static_cast<size_t>(from - start);
    char* out = arena_.openRoom(known + 8 * kMinRoom);
    std::memcpy(out, start, known);
    char* o = out + known;
    const char* p = from;
    const auto* uend = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
        if (static_cast<size_t>(arena_.end - o) < kMinRoom) {
            char* moved = arena_.moreRoom(out, o, 8 * kMinRoom);
            o = moved + (o - out);
            out = moved;
        }
        copyPlain(p, end_, o, arena_.end);
        if (p == end_) {
            err_ = kUnexpectedEnd;
            return false;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            p_ = p + 1;
            chars = out;
            size = static_cast<size_t>(o - out);
            arena_.keep(o);
            return true;
        }
        if (c >= 0x80) {
            const size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p), uend);
            if (n == 0) {
                std::memcpy(o, kReplacement.data(), 3);
                o += 3;
                ++p;
            } else {
                std::memcpy(o, p, n);
                o += n;
                p += n;
            }
            continue;
        }
        if (c < 0x20) {
            err_ = invalidChar(static_cast<char>(c), "in string literal");
            return false;
        }
        if (c != '\\') continue;  // a plain byte: copyPlain() ran short of room
        const char* next = scanEscape(p, end_, err_);
        if (next == nullptr) return false;
        switch (p[1]) {
            case '"': *o++ = '"'; break;
            case '\\': *o++ = '\\'; break;
            case '/': *o++ = '/'; break;
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'n': *o++ = '\n'; break;
            case 'r': *o++ = '\r'; break;
            case 't': *o++ = '\t'; break;
            default: {
                uint32_t r = 0;
                for (int i = 2; i < 6; ++i) r = r * 16 + static_cast<uint32_t>(hexValue(p[i]));
                if (r >= 0xD800 && r <= 0xDFFF) {
                    // A high surrogate pairs only with an immediately following low one.
                    uint32_t lo = 0;
                    bool paired = false;
                    if (r < 0xDC00 && end_ - next >= 6 && next[0] == '\\' && next[1] == 'u') {
                        paired = true;
                        for (int i = 2; i < 6 && paired; ++i) {
                            const int h = hexValue(next[i]);
                            if (h < 0) paired = false;
                            else lo = lo * 16 + static_cast<uint32_t>(h);
                        }
                        paired = paired && lo >= 0xDC00 && lo <= 0xDFFF;
                    }
                    if (paired) {
                        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                        next += 6;
                    } else {
                        r = 0xFFFD;
                    }
                }
                o = encodeRune(o, r);
            }
        }
        p = next;
    }
}

// p_ is at '-' or a digit. Any number, and the error of a malformed one.
bool Reader::parseNumberGeneral(Node& out) {
    const char* start = p_;
    const NumberScan s = scanNumber(p_, end_, err_);
    if (s.end == nullptr) return false;
    p_ = s.end;
    const auto len = static_cast<size_t>(s.end - start);
    if (s.plainInteger) {
        // Up to 18 digits cannot overflow int64; the double conversion of an
        // integer is correctly rounded.
        const bool neg = *start == '-';
        const size_t digits = len - (neg ? 1 : 0);
        if (digits <= 18) {
            int64_t v = 0;
            for (const char* q = start + (neg ? 1 : 0); q != s.end; ++q) v = v * 10 + (*q - '0');
            B::integer(out, neg ? -v : v, neg && v == 0);
            return true;
        }
        int64_t v = 0;
        auto r = std::from_chars(start, s.end, v);
        if (r.ec == std::errc() && r.ptr == s.end) {
            B::integer(out, v, false);
            return true;
        }
    }
    double d = 0;
    auto r = std::from_chars(start, s.end, d);
    if (r.ec == std::errc::result_out_of_range) {
        if (overflows(start, s.end)) {
            err_ = "number " + std::string(start, len) + " is out of range";
            return false;
        }
        // Underflow reads as zero.
        B::number(out, *start == '-' ? -0.0 : 0.0);
        return true;
    }
    if (r.ec != std::errc() || r.ptr != s.end) {
        err_ = "invalid number " + std::string(start, len);
        return false;
    }
    B::number(out, d);
    return true;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// p_ is at '-' or a digit. The common forms are read in one pass that checks
// the grammar as scanNumber() does and gathers the digits: integers of up to 18
// digits, and numbers whose digits make at most 2^53 with a power of ten a
// double holds exactly, which one multiplication or division then rounds
// correctly. Anything else, malformed numbers included, takes the general path.
inline bool Reader::parseNumber(Node& out) {
    const char* const start = p_;
    const char* q = start;
    const bool neg = *q == '-';
    if (neg) ++q;
    const char* const first = q;
    uint64_t m = 0;
    if (q != end_ && *q == '0') {
        ++q;
    } else {
        for (; q != end_ && isDigit(*q); ++q) m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    size_t digits = static_cast<size_t>(q - first);
    if (digits == 0) return parseNumberGeneral(out);
    const bool fraction = q != end_ && *q == '.';
    const bool exponent = !fraction && q != end_ && (*q == 'e' || *q == 'E');
    if (!fraction && !exponent) {
        if (digits > 18) return parseNumberGeneral(out);
        const auto v = static_cast<int64_t>(m);
        B::integer(out, neg ? -v : v, neg && v == 0);
        p_ = q;
        return true;
    }
    int exp10 = 0;
    if (fraction) {
        const char* f = ++q;
        for (; q != end_ && isDigit(*q); ++q) m = m * 10 + static_cast<uint64_t>(*q - '0');
        if (q == f) return parseNumberGeneral(out);
        digits += static_cast<size_t>(q - f);
        exp10 = -static_cast<int>(q - f);
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
        ++q;
        bool negative = false;
        if (q != end_ && (*q == '+' || *q == '-')) negative = *q++ == '-';
        const char* e = q;
        int value = 0;
        for (; q != end_ && isDigit(*q) && q - e < 4; ++q) value = value * 10 + (*q - '0');
        if (q == e || (q != end_ && isDigit(*q))) return parseNumberGeneral(out);
        exp10 += negative ? -value : value;
    }
    if (digits > 19 || m > (uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return parseNumberGeneral(out);
    double d = static_cast<double>(m);
    d = exp10 < 0 ? d / kExactPow10[-exp10] : d * kExactPow10[exp10];
    B::number(out, neg ? -d : d);
    p_ = q;
    return true;
}

// p_ is at the opening quote of a key; reads the key and the colon after it.
inline bool Reader::readKey() {
    const Frame& f = frames_.back();
    Field& m = fields_.emplace_back();
    m.order = static_cast<uint32_t>(fields_.size() - 1 - f.start);
    size_t size = 0;
    if (!parseString(m.keyChars, size)) return false;
    m.keySize = static_cast<uint32_t>(size);
    p_ = skipWs(p_, end_);
    if (p_ == end_) {
        err_ = kUnexpectedEnd;
        return false;
    }
    if (*p_ != ':') {
        err_ = invalidChar(*p_, "after object key");
        return false;
    }
    ++p_;
    return true;
}

void Reader::closeArray() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const size_t n = elements_.size() - f.start;
    Node* dst = nullptr;
    if (n > 0) {
        dst = arena_.allocateArray<Node>(n);
        std::memcpy(static_cast<void*>(dst), elements_.data() + f.start, n * sizeof(Node));
        elements_.resize(f.start);
    }
    Node& v = slot();
    B::array(v, dst, n);
    B::span(v, f.begin, offset(p_));
}

// The first eight bytes of a key as a big-endian number, zero-padded: two keys
// whose prefixes differ compare as their prefixes do.
inline uint64_t Reader::keyPrefix(const Field& f) const {
    const auto at = reinterpret_cast<uintptr_t>(f.keyChars);
    const auto size = std::min<size_t>(f.keySize, 8);
    if constexpr (kLittle) {
        // Keys read in place are followed by more text; read eight bytes when
        // they are there and drop those past the key.
        if (at >= reinterpret_cast<uintptr_t>(base_) && reinterpret_cast<uintptr_t>(end_) - at >= 8) {
            uint64_t w = load8(f.keyChars);
            if (size < 8) w &= (uint64_t{1} << (8 * size)) - 1;
            return std::byteswap(w);
        }
    }
    uint64_t w = 0;
    for (size_t i = 0; i < 8; ++i) w = w << 8 | (i < size ? static_cast<unsigned char>(f.keyChars[i]) : 0u);
    return w;
}

void Reader::closeObject() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const Field* src = fields_.data() + f.start;
    size_t n = fields_.size() - f.start;
    Field* dst = nullptr;
    if (n > 0) {
        keys_.resize(n);
        for (size_t i = 0; i < n; ++i) keys_[i] = SortKey{keyPrefix(src[i]), static_cast<uint32_t>(i)};
        auto less = [src](const SortKey& a, const SortKey& b) {
            return a.prefix != b.prefix ? a.prefix < b.prefix : src[a.index].key() < src[b.index].key();
        };
        bool ascending = true;
        for (size_t i = 1; i < n && ascending; ++i) ascending = less(keys_[i - 1], keys_[i]);
        dst = arena_.allocateArray<Field>(n);
        if (ascending) {
            std::memcpy(static_cast<void*>(dst), src, n * sizeof(Field));
        } else {
            // Sort positions, then copy each member once. Of equal keys
            // (adjacent after the stable sort, in source order) the last is kept.
            if (n <= 16) {
                for (size_t i = 1; i < n; ++i) {
                    const SortKey x = keys_[i];
                    size_t j = i;
                    for (; j > 0 && less(x, keys_[j - 1]); --j) keys_[j] = keys_[j - 1];
                    keys_[j] = x;
                }
            } else {
                std::stable_sort(keys_.begin(), keys_.end(), less);
            }
            size_t w = 0;
            for (size_t i = 0; i < n; ++i) {
                if (i + 1 < n && keys_[i].prefix == keys_[i + 1].prefix &&
                    src[keys_[i].index].key() == src[keys_[i + 1].index].key())
                    continue;
                std::memcpy(static_cast<void*>(dst + w), src + keys_[i].index, sizeof(Field));
                ++w;
            }
            n = w;
        }
        fields_.resize(f.start);
    }
    Node& v = slot();
    B::object(v, dst, n);
    B::span(v, f.begin, offset(p_));
}

const Node* Reader::run() {
    for (;;) {
        // A value is expected here.
        p_ = skipWs(p_, end_);
        if (p_ == end_) return fail(std::string(kUnexpectedEnd));
        const char* start = p_;
        char c = *p_;
        if (c == '[' || c == '{') {
            if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return fail(std::string(kTooDeep));
            const bool object = c == '{';
            frames_.push_back(Frame{object, static_cast<uint32_t>(object ? fields_.size() : elements_.size()),
                                    static_cast<uint32_t>(offset(p_))});
            ++p_;
            p_ = skipWs(p_, end_);
            if (p_ == end_) return fail(std::string(kUnexpectedEnd));
            if (object) {
                if (*p_ == '"') {
                    if (!readKey()) return nullptr;
                    continue;
                }
                if (*p_ != '}') return fail(invalidChar(*p_, "looking for beginning of object key string"));
                ++p_;
                closeObject();
            } else {
                if (*p_ != ']') continue;
                ++p_;
                closeArray();
            }
        } else {
            // Scalars are decoded straight into their place in the tree.
            Node* v;
            if (c == '"') {
                const char* chars = nullptr;
                size_t size = 0;
                if (!parseString(chars, size)) return nullptr;
                v = &slot();
                B::string(*v, chars, size);
            } else if (c == '-' || isDigit(c)) {
                v = &slot();
                if (!parseNumber(*v)) return nullptr;
            } else if (c == 't' || c == 'f' || c == 'n') {
                const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                const char* e = scanLiteral(p_, end_, word, err_);
                if (e == nullptr) return nullptr;
                p_ = e;
                v = &slot();
                if (c != 'n') B::boolean(*v, c == 't');
            } else {
                return fail(invalidChar(c, "looking for beginning of value"));
            }
            B::span(*v, offset(start), offset(p_));
        }
        // After a value: close containers until one wants another element.
        for (;;) {
            p_ = skipWs(p_, end_);
            if (frames_.empty()) {
                if (p_ != end_) return fail(invalidChar(*p_, "after top-level value"));
                Node* root = arena_.allocateArray<Node>(1);
                *root = root_;
                return root;
            }
            if (p_ == end_) return fail(std::string(kUnexpectedEnd));
            const bool object = frames_.back().object;
            c = *p_;
            if (c == ',') {
                ++p_;
                if (object) {
                    p_ = skipWs(p_, end_);
                    if (p_ == end_) return fail(std::string(kUnexpectedEnd));
                    if (*p_ != '"') return fail(invalidChar(*p_, "looking for beginning of object key string"));
                    if (!readKey()) return nullptr;
                }
                break;
            }
            if (object && c == '}') {
                ++p_;
                closeObject();
            } else if (!object && c == ']') {
                ++p_;
                closeArray();
            } else {
                return fail(invalidChar(c, object ? "after object key:value pair" : "after array element"));
            }
        }
    }
}

// The first block of a document's arena: the tree of a typical document takes
// about as many bytes as its text.
size_t firstArenaBytes(size_t textBytes) { return textBytes + textBytes / 4 + 1024; }

}  // namespace

Result<Document> Document::parse(std::string_view text) {
    if (text.size() >= kMaxDocumentBytes) return platform::fail("JSON text of 1 GiB or more");
    thread_local ReaderStacks stacks;
    // The stacks are emptied on every way out, running out of memory included, so
    // the next parse on this thread starts clean.
    struct resetOnExit {
        ReaderStacks& stacks;
        ~resetOnExit() { stacks.reset(); }
    } resetStacks{stacks};
    Document doc;
    doc.arena_ = std::make_unique<Arena>(firstArenaBytes(text.size()));
    doc.text_ = text;
    Reader reader(text, stacks, *doc.arena_);
    doc.root_ = reader.run();
    if (doc.root_ == nullptr) return platform::fail(std::move(reader.error()));
    return doc;
}

Result<Document> Document::parseOwned(std::string text) {
    auto owned = std::make_unique<std::string>(std::move(text));
    auto doc = parse(std::string_view(*owned));
    if (doc) doc->owned_ = std::move(owned);
    return doc;
}

Result<Value> parse(std::string_view text) {
    auto doc = Document::parse(text);
    if (!doc) return platform::fail(doc.error());
    return doc->root().toValue();
}

}  // namespace json
