#include "mcp/request_state.h"

#include "base/sha256.h"
#include "mcp/rpc.h"
#include "base/text.h"
#include "os/crypto.h"

namespace mcp {

namespace {

constexpr std::string_view kMethod = "tools/call";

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
        {"identity", claim.identity},
        {"expires", unixSeconds(expires)},
    })));
    auto tag = platform::hmacSha256(key, signedText(payload));
    if (!tag) return platform::fail(tag.error());
    return platform::hexBytes(payload) + "." + platform::hexBytes(*tag);
}

platform::Result<void> checkRequestState(std::string_view key, std::string_view state, const ApprovalClaim& claim,
                                         std::chrono::system_clock::time_point now) {
    const platform::Error forged("the approval state is not genuine");
    const size_t dot = state.find('.');
    if (dot == std::string_view::npos) return platform::fail(forged);
    auto payload = platform::parseHexBytes(state.substr(0, dot));
    auto tag = platform::parseHexBytes(state.substr(dot + 1));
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
    if (text("client") != claim.client || text("identity") != claim.identity) return platform::fail("the approval state was made for another client");
    auto expires = number("expires");
    if (!expires || unixSeconds(now) >= *expires) return platform::fail("the approval state has expired");
    return {};
}

}  // namespace mcp
