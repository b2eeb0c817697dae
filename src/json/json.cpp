// json.cpp
// Reader, writer and raw-text formatter. The reader and the raw formatter are
// iterative (an explicit stack of open containers), so input nesting is bounded
// by kMaxDepth and never by the machine stack.
#include "json/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <sys/mman.h>
#include <system_error>

#include "json/scan.h"

namespace json {

using namespace detail;

namespace {

// Depth of nested container destruction on this thread; beyond a small bound
// the children are released through a work list instead of recursion.
thread_local int tDestroyDepth = 0;
// A release that begins with 64 others already running on this thread takes the work-list path,
// which keeps the machine stack bounded however deep the tree is.
constexpr int kRecursiveDestroyDepth = 64;

// An empty container counts as childless, so releaseChildren() neither raises the depth for it nor
// queues it.
bool hasChildren(const Value& v) {
    if (v.isArray()) return !v.asArray().empty();
    if (v.isObject()) return !v.asObject().empty();
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value and Object

void Value::releaseChildren() noexcept {
    if (!hasChildren(*this)) return;
    if (tDestroyDepth < kRecursiveDestroyDepth) {
        // Raised around clear() because destroying the children can lead back into this method for
        // the next level down.
        ++tDestroyDepth;
        if (isArray()) asArray().clear();
        else asObject().membersForBuild().clear();
        --tDestroyDepth;
        return;
    }
    // Deep: move every nested container to a flat list, then destroy them one by one.
    std::vector<Value> work;
    // Moves out just those children that have children of their own. Scalars and empty containers
    // stay behind and go with their parent, so the list holds nothing that is trivial to destroy.
    auto take = [&work](Value& v) {
        if (v.isArray()) {
            for (Value& c : v.asArray())
                if (hasChildren(c)) work.push_back(std::move(c));
        } else if (v.isObject()) {
            for (Member& m : v.asObject().membersForBuild())
                if (hasChildren(m.value)) work.push_back(std::move(m.value));
        }
    };
    take(*this);
    while (!work.empty()) {
        // Taken into a local before take() runs, since take() pushes to `work` and may reallocate
        // it. By the time v goes out of scope its nested containers sit in `work`, so destroying v
        // does not descend into them.
        Value v = std::move(work.back());
        work.pop_back();
        take(v);
    }
}

// Copies with an explicit stack of source and destination pairs, so depth costs heap memory and
// not machine stack. `o` must not lie inside this value: emplace() discards the destination's old
// content before the children of `o` are read.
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
            // Creates the full number of default values at once; their content is filled in when
            // the matching tasks are popped.
            Array& to = t.dst->v_.emplace<Array>(from.size());
            for (size_t i = 0; i < from.size(); ++i) work.push_back({&from[i], &to[i]});
        } else if (t.src->isObject()) {
            const Object& from = t.src->asObject();
            auto& to = t.dst->v_.emplace<Object>().membersForBuild();
            to.resize(from.size());
            size_t i = 0;
            for (const Member& m : from) {
                to[i].key = m.key;
                // The source position is copied too, so findField() picks the same member in the
                // copy as in the original.
                to[i].order = m.order;
                work.push_back({&m.value, &to[i].value});
                ++i;
            }
        } else {
            t.dst->v_ = t.src->v_;
        }
    }
}

// Compares structure and content with an explicit stack. Source spans and member positions do not
// count, so {"a":1,"b":2} equals {"b":2,"a":1}. Numbers compare as doubles: 1 equals 1.0, and a
// NaN makes two trees unequal.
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
                // Both member lists are sorted with one entry per key, so equal objects match
                // position by position and no lookup is needed. Equal sizes, checked above, keep
                // `it` inside q.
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
// Compares a member with a bare string_view, so a lookup builds no temporary string.
struct KeyLess {
    bool operator()(const Member& m, std::string_view k) const { return std::string_view(m.key) < k; }
};
}  // namespace

// Binary search, which relies on the sorted order. Members added through membersForBuild() can be
// found reliably only after finish() has run.
const Value* Object::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->key == key) return &it->value;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    // The cast is sound because this overload is called on a non-const object.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// Tries the exact key by binary search, then scans the whole list, since keys equal without regard
// to case need not be neighbours. With "Name" at position 0 and "NAME" at position 2, looking up
// "name" gives the value of "NAME".
const Value* Object::findField(std::string_view name) const {
    if (const Value* v = find(name)) return v;
    const Member* best = nullptr;
    for (const Member& m : members_) {
        // The cheap position test comes first, so the case-folding comparison is skipped for
        // members that could not win anyway.
        if ((best == nullptr || m.order > best->order) && platform::equalFold(m.key, name)) best = &m;
    }
    return best != nullptr ? &best->value : nullptr;
}

void Object::set(std::string key, Value value) {
    uint32_t order = 0;
    // The new position is one above the highest in use: positions 0 and 3 give 4, an empty object
    // gives 0. A size-based number would not do, because erase() and dropped duplicates leave
    // gaps.
    for (const Member& m : members_) order = std::max(order, m.order + 1);
    auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
    // Replacing a value also moves the member to the last position, as if the key had been
    // repeated at the end of the source.
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        it->order = order;
        return;
    }
    // Inserting at the lower bound keeps the list sorted. It may shift or reallocate the members,
    // so pointers obtained earlier from find() must not be used afterwards.
    members_.insert(it, Member{std::move(key), std::move(value), order});
}

// Returns false when the key is absent. The other members keep their position numbers; the gap is
// harmless because positions are only compared with one another.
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

// Establishes the order that find(), set(), erase() and operator== depend on. It must run after
// the list from membersForBuild() has been filled, and the members must have been appended in
// source order, since the choice among repeated keys rests on that order.
void Object::finish() {
    auto& m = members_;
    size_t n = m.size();
    if (n < 2) return;
    bool ascending = true;
    for (size_t i = 1; i < n; ++i) {
        // The comparison is strict, so two equal neighbours also count as out of order and reach
        // the duplicate removal below.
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
            // A member not smaller than its predecessor is in place already. Equal keys stop here
            // too, which keeps them in source order.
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
        // Skipping a member whose successor has the same key leaves the last of each group. Keys
        // a, b, a at positions 0, 1, 2 sort to a0, a2, b1, and a2 and b1 remain.
        if (i + 1 < n && m[i].key == m[i + 1].key) continue;
        // Until the first duplicate w equals i, and the test avoids moving a member onto itself.
        if (w != i) m[w] = std::move(m[i]);
        ++w;
    }
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(w), m.end());
}

// Positions follow the order of the list, and of repeated keys the last one wins through finish().
// Keys and values are copied, because the elements of an initializer_list are const.
Object makeObject(std::initializer_list<std::pair<std::string, Value>> members) {
    Object o;
    auto& m = o.membersForBuild();
    m.reserve(members.size());
    uint32_t order = 0;
    for (const auto& [k, v] : members) m.push_back(Member{k, v, order++});
    o.finish();
    return o;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

}  // namespace

// A null is accepted and leaves `out` untouched, so a default set by the caller survives. Another
// kind fails with a message naming both the kind and the field, again without changing `out`.
Result<void> readString(const Value& v, std::string_view field, std::string& out) {
    if (v.isNull()) return {};
    if (!v.isString())
        return platform::fail(std::string("cannot decode ") + kindName(v.kind()) + " into string field " + std::string(field));
    out = v.asString();
    return {};
}

// Follows readString() for null and for the wrong kind. A number is taken only if it carries an
// exact integer; the double is never rounded to make it fit.
Result<void> readInt64(const Value& v, std::string_view field, int64_t& out) {
    if (v.isNull()) return {};
    if (!v.isNumber())
        return platform::fail(std::string("cannot decode ") + kindName(v.kind()) + " into integer field " + std::string(field));
    const Number& n = v.asNumber();
    if (!n.isInteger) {
        // The message shows the number as appendDouble() writes it, which may differ from its
        // spelling in the source.
        std::string text;
        appendDouble(text, n.value);
        return platform::fail("cannot decode number " + text + " into integer field " + std::string(field));
    }
    out = n.integer;
    return {};
}

// Null leaves `out` as it was, as in readString(); numbers and strings are not converted to a
// truth value.
Result<void> readBool(const Value& v, std::string_view field, bool& out) {
    if (v.isNull()) return {};
    if (!v.isBool())
        return platform::fail(std::string("cannot decode ") + kindName(v.kind()) + " into boolean field " + std::string(field));
    out = v.asBool();
    return {};
}

// ---------------------------------------------------------------------------
// Raw text: one streaming pass that validates and, unless only validating,
// writes the compact or indented form straight into the output buffer.

namespace {

// The mode is a template argument, so the tests for writing and indenting inside run() are settled
// at compile time and plain validation carries no output code.
enum class RawMode { Validate, Compact, Indent };

// Output buffers from this size on are worth backing with huge pages.
constexpr size_t kHugeAdviceBytes = size_t{8} << 20;

// Fills out[pos, cap) and stops at a token boundary when the room runs short,
// so the caller can grow the buffer and resume.
template <RawMode mode>
class RawFormatter {
public:
    // NeedRoom is a pause and not a failure: the formatter still stands before the token that did
    // not fit, and run() can be called again once there is room.
    enum class Status { Done, NeedRoom, Error };

    // baseDepth shifts the indented lines to the right by that many levels, for text placed inside
    // containers that are already open. The formatter keeps pointers into `text`, which must
    // therefore outlive it.
    RawFormatter(std::string_view text, bool escapeHTML, size_t baseDepth)
        : p_(text.data()), end_(text.data() + text.size()), escapeHTML_(escapeHTML), baseDepth_(baseDepth) {}

    // Writes from out[pos] on and advances pos past what it wrote. Between calls the buffer may
    // move and pos may be reset, because the formatter remembers its place in the input and not in
    // the output.
    Status run(char* out, size_t& pos, size_t cap);
    // Meaningful after NeedRoom: the free bytes wanted beyond pos, not the total size of the
    // buffer.
    size_t needed() const { return needed_; }
    // Bytes of input read so far.
    size_t consumed(const char* begin) const { return static_cast<size_t>(p_ - begin); }
    // A mutable reference, so that a caller can move the message out.
    std::string& error() { return err_; }

private:
    // Names what may come next. The First states also accept the closing bracket and the Next
    // states do not, which is how "[1,]" and a trailing comma in an object are refused.
    enum class State : uint8_t { TopValue, FirstElem, NextElem, MemberValue, FirstKey, NextKey, AfterValue, Done };

    // Room that indentation and punctuation around one token can take.
    size_t frameRoom() const { return 2 * (baseDepth_ + stack_.size()) + 8; }
    const char* scanString(const char* p, size_t& outLen);
    void writeString(char* out, size_t& pos, const char* s, const char* e);
    // Does no bounds check. It writes 1 + 2 * depth bytes, so the caller must have tested
    // frameRoom() first; the 8 spare bytes there cover the line break and the punctuation around a
    // token.
    void newline(char* out, size_t& pos, size_t depth) {
        out[pos++] = '\n';
        std::memset(out + pos, ' ', 2 * depth);
        pos += 2 * depth;
    }

    const char* p_;
    const char* end_;
    bool escapeHTML_;
    size_t baseDepth_;
    // Its size is the current nesting depth, and its last byte decides which closing bracket is
    // accepted.
    std::string stack_;  // '{' or '[' per open container
    State state_ = State::TopValue;
    size_t needed_ = 0;
    std::string err_;
};

// p at the opening quote. Returns the position after the closing quote, or
// nullptr. outLen receives the written length (HTML escapes included).
template <RawMode mode>
const char* RawFormatter<mode>::scanString(const char* p, size_t& outLen) {
    const char* start = p;
    size_t extra = 0;
    ++p;
    for (;;) {
        p = skipPlain<false>(p, end_);
        if (p == end_) {
            err_ = kUnexpectedEnd;
            return nullptr;
        }
        char c = *p;
        if (c == '"') {
            ++p;
            break;
        }
        if (c == '\\') {
            // scanEscape() steps over the whole escape, so an escaped quote cannot be taken for
            // the end of the string. On failure the message is already in err_.
            p = scanEscape(p, end_, err_);
            if (p == nullptr) return nullptr;
            continue;
        }
        // Whatever else stops skipPlain() is not allowed unescaped inside a string.
        err_ = invalidChar(c, "in string literal");
        return nullptr;
    }
    if (mode == RawMode::Compact && escapeHTML_) {
        for (const char* q = start; q != p; ++q) {
            char c = *q;
            if (c == '<' || c == '>' || c == '&') extra += 5;
            else if (c == '\xE2' && p - q >= 3 && q[1] == '\x80' && (q[2] == '\xA8' || q[2] == '\xA9')) extra += 3;
        }
    }
    outLen = static_cast<size_t>(p - start) + extra;
    return p;
}

// Copies the token [s, e) of whatever type, without a bounds check: the caller has already made
// room for the length scanString() or the other scanners gave. Outside strings no byte needs
// escaping, so numbers, literals and brackets pass unchanged.
template <RawMode mode>
void RawFormatter<mode>::writeString(char* out, size_t& pos, const char* s, const char* e) {
    if (mode != RawMode::Compact || !escapeHTML_) {
        std::memcpy(out + pos, s, static_cast<size_t>(e - s));
        pos += static_cast<size_t>(e - s);
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (const char* q = s; q != e; ++q) {
        char c = *q;
        if (c == '<' || c == '>' || c == '&') {
            std::memcpy(out + pos, "\\u00", 4);
            out[pos + 4] = kHex[(static_cast<unsigned char>(c) >> 4) & 15];
            out[pos + 5] = kHex[c & 15];
            pos += 6;
        } else if (c == '\xE2' && e - q >= 3 && q[1] == '\x80' && (q[2] == '\xA8' || q[2] == '\xA9')) {
            std::memcpy(out + pos, q[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
            pos += 6;
            // Skips two of the three bytes; the loop's own increment skips the other.
            q += 2;
        } else {
            out[pos++] = c;
        }
    }
}

// Handles one token per turn. The room test comes before a change to the output, the stack or the
// state, so after NeedRoom the same token is simply scanned again. Keep that order when adding a
// case, or a resumed run would write or pop something twice.
template <RawMode mode>
typename RawFormatter<mode>::Status RawFormatter<mode>::run(char* out, size_t& pos, size_t cap) {
    constexpr bool write = mode != RawMode::Validate;
    constexpr bool indent = mode == RawMode::Indent;
    auto fail = [this](std::string msg) {
        err_ = std::move(msg);
        return Status::Error;
    };
    for (;;) {
        p_ = skipWs(p_, end_);
        // Tested before the end-of-input check, because here the end of the text is the expected
        // outcome; in the other states it means a value is incomplete.
        if (state_ == State::Done) {
            if (p_ != end_) return fail(invalidChar(*p_, "after top-level value"));
            return Status::Done;
        }
        if (p_ == end_) return fail(std::string(kUnexpectedEnd));
        char c = *p_;
        const char* tokEnd = nullptr;
        size_t tokLen = 0;

        if (state_ == State::AfterValue) {
            // The stack cannot be empty here: each place that sets AfterValue chooses Done instead
            // when no container is open.
            bool object = stack_.back() == '{';
            if (c == ',') {
                if constexpr (write) {
                    if (cap - pos < frameRoom()) {
                        needed_ = frameRoom();
                        return Status::NeedRoom;
                    }
                    out[pos++] = ',';
                }
                ++p_;
                state_ = object ? State::NextKey : State::NextElem;
                continue;
            }
            if (c != (object ? '}' : ']'))
                return fail(invalidChar(c, object ? "after object key:value pair" : "after array element"));
            if constexpr (write) {
                if (cap - pos < frameRoom()) {
                    needed_ = frameRoom();
                    return Status::NeedRoom;
                }
                // Popped before the line break, so the bracket is indented like the line that
                // opened the container. The room was computed with the deeper level and is more
                // than enough.
                stack_.pop_back();
                if constexpr (indent) newline(out, pos, baseDepth_ + stack_.size());
                out[pos++] = c;
            } else {
                stack_.pop_back();
            }
            ++p_;
            state_ = stack_.empty() ? State::Done : State::AfterValue;
            continue;
        }

        if (state_ == State::FirstKey || state_ == State::NextKey) {
            // An empty object closes without a line break and stays {} in the indented form as
            // well.
            if (state_ == State::FirstKey && c == '}') {
                if constexpr (write) {
                    if (cap - pos < frameRoom()) {
                        needed_ = frameRoom();
                        return Status::NeedRoom;
                    }
                    out[pos++] = '}';
                }
                stack_.pop_back();
                ++p_;
                state_ = stack_.empty() ? State::Done : State::AfterValue;
                continue;
            }
            if (c != '"') return fail(invalidChar(c, "looking for beginning of object key string"));
            tokEnd = scanString(p_, tokLen);
            if (tokEnd == nullptr) return Status::Error;
            // The colon is located before anything is written, so key and colon form one step and
            // a fault between them is reported without waiting for room. White space between them
            // is dropped.
            const char* colon = skipWs(tokEnd, end_);
            if (colon == end_) return fail(std::string(kUnexpectedEnd));
            if (*colon != ':') return fail(invalidChar(*colon, "after object key"));
            if constexpr (write) {
                if (cap - pos < tokLen + frameRoom()) {
                    needed_ = tokLen + frameRoom();
                    return Status::NeedRoom;
                }
                if constexpr (indent) newline(out, pos, baseDepth_ + stack_.size());
                writeString(out, pos, p_, tokEnd);
                out[pos++] = ':';
                if constexpr (indent) out[pos++] = ' ';
            }
            p_ = colon + 1;
            state_ = State::MemberValue;
            continue;
        }

        // A value (or, right after '[', the closing bracket).
        bool newlineFirst = state_ == State::FirstElem || state_ == State::NextElem;
        // Accepted directly after '[' only; an empty array is written as [] in both forms.
        if (state_ == State::FirstElem && c == ']') {
            if constexpr (write) {
                if (cap - pos < frameRoom()) {
                    needed_ = frameRoom();
                    return Status::NeedRoom;
                }
                out[pos++] = ']';
            }
            stack_.pop_back();
            ++p_;
            state_ = stack_.empty() ? State::Done : State::AfterValue;
            continue;
        }
        State next = State::AfterValue;
        if (c == '{' || c == '[') {
            // Checked before the push, so kMaxDepth containers may be open at once and one more is
            // an error.
            if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return fail(std::string(kTooDeep));
            tokEnd = p_ + 1;
            tokLen = 1;
            next = c == '{' ? State::FirstKey : State::FirstElem;
        } else if (c == '"') {
            tokEnd = scanString(p_, tokLen);
            if (tokEnd == nullptr) return Status::Error;
        } else if (c == '-' || isDigit(c)) {
            NumberScan s = scanNumber(p_, end_, err_);
            if (s.end == nullptr) return Status::Error;
            tokEnd = s.end;
            tokLen = static_cast<size_t>(tokEnd - p_);
        } else if (c == 't' || c == 'f' || c == 'n') {
            tokEnd = scanLiteral(p_, end_, c == 't' ? "true" : c == 'f' ? "false" : "null", err_);
            if (tokEnd == nullptr) return Status::Error;
            tokLen = static_cast<size_t>(tokEnd - p_);
        } else {
            return fail(invalidChar(c, "looking for beginning of value"));
        }
        if constexpr (write) {
            if (cap - pos < tokLen + frameRoom()) {
                needed_ = tokLen + frameRoom();
                return Status::NeedRoom;
            }
            if constexpr (indent) {
                // Elements start on their own line, while a member's value follows its key. The
                // container being opened is not on the stack yet, so an element of a top-level
                // array gets depth 1, or two spaces.
                if (newlineFirst) newline(out, pos, baseDepth_ + stack_.size());
            }
            writeString(out, pos, p_, tokEnd);
        }
        (void)newlineFirst;
        // Pushed after writing, because the line break above needs the depth of the parent.
        if (next != State::AfterValue) stack_.push_back(c);
        p_ = tokEnd;
        // A top-level scalar such as 5 leaves the stack empty and goes straight to Done, as
        // AfterValue needs an open container.
        state_ = next == State::AfterValue && stack_.empty() ? State::Done : next;
    }
}

// `op` receives the buffer and n, and returns the length the string shall have. Bytes already in
// the string are kept, which lets formatRaw() continue after growing. The fallback gives the same
// result but also zero-fills the new part.
template <class Op>
void resizeAndOverwrite(std::string& s, size_t n, Op op) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    s.resize_and_overwrite(n, op);
#else
    s.resize(n);
    s.resize(op(s.data(), n));
#endif
}

// Advises the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages: a large output buffer then takes a few page faults instead of one per
// 4 KiB, which dominates the cost of writing it on some virtual machines.
void adviseHugePages(char* p, size_t n) {
    // The start is rounded up and the end down to 2 MiB, so memory outside the range is not
    // touched. For p at 3 MiB and n of 5 MiB the advice covers 4 MiB to 8 MiB; a range without a
    // whole page gives end <= begin and no call.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    // The result is ignored on purpose: this is a hint, and the buffer works the same if the
    // kernel declines.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Appends the formatted form of `text` to `out`; on failure `out` is left as it
// was and `err` tells why.
//
// Room: the indented form of ordinary documents is at most about twice the
// input (compact input gains a line break and indentation per token), the
// compact form is at most the input plus HTML escapes. Only the bytes written
// become resident; the rest of the reserve is address space. When the room runs
// out, the buffer grows to what the rest of the input needs at the rate seen so
// far, so that even a long, deeply nested document is copied about once.
template <RawMode mode>
bool formatRaw(std::string& out, std::string_view text, bool escapeHTML, size_t baseDepth, std::string& err) {
    // The formatter lives outside the loop, so a retry resumes where the last one stopped. `text`
    // must not view `out`, whose storage is replaced while the text is still being read.
    RawFormatter<mode> f(text, escapeHTML, baseDepth);
    const size_t original = out.size();
    size_t pos = original;
    // For 800 bytes of input the compact form starts with 800 + 100 + 256 = 1156 bytes beyond what
    // `out` already holds.
    size_t cap = original + (mode == RawMode::Indent ? 2 * text.size() : text.size() + text.size() / 8) + 256;
    for (;;) {
        typename RawFormatter<mode>::Status st{};
        // Returning pos cuts the string to the finished bytes, so the next round has no stale tail
        // to deal with.
        resizeAndOverwrite(out, cap, [&](char* buf, size_t n) {
            if (n - pos >= kHugeAdviceBytes) adviseHugePages(buf + pos, n - pos);
            st = f.run(buf, pos, n);
            return pos;
        });
        if (st == RawFormatter<mode>::Status::Done) return true;
        if (st == RawFormatter<mode>::Status::Error) {
            out.resize(original);
            err = std::move(f.error());
            return false;
        }
        const size_t read = f.consumed(text.data());
        // The added ones avoid a division by zero before anything is read. With 5999 bytes written
        // from 999 of 2999 read, the rate is 6000 / 1000 = 6, and the remaining 2000 bytes are
        // given 6 * 2000 * 1.25 = 15000.
        const double rate = static_cast<double>(pos - original + 1) / static_cast<double>(read + 1);
        const auto rest = static_cast<size_t>(rate * static_cast<double>(text.size() - read) * 1.25);
        // Leaves at least needed() bytes free, so the waiting token fits next time, and grows by a
        // quarter or more, so the number of copies stays small even when the estimate is too low.
        cap = std::max({pos + rest + f.needed() + 4096, pos + f.needed(), cap + cap / 4});
    }
}

}  // namespace

// A null buffer of size 0 is fine here, because the Validate mode neither writes nor asks for
// room; a single run() gives the final answer.
bool valid(std::string_view text) {
    RawFormatter<RawMode::Validate> f(text, false, 0);
    size_t pos = 0;
    return f.run(nullptr, pos, 0) == RawFormatter<RawMode::Validate>::Status::Done;
}

// Changes white space between tokens and nothing else: strings and numbers keep their source
// spelling. Text that is not exactly one JSON value is an error.
Result<std::string> reindent(std::string_view text) {
    std::string out, err;
    if (!formatRaw<RawMode::Indent>(out, text, false, 0, err)) return platform::fail(std::move(err));
    return out;
}

// Indents like reindent() but passes the result on in chunks, so memory does not grow with the
// size of the output. The text is validated along the way: on a syntax error the sink may already
// have received the beginning. The view given to the sink lasts for that call, as the buffer is
// reused.
Result<void> reindentTo(std::string_view text, std::string_view tail,
                        const std::function<Result<void>(std::string_view)>& sink) {
    using Formatter = RawFormatter<RawMode::Indent>;
    Formatter f(text, false, 0);
    std::string buf(kReindentChunkBytes, '\0');
    size_t pos = 0;
    for (;;) {
        const Formatter::Status st = f.run(buf.data(), pos, buf.size());
        if (st == Formatter::Status::Error) return platform::fail(std::move(f.error()));
        if (st == Formatter::Status::Done) {
            buf.resize(pos);
            // The tail travels with the last chunk, which can therefore be longer than the buffer
            // was; it is not sent when formatting fails.
            buf += tail;
            return sink(buf);
        }
        // The buffer is full: hand it over, and make room for a token larger
        // than all of it.
        if (pos > 0) {
            // A failure of the sink ends the work at once and is returned unchanged.
            if (auto r = sink(std::string_view(buf.data(), pos)); !r) return r;
            pos = 0;
        }
        // pos is 0 by now, so a buffer of needed() bytes is sure to take the waiting token and the
        // loop makes progress.
        if (f.needed() > buf.size()) buf.resize(f.needed());
    }
}

Result<std::string> compact(std::string_view text, bool escapeHTML) {
    std::string out, err;
    if (!formatRaw<RawMode::Compact>(out, text, escapeHTML, 0, err)) return platform::fail(std::move(err));
    return out;
}

// ---------------------------------------------------------------------------
// Writing

void appendDouble(std::string& out, double d) {
    // JSON has no spelling for infinity or NaN, so null takes their place.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[40];
    double a = std::fabs(d);
    if (a < 9007199254740992.0 && a == std::trunc(a)) {
        // Below 2^53 an integral double is exactly its shortest digits.
        if (a == 0) {
            // Zero is handled apart because the integer conversion below would lose the sign of
            // -0.0.
            out += std::signbit(d) ? "-0" : "0";
            return;
        }
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // Very small and very large numbers keep the exponent form: 1e21 gives 1e+21, while 1e20 is
    // written out as 100000000000000000000.
    if (a < 1e-6 || a >= 1e21) {
        // e-07 -> e-7: the exponent carries no leading zero.
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            // For 1e-07 the last digit moves over the zero and the length drops from 5 to 4.
            // Exponents such as e-10 or e-100 do not match the test.
            buf[n - 2] = buf[n - 1];
            --n;
        }
        out.append(buf, n);
        return;
    }
    // Plain notation from the shortest digits, padded with zeros: the shortest
    // fixed form of 2523350695623854080 is 2523350695623854000.
    std::string_view sci(buf, n);
    size_t e = sci.find('e');
    int exp = 0;
    // from_chars() does not accept a leading '+', so it is stepped over; a '-' is left for it to
    // read.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + n, exp);
    char digits[24];
    size_t nd = 0;
    // Collects the significant digits without sign and point; a double's shortest form has at most
    // 17, so they fit.
    for (size_t i = 0; i < e; ++i)
        if (sci[i] >= '0' && sci[i] <= '9') digits[nd++] = sci[i];
    if (d < 0) out += '-';
    // 0.00012 arrives as 1.2e-04: "0.", then 4 - 1 = 3 zeros, then the digits 12.
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits, nd);
        return;
    }
    // An exponent of 2 means three digits before the point: 123.456 has the digits 123456 and is
    // split after 123. With fewer digits than that, zeros fill up to the units place.
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nd <= intDigits) {
        out.append(digits, nd);
        out.append(intDigits - nd, '0');
        return;
    }
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, nd - intDigits);
}

// Gathers runs of bytes that need no change and copies them in one piece, then treats the byte
// that ended the run. The scanning loops differ in speed only and must stop at the same bytes, or
// the output would depend on the platform and on the position in the text. `s` must not view
// `out`.
void appendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    const auto* uend = reinterpret_cast<const unsigned char*>(end);
    for (;;) {
        const char* run = p;
        // Plain bytes: printable ASCII other than '"' and '\\' (and <, >, & when escaping).
        for (;;) {
#if defined(__SSE2__)
            // Sixteen at a time: compared as signed, plain bytes are above 0x1F
            // (bytes >= 0x80 are negative).
            while (end - p >= 16) {
                const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\')));
                // Marks the bytes that are not above 0x1F as signed numbers: control characters,
                // and bytes from 0x80 up, which need the UTF-8 check.
                stop = _mm_or_si128(stop, _mm_andnot_si128(_mm_cmpgt_epi8(w, _mm_set1_epi8(0x1F)), _mm_set1_epi8(-1)));
                if (escapeHTML) {
                    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(w, _mm_set1_epi8('<')));
                    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(w, _mm_set1_epi8('>')));
                    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(w, _mm_set1_epi8('&')));
                }
                if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
                    // Bit 0 of the mask belongs to the first byte, so the number of trailing zero
                    // bits is the offset of the first byte to treat.
                    p += std::countr_zero(static_cast<unsigned>(mask));
                    goto special;
                }
                p += 16;
            }
#endif
            if constexpr (kLittle) {
                // Takes what the sixteen-byte loop left over, or the whole text where SSE2 is
                // missing; fewer than eight bytes go to the loop below.
                while (end - p >= 8) {
                    uint64_t w = load8(p);
                    uint64_t m = bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20) | (w & kHigh);
                    if (escapeHTML) m |= bytesEqual(w, '<') | bytesEqual(w, '>') | bytesEqual(w, '&');
                    if (m != 0) {
                        p += firstFlagged(m);
                        goto special;
                    }
                    p += 8;
                }
            }
            while (p != end) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || (escapeHTML && (c == '<' || c == '>' || c == '&')))
                    goto special;
                ++p;
            }
            break;
        }
    special:
        // Also reached at the end of the text, where it writes the last run before the loop ends.
        out.append(run, static_cast<size_t>(p - run));
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p), uend);
            if (n == 0) {
                out += "\\ufffd";
                ++p;
            } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                       (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
                // U+2028 and U+2029 end in 0xA8 and 0xA9, which the mask 0xFE treats alike. They
                // are escaped whether or not escapeHTML is set, unlike in the raw formatter.
                out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
                p += 3;
            } else {
                out.append(p, n);
                p += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, 6);
            }
        }
        ++p;
    }
    out += '"';
}

// Indents by the containers open at the moment of the call, so the closing methods pop their frame
// first.
void Writer::newline() {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
}

// Puts the comma and the line break before a key or an array element. It must run before the frame
// of a new container is pushed, because it works on the enclosing one.
void Writer::beforeValue() {
    // key() has already placed the separator for this member, so its value follows the colon
    // directly.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.empty) out_ += ',';
    f.empty = false;
    if (opts_.indent) newline();
}

void Writer::beginObject() {
    beforeValue();
    out_ += '{';
    // The second flag says that nothing has been written inside yet; beforeValue() clears it with
    // the first child.
    stack_.push_back(Frame{true, true});
}

// Must match an open beginObject(), since the top frame is read without a check. An empty object
// closes as {} even when indenting.
void Writer::endObject() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && opts_.indent) newline();
    out_ += '}';
}

void Writer::beginArray() {
    beforeValue();
    out_ += '[';
    stack_.push_back(Frame{false, true});
}

void Writer::endArray() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && opts_.indent) newline();
    out_ += ']';
}

// Goes through beforeValue() like an element, which gives the comma between members, and then sets
// afterKey_. One value has to follow before the next key or the closing brace.
void Writer::key(std::string_view k) {
    beforeValue();
    appendQuoted(out_, k, opts_.escapeHTML);
    if (opts_.indent) out_ += ": ";
    else out_ += ':';
    afterKey_ = true;
}

void Writer::string(std::string_view s) {
    beforeValue();
    appendQuoted(out_, s, opts_.escapeHTML);
}

void Writer::integer(int64_t i) {
    beforeValue();
    // The longest case, -9223372036854775808, takes 20 bytes.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::number(double d) {
    beforeValue();
    appendDouble(out_, d);
}

void Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    beforeValue();
    out_ += "null";
}

// Walks the tree without recursion, so depth is limited by memory alone. Members come out in key
// order, not source order. Numbers are written from their double, so a source 1.0 appears as 1.
// The tree must not change during the call, because the stack holds pointers into it.
void Writer::value(const Value& v) {
    // An explicit stack of open containers and the next child to write.
    struct Open {
        const Value* container;
        size_t next;
    };
    std::vector<Open> open;
    auto write = [&](const Value& x) {
        switch (x.kind()) {
            case Kind::Null: null(); break;
            case Kind::Bool: boolean(x.asBool()); break;
            case Kind::Number: number(x.asDouble()); break;
            case Kind::String: string(x.asString()); break;
            case Kind::Array:
                beginArray();
                open.push_back({&x, 0});
                break;
            case Kind::Object:
                beginObject();
                open.push_back({&x, 0});
                break;
        }
    };
    write(v);
    while (!open.empty()) {
        // This reference dies as soon as write() pushes another container, which is why `next` is
        // advanced before the call and `top` is not used after it.
        Open& top = open.back();
        if (top.container->isArray()) {
            const Array& a = top.container->asArray();
            if (top.next == a.size()) {
                endArray();
                open.pop_back();
                continue;
            }
            write(a[top.next++]);
        } else {
            const Object& o = top.container->asObject();
            if (top.next == o.size()) {
                endObject();
                open.pop_back();
                continue;
            }
            // Refers to the tree and not to the stack, so it stays valid across key() and write().
            const Member& m = *(o.begin() + static_cast<std::ptrdiff_t>(top.next++));
            key(m.key);
            write(m.value);
        }
    }
}

// The same walk over a parsed document, giving the same text as for an equal Value. Array and
// member lists are small views here and are held by value.
void Writer::value(const Node& v) {
    // An explicit stack of open containers and the next child to write.
    struct Open {
        const Node* container;
        size_t next;
    };
    std::vector<Open> open;
    auto write = [&](const Node& x) {
        switch (x.kind()) {
            case Kind::Null: null(); break;
            case Kind::Bool: boolean(x.asBool()); break;
            case Kind::Number: number(x.asDouble()); break;
            case Kind::String: string(x.asString()); break;
            case Kind::Array:
                beginArray();
                open.push_back({&x, 0});
                break;
            case Kind::Object:
                beginObject();
                open.push_back({&x, 0});
                break;
        }
    };
    write(v);
    while (!open.empty()) {
        Open& top = open.back();
        if (top.container->isArray()) {
            const std::span<const Node> a = top.container->asArray();
            if (top.next == a.size()) {
                endArray();
                open.pop_back();
                continue;
            }
            write(a[top.next++]);
        } else {
            const Fields o = top.container->asObject();
            if (top.next == o.size()) {
                endObject();
                open.pop_back();
                continue;
            }
            const Field& m = o.begin()[top.next++];
            key(m.key());
            write(m.value);
        }
    }
}

void Writer::rawValue(std::string_view text) {
    beforeValue();
    // Text that is empty or just white space is written as null and does not count as an error.
    if (skipWs(text.data(), text.data() + text.size()) == text.data() + text.size()) {
        out_ += "null";
        return;
    }
    std::string err;
    bool done;
    if (!opts_.indent) {
        done = formatRaw<RawMode::Compact>(out_, text, opts_.escapeHTML, 0, err);
    } else if (opts_.escapeHTML) {
        std::string escaped;
        // The Indent mode does not escape, so a compact pass does that first and the indenting
        // pass copies its escapes unchanged. Faults in the text show up in the first pass, before
        // out_ is touched.
        done = formatRaw<RawMode::Compact>(escaped, text, true, 0, err) &&
               formatRaw<RawMode::Indent>(out_, escaped, false, stack_.size(), err);
    } else {
        done = formatRaw<RawMode::Indent>(out_, text, false, stack_.size(), err);
    }
    if (!done) {
        // formatRaw() has put out_ back to its old length, so null fills the gap and the
        // surrounding JSON stays well formed; ok_ keeps the failure.
        out_ += "null";
        ok_ = false;
    }
}

// Appends text that has already been written in `form` without reading it again, provided both
// sides are compact and agree on HTML escaping; otherwise it is formatted by rawValue(). On the
// direct path nothing is checked, so the text must be one complete, non-empty JSON value.
void Writer::encodedValue(std::string_view text, WriteOptions form) {
    if (opts_.indent || form.indent || form.escapeHTML != opts_.escapeHTML) {
        rawValue(text);
        return;
    }
    beforeValue();
    out_ += text;
}

// Runs a fresh Writer over the tree and hands over its finished buffer.
std::string encode(const Value& v, WriteOptions opts) {
    Writer w(opts);
    w.value(v);
    return w.take();
}

}  // namespace json
