#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace platform {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes to
// U+FFFD with width 1, so the caller can tell it from a real U+FFFD (width 3).
struct Decoded {
    char32_t rune;
    size_t width;
};

Decoded decodeRune(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1};
    const size_t left = s.size() - i;
    auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1)) return {char32_t((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (cont(1) && cont(2)) {
            char32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
            // Overlong forms and surrogate halves are not valid UTF-8.
            if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (cont(1) && cont(2) && cont(3)) {
            char32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
            if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
        }
    }
    return {kRuneError, 1};
}

// Decodes the last rune of s[0, end), with the same rules as decodeRune.
Decoded decodeLastRune(std::string_view s, size_t end) {
    size_t start = end - 1;
    // A sequence is at most four bytes: step back over continuation bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Decoded d = decodeRune(s.substr(0, end), start);
    if (start + d.width != end) return {kRuneError, 1};
    return d;
}

void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// The UTF-8 locale used for Unicode case mapping and classification; made once
// and kept for the life of the process. Null when the system lacks it, in which
// case only ASCII is mapped.
locale_t utf8Locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == nullptr) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

char32_t lowerRune(char32_t r) {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    locale_t l = utf8Locale();
    return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l)) : r;
}

char32_t upperRune(char32_t r) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    locale_t l = utf8Locale();
    return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l)) : r;
}

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string mapRunes(std::string_view s, char32_t (*map)(char32_t)) {
    std::string out;
    out.reserve(s.size());
    if (isASCII(s)) {
        for (char c : s) out += static_cast<char>(map(static_cast<unsigned char>(c)));
        return out;
    }
    for (size_t i = 0; i < s.size();) {
        Decoded d = decodeRune(s, i);
        appendRune(out, map(d.rune));
        i += d.width;
    }
    return out;
}

// Format characters (general category Cf): invisible, so never printed raw.
bool isFormatRune(char32_t r) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& range : kFormat)
        if (r >= range.lo && r <= range.hi) return true;
    return false;
}

// Printable as Go's unicode.IsPrint defines it: letters, marks, numbers,
// punctuation, symbols and the ASCII space; no other space, no format or
// private-use character, nothing unassigned.
bool isPrintRune(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r <= 0x9F) return false;
    if (r != 0x20 && isSpaceRune(r)) return false;
    if (isFormatRune(r)) return false;
    if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
    locale_t l = utf8Locale();
    if (l == nullptr) return false;
    return iswprint_l(static_cast<wint_t>(r), l) != 0;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

void appendHexRune(std::string& out, char32_t r) {
    int digits = r < 0x10000 ? 4 : 8;
    out += r < 0x10000 ? "\\u" : "\\U";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// Named escapes shared by quote and escapeControls; 0 when the byte has none.
char namedEscape(char32_t r) {
    switch (r) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case '\v': return 'v';
        default: return 0;
    }
}

}  // namespace

bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        Decoded d = decodeRune(s, start);
        // An invalid byte is not white space, even though it decodes as U+FFFD.
        if (!isSpaceRune(d.rune)) break;
        start += d.width;
    }
    size_t end = s.size();
    while (end > start) {
        Decoded d = decodeLastRune(s, end);
        if (!isSpaceRune(d.rune)) break;
        end -= d.width;
    }
    return s.substr(start, end - start);
}

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        Decoded da = decodeRune(a, i);
        Decoded db = decodeRune(b, j);
        i += da.width;
        j += db.width;
        if (da.rune == db.rune) continue;
        // Either mapping may unite a pair (for example K and the Kelvin sign
        // share a lower case, while ſ and s share an upper case).
        if (lowerRune(da.rune) == lowerRune(db.rune)) continue;
        if (upperRune(da.rune) == upperRune(db.rune)) continue;
        return false;
    }
    return i == a.size() && j == b.size();
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        Decoded d = decodeRune(s, i);
        const char32_t r = d.rune;
        if (d.width == 1 && r == kRuneError) {
            appendHexByte(out, static_cast<unsigned char>(s[i]));
        } else if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrintRune(r)) {
            out.append(s.substr(i, d.width));
        } else if (char name = namedEscape(r)) {
            out += '\\';
            out += name;
        } else if (r < 0x20 || r == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(r));
        } else {
            appendHexRune(out, r);
        }
        i += d.width;
    }
    out += '"';
    return out;
}

std::string formatGeneral(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";

    // The shortest round-trip digits, read back out of scientific form.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view expText = sci.substr(e + 1);
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);

    std::string out;
    if (negative) out += '-';
    if (exp < -4 || exp > 5) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    // Plain notation: the decimal point falls after `point` digits.
    const int point = exp + 1;
    const int nd = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<size_t>(point - nd), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    }
    return out;
}

std::string itoa(int64_t v) { return std::to_string(v); }

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\t' || (c >= 0x20 && c != 0x7F && c != 0xC2)) {
            out += static_cast<char>(c);
        } else if (c == 0xC2) {
            // U+0080..U+009F are encoded as C2 80..C2 9F.
            if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                appendHexRune(out, static_cast<unsigned char>(s[i + 1]));
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        } else if (char name = namedEscape(c)) {
            out += '\\';
            out += name;
        } else {
            appendHexByte(out, c);
        }
    }
    return out;
}

}  // namespace platform
