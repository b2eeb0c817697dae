#include "state/signing_key.h"

#include "base/text.h"
#include "os/crypto.h"

namespace state {

platform::Result<std::string> newSigningKeyText() {
    auto bytes = platform::randomBytes(kSigningKeyBytes);
    if (!bytes) return platform::fail(bytes.error());
    return platform::hexBytes(*bytes);
}

std::optional<std::string> parseSigningKey(std::string_view text) {
    text = platform::trimSpace(text);
    if (text.size() != 2 * kSigningKeyBytes) return std::nullopt;
    return platform::parseHexBytes(text);
}

}  // namespace state
