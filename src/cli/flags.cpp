/*
 * Parses command-line flags and the integer and boolean literals they carry. Each declaration
 * stores a setter under the flag's name, and parse finds the setter and hands it the value as
 * text, so the parsing loop needs to know only whether a flag is boolean. The typed setters keep
 * the raw pointer they were given, so the variables must outlive every call to parse. A setter's
 * error becomes the tail of the message that parse returns.
 */
#include "cli/flags.h"

#include <limits>

#include "base/text.h"

namespace cli {

using platform::fail;
using platform::quote;
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Underscores may only separate digits (a base prefix counts as a digit), so
// "0x_1f" and "1_000" pass while "_1", "1__0" and "1_" do not.
bool underscoreOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        const char p = lowerASCII(s[1]);
        if (p == 'b' || p == 'o' || p == 'x') {
            i = 2;
            saw = '0';
            // Letters a to f count as digits only after a 0x prefix.
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        const char c = lowerASCII(s[i]);
        if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            // In "1__0" the first underscore sets saw to '_', so the second one fails here; a
            // leading underscore fails because saw is still '^'.
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// The magnitude of an unsigned literal after the sign. Overflow is reported as
// soon as it happens, before any later syntax fault, as Go's strconv does.
Result<uint64_t> parseUnsignedLiteral(std::string_view s) {
    if (s.empty()) return fail(std::string(kParseError));
    // Kept with its prefix for the underscore check: cut down to "_1f", the valid "0x_1f" would
    // seem to start with an underscore.
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix counts only if something follows it. A bare "0x" is therefore read as octal,
        // where 'x' is not a digit, and gives a parse error.
        const char p = s.size() >= 3 ? lowerASCII(s[1]) : '\0';
        if (p == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (p == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (p == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A leading zero means octal: "010" is 8 and "08" is a parse error. For "0" alone
            // nothing is left, the loop does not run and the result is 0.
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The smallest n for which n * base no longer fits. In base 10 it is 1844674407370955162, as
    // ten times that exceeds the maximum of 18446744073709551615.
    const uint64_t cutoff = kMax / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char raw : s) {
        const char c = lowerASCII(raw);
        unsigned d;
        if (c == '_') {
            // Only noted here; placement is checked after the loop, so an overflow met on the way
            // is reported first.
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return fail(std::string(kParseError));
        }
        // Letters map to 10 through 35, so this one test refuses any digit too large for the base,
        // such as 'a' (10) in decimal.
        if (d >= base) return fail(std::string(kParseError));
        if (n >= cutoff) return fail(std::string(kRangeError));
        n *= base;
        const uint64_t n1 = n + d;
        // The product fits, but adding the digit can still wrap. With n * base at
        // 18446744073709551610, a 5 reaches the maximum while a 6 wraps to 0, which is less than
        // n.
        if (n1 < n) return fail(std::string(kRangeError));
        n = n1;
    }
    if (underscores && !underscoreOK(whole)) return fail(std::string(kParseError));
    return n;
}

}  // namespace

Result<int64_t> parseIntLiteral(std::string_view s) {
    if (s.empty()) return fail(std::string(kParseError));
    bool negative = false;
    // At most one sign is removed; in "+-5" the remaining '-' is refused as a non-digit.
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    auto magnitude = parseUnsignedLiteral(s);
    if (!magnitude) return fail(magnitude.error());
    // 2^63, the magnitude of the lowest int64_t. It is allowed with a minus sign, while without
    // one the largest value is 2^63 - 1.
    constexpr uint64_t kCutoff = uint64_t{1} << 63;
    if (!negative && *magnitude >= kCutoff) return fail(std::string(kRangeError));
    if (negative && *magnitude > kCutoff) return fail(std::string(kRangeError));
    // The subtraction is done unsigned, where wrapping is defined. This also gives the lowest
    // int64_t for a magnitude of 2^63, which could not be negated as a signed value.
    if (negative) return static_cast<int64_t>(0 - *magnitude);
    return static_cast<int64_t>(*magnitude);
}

Result<bool> parseBoolLiteral(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return fail(std::string(kParseError));
}

// Declaring a name again replaces the earlier flag, so later values reach only the newer setter.
void FlagSet::define(std::string name, Flag flag) { flags_.insert_or_assign(std::move(name), std::move(flag)); }

void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
    *p = std::move(def);
    define(std::move(name), Flag{false, std::move(usage), [p](std::string_view v) -> Result<void> {
                                     *p = std::string(v);
                                     return {};
                                 }});
}

void FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
    *p = def;
    define(std::move(name), Flag{true, std::move(usage), [p](std::string_view v) -> Result<void> {
                                     auto b = parseBoolLiteral(v);
                                     // Returning before the assignment leaves the variable at its
                                     // previous value when the text is invalid.
                                     if (!b) return fail(b.error());
                                     *p = *b;
                                     return {};
                                 }});
}

void FlagSet::int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
    *p = def;
    define(std::move(name), Flag{false, std::move(usage), [p](std::string_view v) -> Result<void> {
                                     auto n = parseIntLiteral(v);
                                     if (!n) return fail(n.error());
                                     *p = *n;
                                     return {};
                                 }});
}

// The callback runs during parse, so whatever it captures by reference must still exist then.
void FlagSet::funcVar(std::string name, std::string usage, std::function<Result<void>(std::string_view)> set) {
    define(std::move(name), Flag{false, std::move(usage), std::move(set)});
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
    size_t next = 0;
    // At the top of each pass, next is the first argument not yet consumed.
    while (next < args.size()) {
        const std::string& arg = args[next];
        // Stops at a plain word, a lone "-" or an empty string, and leaves it as the first
        // positional argument.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags
                ++next;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
        // Moves past the flag itself, so args[next] below is the argument that may serve as its
        // value.
        ++next;

        bool hasValue = false;
        std::string_view value;
        // A name cannot begin with "=", so the search starts after the first byte.
        if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            // Taken before name is shortened, because both are cut from the same view.
            // "--query=a=b" splits at the first "=" into "query" and "a=b".
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        const auto found = flags_.find(name);
        if (found == flags_.end()) {
            // Checked only after the lookup fails, so a declared flag named "help" or "h" works
            // like any other.
            if (name == "help" || name == "h") return fail("flag: help requested");
            return fail("flag provided but not defined: -" + std::string(name));
        }
        const Flag& flag = found->second;

        // A boolean never takes the next argument: in "--pretty false" the flag becomes true, and
        // "false" ends the flags as a positional argument.
        if (flag.isBool) {
            if (auto set = flag.set(hasValue ? value : std::string_view("true")); !set) {
                return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": " +
                            set.error().message());
            }
            continue;
        }
        if (!hasValue) {
            if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
            // The next argument is taken whatever it looks like, so "--amount -5" passes "-5" as
            // the value instead of reading it as a flag.
            value = args[next++];
        }
        if (auto set = flag.set(value); !set) {
            return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                        set.error().message());
        }
    }
    // After "--", next already points past it, so the marker is not among the returned arguments.
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

}  // namespace cli
