#include "mcp/session_ids.h"

#include "mcp/versions.h"
#include "base/text.h"
#include "os/crypto.h"

namespace mcp {

namespace {

constexpr size_t kRandomBytes = 16;
constexpr size_t kTagBytes = 16;
constexpr size_t kKeyBytes = 32;
// The keys of tokens files loaded before whose session ids are still read.
constexpr size_t kKeptKeys = 8;

// What the tag covers: the client's name (no line feed can be in it) and the
// id's text before the tag.
std::string signedText(std::string_view client, std::string_view body) {
    std::string out = "kavrel mcp session\n";
    out += client;
    out += '\n';
    out += body;
    return out;
}

}  // namespace

platform::Result<SessionIDs> SessionIDs::make(std::string_view key) {
    if (!key.empty()) return SessionIDs(std::string(key));
    auto fresh = platform::randomBytes(kKeyBytes);
    if (!fresh) return platform::fail(fresh.error());
    return SessionIDs(std::move(*fresh));
}

platform::Result<std::string> SessionIDs::issue(const InitializeTerms& terms, std::string_view client) const {
    auto nonce = platform::randomBytes(kRandomBytes);
    if (!nonce) return platform::fail(nonce.error());
    std::string version(versionName(terms.version));
    std::erase(version, '-');
    std::string body = platform::hexBytes(*nonce) + "." + version + "." + (terms.formElicitation ? "e" : "n");
    auto tag = platform::hmacSha256(key_, signedText(client, body));
    if (!tag) return platform::fail(tag.error());
    return body + "." + platform::hexBytes(std::string_view(*tag).substr(0, kTagBytes));
}

SessionIDs SessionIDs::withKey(std::string_view key) const {
    if (key.empty() || key == key_) return *this;
    SessionIDs out{std::string(key)};
    out.older_.push_back(key_);
    for (const std::string& k : older_) {
        if (out.older_.size() >= kKeptKeys) break;
        if (k != key) out.older_.push_back(k);
    }
    return out;
}

std::optional<InitializeTerms> SessionIDs::read(std::string_view id, std::string_view client) const {
    if (auto terms = readUnder(key_, id, client)) return terms;
    for (const std::string& k : older_) {
        if (auto terms = readUnder(k, id, client)) return terms;
    }
    return std::nullopt;
}

std::optional<InitializeTerms> SessionIDs::readUnder(std::string_view key, std::string_view id,
                                                     std::string_view client) const {
    // <32 hex>.<8 digits>.<e|n>.<32 hex>
    constexpr size_t kBody = 2 * kRandomBytes + 1 + 8 + 1 + 1;
    if (id.size() != kBody + 1 + 2 * kTagBytes || id[kBody] != '.') return std::nullopt;
    const std::string_view body = id.substr(0, kBody);
    if (body[2 * kRandomBytes] != '.' || body[2 * kRandomBytes + 9] != '.') return std::nullopt;
    if (!platform::parseHexBytes(body.substr(0, 2 * kRandomBytes))) return std::nullopt;
    auto tag = platform::parseHexBytes(id.substr(kBody + 1));
    if (!tag) return std::nullopt;
    auto genuine = platform::verifyHmacSha256(key, signedText(client, body), *tag);
    if (!genuine || !*genuine) return std::nullopt;
    const std::string_view digits = body.substr(2 * kRandomBytes + 1, 8);
    const std::string name = std::string(digits.substr(0, 4)) + "-" + std::string(digits.substr(4, 2)) + "-" +
                             std::string(digits.substr(6, 2));
    auto version = supportedVersion(name);
    const char flag = body.back();
    if (!version || (flag != 'e' && flag != 'n')) return std::nullopt;
    return InitializeTerms{*version, flag == 'e'};
}

}  // namespace mcp
