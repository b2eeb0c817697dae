// writer.cpp
// The streaming writer and the string and number forms it writes.
#include "json/writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/document.h"
#include "json/raw_text.h"
#include "json/scan.h"
#include "json/value.h"

namespace json {

using namespace detail;

void appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[40];
    double a = std::fabs(d);
    if (a < 9007199254740992.0 && a == std::trunc(a)) {
        // Below 2^53 an integral double is exactly its shortest digits.
        if (a == 0) {
            out += std::signbit(d) ? "-0" : "0";
            return;
        }
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    if (a < 1e-6 || a >= 1e21) {
        // e-07 -> e-7: the exponent carries no leading zero.
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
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
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + n, exp);
    char digits[24];
    size_t nd = 0;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] >= '0' && sci[i] <= '9') digits[nd++] = sci[i];
    if (d < 0) out += '-';
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits, nd);
        return;
    }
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
                stop = _mm_or_si128(stop, _mm_andnot_si128(_mm_cmpgt_epi8(w, _mm_set1_epi8(0x1F)), _mm_set1_epi8(-1)));
                if (escapeHTML) {
                    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(w, _mm_set1_epi8('<')));
                    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(w, _mm_set1_epi8('>')));
                    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(w, _mm_set1_epi8('&')));
                }
                if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
                    p += std::countr_zero(static_cast<unsigned>(mask));
                    goto special;
                }
                p += 16;
            }
#endif
            if constexpr (kLittle) {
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

void Writer::newline() {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
}

void Writer::beforeValue() {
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
    stack_.push_back(Frame{true, true});
}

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

template <Tree T>
void Writer::value(const T& v) {
    // An explicit stack of open containers and the next child to write.
    struct Open {
        const T* container;
        size_t next;
    };
    std::vector<Open> open;
    auto write = [&](const T& x) {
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
            const auto& a = top.container->asArray();
            if (top.next == a.size()) {
                endArray();
                open.pop_back();
                continue;
            }
            write(a[top.next++]);
        } else {
            const auto& o = top.container->asObject();
            if (top.next == o.size()) {
                endObject();
                open.pop_back();
                continue;
            }
            const auto& m = o.begin()[top.next++];
            key(keyOf(m));
            write(m.value);
        }
    }
}

template void Writer::value(const Value&);
template void Writer::value(const Node&);

void Writer::rawValue(std::string_view text) {
    beforeValue();
    if (skipWs(text.data(), text.data() + text.size()) == text.data() + text.size()) {
        out_ += "null";
        return;
    }
    std::string err;
    bool done;
    if (!opts_.indent) {
        done = appendCompact(out_, text, opts_.escapeHTML, err);
    } else if (opts_.escapeHTML) {
        std::string escaped;
        done = appendCompact(escaped, text, true, err) &&
               appendIndented(out_, escaped, stack_.size(), err);
    } else {
        done = appendIndented(out_, text, stack_.size(), err);
    }
    if (!done) {
        out_ += "null";
        ok_ = false;
    }
}

void Writer::encodedValue(std::string_view text, WriteOptions form) {
    if (opts_.indent || form.indent || form.escapeHTML != opts_.escapeHTML) {
        rawValue(text);
        return;
    }
    beforeValue();
    out_ += text;
}

std::string encode(const Value& v, WriteOptions opts) {
    Writer w(opts);
    w.value(v);
    return w.take();
}

}  // namespace json
