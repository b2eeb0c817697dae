#include "mcp/rpc.h"

#include "base/text.h"

namespace mcp {

namespace {

constexpr json::WriteOptions kChannel{.indent = false, .escapeHTML = true};

// A string member of a request: absent and null leave `out` empty.
platform::Result<void> readStringMember(const json::Object& obj, std::string_view name,
                                        std::string& out) {
    const json::Value* v = obj.findField(name);
    if (v == nullptr) return {};
    return json::readString(*v, name, out);
}

std::string rawMember(std::string_view source, const json::Object& obj, std::string_view name) {
    const json::Value* v = obj.findField(name);
    if (v == nullptr) return {};
    return std::string(json::raw(source, *v));
}

}  // namespace

platform::Result<rpcRequest> decodeRequest(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return platform::fail(parsed.error());
    rpcRequest req;
    if (parsed->isNull()) return req;
    if (!parsed->isObject()) return platform::fail("request is not a JSON object");
    const json::Object& obj = parsed->asObject();
    if (auto r = readStringMember(obj, "jsonrpc", req.JSONRPC); !r) return platform::fail(r.error());
    if (auto r = readStringMember(obj, "method", req.Method); !r) return platform::fail(r.error());
    req.ID = rawMember(line, obj, "id");
    req.Params = rawMember(line, obj, "params");
    req.Result = rawMember(line, obj, "result");
    req.Error = rawMember(line, obj, "error");
    return req;
}

std::string encodeCompact(const json::Value& v) { return json::encode(v, kChannel); }

responseLine encodeResponseLine(const rpcResponse& resp) {
    responseLine line;
    std::string& out = line.head;
    out += R"({"jsonrpc":"2.0")";
    if (!resp.ID.empty()) {
        out += R"(,"id":)";
        // The id was read by the JSON parser, so compacting cannot fail; keep the
        // text as it is should it ever do.
        auto id = json::compact(resp.ID, true);
        out += id ? *id : resp.ID;
    }
    if (resp.Result) {
        out += R"(,"result":)";
        if (const auto* raw = std::get_if<rawJSON>(&*resp.Result)) {
            if (raw->text) line.shared = raw->text;
            else out += "null";
        } else {
            out += encodeCompact(std::get<json::Value>(*resp.Result));
        }
    }
    std::string& rest = line.shared ? line.tail : line.head;
    if (resp.Error) {
        rest += R"(,"error":{"code":)";
        rest += platform::itoa(resp.Error->Code);
        rest += R"(,"message":)";
        json::appendQuoted(rest, resp.Error->Message, true);
        if (!resp.Error->Data.empty()) {
            rest += R"(,"data":)";
            rest += resp.Error->Data;
        }
        rest += '}';
    }
    rest += "}\n";
    return line;
}

std::string encodeResponse(const rpcResponse& resp) {
    responseLine line = encodeResponseLine(resp);
    if (!line.shared) return std::move(line.head);
    std::string out;
    out.reserve(line.head.size() + line.shared->size() + line.tail.size());
    out += line.head;
    out += *line.shared;
    out += line.tail;
    return out;
}

std::string encodeNotification(std::string_view method, std::string_view params) {
    std::string out = R"({"jsonrpc":"2.0","method":)";
    json::appendQuoted(out, method, true);
    out += R"(,"params":)";
    out += params;
    out += "}\n";
    return out;
}

std::string encodeRequest(std::string_view id, std::string_view method, std::string_view params) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += id;
    out += R"(,"method":)";
    json::appendQuoted(out, method, true);
    out += R"(,"params":)";
    out += params;
    out += "}\n";
    return out;
}

std::string idKey(std::string_view rawID) {
    auto v = json::parse(rawID);
    if (!v || !(v->isString() || v->isNumber())) return {};
    auto key = json::compact(rawID, true);
    return key ? *key : std::string();
}

std::string serverBusyResponse(std::string_view id) {
    return encodeResponse(rpcResponse{
        .ID = std::string(id), .Result = {}, .Error = rpcError{kServerBusy, "server busy: too many tool calls waiting"}});
}

std::string unknownIDResponse(const rpcError& error, ProtocolVersion version) {
    const bool nullID = version != ProtocolVersion::v2024_11_05;
    return encodeResponse(rpcResponse{.ID = nullID ? "null" : "", .Result = {}, .Error = error});
}

std::string parseErrorResponse(ProtocolVersion version) {
    return unknownIDResponse(rpcError{kParseError, "parse error"}, version);
}

std::string rawMemberAt(std::string_view params, std::initializer_list<std::string_view> path) {
    auto doc = json::Document::parse(params);
    if (!doc) return {};
    const json::Node* v = &doc->root();
    for (std::string_view name : path) {
        v = v->asObject().findField(name);
        if (v == nullptr) return {};
    }
    return std::string(doc->raw(*v));
}

std::string progressTokenOf(std::string_view params) { return idKey(rawMemberAt(params, {"_meta", "progressToken"})); }

std::string progressNotification(std::string_view token, int progress) {
    std::string params = R"({"progressToken":)";
    params += token;
    params += R"(,"progress":)" + platform::itoa(progress) + R"(,"total":)" + platform::itoa(kProgressStages) + "}";
    return encodeNotification("notifications/progress", params);
}

}  // namespace mcp
