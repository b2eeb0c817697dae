// text.h
// Text helpers shared by every unit: Unicode white-space trimming, Unicode-aware
// case mapping, quoting in the manner of %q, and number formatting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"  // equalFold

namespace platform {

// Removes leading and trailing Unicode white space (tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
bool isSpaceRune(char32_t r);

// Unicode-aware case mapping; invalid UTF-8 bytes become U+FFFD, ASCII-only text
// is mapped byte by byte.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// ASCII-only case mapping and comparison, for protocol names (HTTP header names,
// schemes, host names): other bytes are left as they are.
char lowerASCII(char c);
std::string lowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// Removes leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trimBlanks(std::string_view s);

// The text in double quotes; a double quote, a backslash or a non-printable
// character inside is written as a backslash escape (\n, \t, \xNN, \uNNNN, ...).
std::string quote(std::string_view s);

// A double in the shortest general form: plain notation when the decimal
// exponent lies in [-4, 5], else exponent form with sign and at least two digits
// (1e+06, 1.5e-05); negative zero is "-0".
std::string formatGeneral(double d);

// Bytes as lower-case hexadecimal digits, two a byte.
std::string hexBytes(std::string_view bytes);
// The bytes written by hexBytes; nothing for text of odd length or holding any
// other character than 0-9 and a-f.
std::optional<std::string> parseHexBytes(std::string_view text);

// Decimal text of an integer.
std::string itoa(int64_t v);

// One line that stays inert on a terminal: C0 controls except tab, DEL and C1
// controls are written as visible escapes (\n, \r, \x1b, \u0085, ...).
std::string escapeControls(std::string_view s);

}  // namespace platform
