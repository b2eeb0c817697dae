#include "mcp/request_state.h"

#include "base/sha256.h"
#include "mcp/rpc.h"
#include "os/crypto.h"

namespace mcp {

namespace {

constexpr std::string_view kMethod = "tools/call";

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// What the tag covers: a label, so that no other keyed text of this server can
// pass for a state, and the payload.
std::string signedText(std::string_view payload) { return "kavrel mcp approval state\n" + std::string(payload); }

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string argumentsDigest(const std::optional<json::Object>& arguments) {
    const std::string text = arguments ? encodeCompact(json::Value(*arguments)) : std::string("null");
    return platform::hexDigest(platform::sha256(text));
}

platform::Result<std::string> mintRequestState(std::string_view key, const ApprovalClaim& claim,
                                               std::chrono::system_clock::time_point expires) {
    const std::string payload = encodeCompact(json::Value(json::makeObject({
        {"method", std::string(kMethod)},
        {"tool", claim.tool},
        {"arguments", claim.argumentsDigest},
        {"price", claim.priceSats},
        {"client", claim.client},
        {"expires", unixSeconds(expires)},
    })));
    auto tag = platform::hmacSha256(key, signedText(payload));
    if (!tag) return platform::fail(tag.error());
    return hex(payload) + "." + hex(*tag);
}

platform::Result<void> checkRequestState(std::string_view key, std::string_view state, const ApprovalClaim& claim,
                                         std::chrono::system_clock::time_point now) {
    const platform::Error forged("the approval state is not genuine");
    const size_t dot = state.find('.');
    if (dot == std::string_view::npos) return platform::fail(forged);
    auto payload = unhex(state.substr(0, dot));
    auto tag = unhex(state.substr(dot + 1));
    if (!payload || !tag || tag->size() != 32) return platform::fail(forged);
    auto genuine = platform::verifyHmacSha256(key, signedText(*payload), *tag);
    if (!genuine) return platform::fail(genuine.error());
    if (!*genuine) return platform::fail(forged);

    auto doc = json::parse(*payload);
    if (!doc || !doc->isObject()) return platform::fail(forged);
    const json::Object& p = doc->asObject();
    auto text = [&](std::string_view k) {
        const json::Value* v = p.find(k);
        return v != nullptr && v->isString() ? v->asString() : std::string("\x01");
    };
    auto number = [&](std::string_view k) -> std::optional<int64_t> {
        const json::Value* v = p.find(k);
        if (v == nullptr || !v->isNumber() || !v->asNumber().isInteger) return std::nullopt;
        return v->asNumber().integer;
    };
    if (text("method") != kMethod || text("tool") != claim.tool || text("arguments") != claim.argumentsDigest)
        return platform::fail("the approval state was made for another call");
    if (number("price") != claim.priceSats) return platform::fail("the approval state was made for another price");
    if (text("client") != claim.client) return platform::fail("the approval state was made for another client");
    auto expires = number("expires");
    if (!expires || unixSeconds(now) >= *expires) return platform::fail("the approval state has expired");
    return {};
}

}  // namespace mcp
