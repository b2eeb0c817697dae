#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace platform {

namespace {

// The UTF-8 locale used for Unicode case mapping; made once and kept for the
// life of the process. Null when the system lacks it.
locale_t utf8Locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == nullptr) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

DecodedRune decodeLastRune(std::string_view s, size_t end) {
    size_t start = end - 1;
    // A sequence is at most four bytes: step back over continuation bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = decodeRune(s.substr(0, end), start);
    if (start + d.width != end) return {kRuneError, 1};
    return d;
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

bool localePrintable(char32_t r) {
    locale_t l = utf8Locale();
    return l != nullptr && iswprint_l(static_cast<wint_t>(r), l) != 0;
}

char32_t foldRune(char32_t r) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    return upperRune(lowerRune(r));
}

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
        if (x < 0x80 && y < 0x80) {
            // ASCII: equal, or the same letter in the other case.
            if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
            ++i;
            ++j;
            continue;
        }
        const DecodedRune da = decodeRune(a, i), db = decodeRune(b, j);
        i += da.width;
        j += db.width;
        if (da.rune != db.rune && foldRune(da.rune) != foldRune(db.rune)) return false;
    }
    return i == a.size() && j == b.size();
}

}  // namespace platform
