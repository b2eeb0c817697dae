#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/utf8.h"

namespace platform {
namespace {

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
        DecodedRune d = decodeRune(s, i);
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
    return localePrintable(r);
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
        DecodedRune d = decodeRune(s, start);
        // An invalid byte is not white space, even though it decodes as U+FFFD.
        if (!isSpaceRune(d.rune)) break;
        start += d.width;
    }
    size_t end = s.size();
    while (end > start) {
        DecodedRune d = decodeLastRune(s, end);
        if (!isSpaceRune(d.rune)) break;
        end -= d.width;
    }
    return s.substr(start, end - start);
}

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        DecodedRune d = decodeRune(s, i);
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

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string hexBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::optional<std::string> parseHexBytes(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

}  // namespace platform
