#include "state/signing_key.h"

#include "base/text.h"
#include "os/crypto.h"

namespace state {

platform::Result<std::string> newSigningKeyText() {
    auto bytes = platform::randomBytes(kSigningKeyBytes);
    if (!bytes) return platform::fail(bytes.error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : *bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::optional<std::string> parseSigningKey(std::string_view text) {
    text = platform::trimSpace(text);
    if (text.size() != 2 * kSigningKeyBytes) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

}  // namespace state
