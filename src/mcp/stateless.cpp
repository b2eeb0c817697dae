#include "mcp/stateless.h"

#include <utility>

#include "base/text.h"
#include "kavrel_version.h"

namespace mcp {

namespace {

// The revision's methods served here (notifications/cancelled stops a request on
// standard input and output, as in every version).
bool servedStateless(std::string_view method) {
    return method == "server/discover" || method == "tools/list" || method == "tools/call" ||
           method == "notifications/cancelled";
}

std::string versionList() {
    json::Array names;
    for (std::string_view v : versionNames()) names.push_back(json::Value(v));
    return encodeCompact(json::Value(std::move(names)));
}

// Standard base64 (with or without padding); nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    if (bits >= 6) return std::nullopt;  // one character left over cannot be
    return out;
}

// A header value in the revision's encoding: "=?base64?...?=" is decoded.
std::optional<std::string> headerText(const std::string& value) {
    constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
    if (value.size() >= kOpen.size() + kClose.size() && value.starts_with(kOpen) && value.ends_with(kClose))
        return decodeBase64(std::string_view(value).substr(kOpen.size(), value.size() - kOpen.size() - kClose.size()));
    return value;
}

std::string quotedForMessage(std::string_view s) { return "'" + std::string(s.substr(0, 200)) + "'"; }

HeaderRefusal mismatch(std::string message) {
    return HeaderRefusal{400, rpcError{kHeaderMismatch, "Header mismatch: " + std::move(message)}};
}

}  // namespace

bool allowsForm(const json::Value* e) {
    return e != nullptr && e->isObject() && (e->asObject().empty() || e->asObject().findField("form") != nullptr);
}

std::optional<RequestMeta> readRequestMeta(const rpcRequest& req) {
    if (req.Params.empty()) return std::nullopt;
    // Only the metadata is decoded: a call's arguments may run to megabytes.
    std::string rawMeta = rawMemberAt(req.Params, {"_meta"});
    if (rawMeta.empty()) return std::nullopt;
    auto meta = json::parse(rawMeta);
    if (!meta || !meta->isObject()) return std::nullopt;
    const json::Object& m = meta->asObject();
    const json::Value* version = m.find(kProtocolVersionKey);
    if (version == nullptr) return std::nullopt;
    RequestMeta out;
    out.version = version->isString() ? version->asString() : encodeCompact(*version);
    if (version->isString()) {
        if (auto v = supportedVersion(out.version); v && isStateless(*v)) out.spoken = v;
    }
    if (req.Method == "initialize" && !out.spoken) return std::nullopt;
    if (const json::Value* caps = m.find(kClientCapabilitiesKey); caps != nullptr && caps->isObject()) {
        out.hasCapabilities = true;
        out.formElicitation = allowsForm(caps->asObject().find("elicitation"));
    }
    if (const json::Value* info = m.find(kClientInfoKey); info != nullptr && info->isObject()) {
        if (const json::Value* name = info->asObject().find("name"); name != nullptr && name->isString())
            out.clientName = name->asString();
    }
    return out;
}

rpcError unsupportedVersionError(std::string_view requested) {
    return rpcError{kUnsupportedVersion, "Unsupported protocol version",
                    R"({"requested":)" + encodeCompact(json::Value(requested)) + R"(,"supported":)" + versionList() +
                        "}"};
}

std::optional<rpcError> refuseStateless(const rpcRequest& req, const RequestMeta& meta) {
    if (!meta.spoken) return unsupportedVersionError(meta.version);
    if (!meta.hasCapabilities)
        return rpcError{kInvalidParams, "invalid request metadata: " + std::string(kClientCapabilitiesKey) +
                                            " must be an object"};
    if (!servedStateless(req.Method)) return rpcError{kMethodNotFound, "method not found"};
    return std::nullopt;
}

json::Value serverInfo() {
    return json::Value(json::makeObject({{"name", "kavrel"}, {"version", std::string(kavrel::kVersion)}}));
}

json::Value discoverResult(std::string_view instructions) {
    json::Array versions;
    for (std::string_view v : versionNames()) versions.push_back(json::Value(v));
    json::Value result(json::makeObject({
        {"supportedVersions", std::move(versions)},
        {"capabilities", json::makeObject({{"tools", json::makeObject({{"listChanged", false}})}})},
        {"instructions", std::string(instructions)},
        {"ttlMs", kDiscoverTTLMillis},
        {"cacheScope", "public"},
    }));
    completeResult(result);
    return result;
}

void completeResult(json::Value& result) {
    json::Object& obj = result.asObject();
    obj.set("resultType", json::Value("complete"));
    json::Value* meta = obj.find("_meta");
    if (meta == nullptr || !meta->isObject()) {
        obj.set("_meta", json::Value(json::Object{}));
        meta = obj.find("_meta");
    }
    meta->asObject().set(std::string(kServerInfoKey), serverInfo());
}

std::string statelessToolList(std::string_view list, bool filtered) {
    std::string_view body = platform::trimSpace(list);
    if (body.size() < 2 || body.back() != '}') return std::string(list);
    std::string out;
    out.reserve(body.size() + 256);
    out.append(body.substr(0, body.size() - 1));
    if (body.size() > 2) out += ',';
    out += R"("resultType":"complete","ttlMs":)";
    out += platform::itoa(kToolListTTLMillis);
    out += R"(,"cacheScope":)";
    out += filtered ? R"("private")" : R"("public")";
    out += R"(,"_meta":{)";
    json::appendQuoted(out, kServerInfoKey, true);
    out += ':';
    out += encodeCompact(serverInfo());
    out += "}}";
    return out;
}

std::optional<HeaderRefusal> checkHTTPRequest(
    const rpcRequest& req, const std::function<std::optional<std::string>(std::string_view)>& header) {
    const std::optional<RequestMeta> meta = readRequestMeta(req);
    const std::optional<std::string> version = header("MCP-Protocol-Version");
    const std::optional<std::string> method = header("Mcp-Method");
    const std::optional<std::string> name = header("Mcp-Name");

    if (meta) {
        if (!version) return mismatch("the MCP-Protocol-Version header is missing");
        if (*version != meta->version)
            return mismatch("MCP-Protocol-Version header value " + quotedForMessage(*version) +
                            " does not match body value " + quotedForMessage(meta->version));
    } else if (version && *version == versionName(kStatelessVersion)) {
        return HeaderRefusal{400, rpcError{kInvalidParams, "invalid request metadata: MCP-Protocol-Version is " +
                                                               *version + " but params._meta has no " +
                                                               std::string(kProtocolVersionKey)}};
    }
    if (method) {
        if (*method != req.Method)
            return mismatch("Mcp-Method header value " + quotedForMessage(*method) + " does not match body value " +
                            quotedForMessage(req.Method));
    } else if (meta) {
        return mismatch("the Mcp-Method header is missing");
    }
    if (req.Method == "tools/call" && (name || meta)) {
        if (!name) return mismatch("the Mcp-Name header is missing");
        std::string bodyName;
        if (auto p = json::parse(rawMemberAt(req.Params, {"name"})); p && p->isString()) bodyName = p->asString();
        auto decoded = headerText(*name);
        if (!decoded) return mismatch("the Mcp-Name header value is not valid base64");
        if (*decoded != bodyName)
            return mismatch("Mcp-Name header value " + quotedForMessage(*decoded) + " does not match body value " +
                            quotedForMessage(bodyName));
    }
    if (meta) {
        if (auto refused = refuseStateless(req, *meta))
            return HeaderRefusal{refused->Code == kMethodNotFound ? 404 : 400, std::move(*refused)};
    }
    return std::nullopt;
}

int answerStatus(std::string_view response) {
    // Only errors are looked into, and they are short.
    if (response.size() > 4096 || response.find(R"("error":)") == std::string_view::npos) return 200;
    auto code = json::parse(rawMemberAt(response, {"error", "code"}));
    if (!code || !code->isNumber()) return 200;
    const double c = code->asDouble();
    return c == kHeaderMismatch || c == kMissingClientCapability || c == kUnsupportedVersion ? 400 : 200;
}

}  // namespace mcp
