/*
 * Turns the JSON arguments of an agent's call into query pairs or a request body, as the endpoint
 * requires. queryValue and appendScalar call each other to flatten arrays.
 */
#include "client/arguments.h"

#include "base/text.h"

namespace client {

namespace {

constexpr json::WriteOptions kCompact{.indent = false, .escapeHTML = true};

// `first` is shared through the whole recursion, so commas fall only between values:
// ["a",["b","c"]] gives a,b,c, and a nested empty array adds neither text nor comma.
void appendScalar(std::string& out, const json::Value& v, bool& first) {
    if (v.isArray()) {
        for (const json::Value& e : v.asArray()) appendScalar(out, e, first);
        return;
    }
    if (!first) out += ',';
    first = false;
    out += queryValue(v);
}

}  // namespace

std::string queryValue(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::String: return v.asString();
        case json::Kind::Bool: return v.asBool() ? "true" : "false";
        case json::Kind::Number: return platform::formatGeneral(v.asDouble());
        case json::Kind::Null: return "null";
        // Arrays inside an object are not flattened; they stay part of its JSON text.
        case json::Kind::Object: return json::encode(v, kCompact);
        case json::Kind::Array: {
            std::string out;
            bool first = true;
            for (const json::Value& e : v.asArray()) appendScalar(out, e, first);
            return out;
        }
    }
    return {};
}

RawArguments shapeArguments(const CatalogEndpoint& ep, const HostArguments& host) {
    RawArguments out;
    if (takesQuery(ep)) {
        // Without an object the query stays empty. emplace keeps an entry that already exists, so
        // the first of two equal keys would win.
        if (host.object)
            for (const json::Member& m : *host.object) out.query.emplace(m.key, queryValue(m.value));
    } else {
        // Absent arguments are sent as the JSON null, not as an empty object.
        out.body = host.object ? json::encode(json::Value(*host.object), kCompact) : std::string("null");
    }
    return out;
}

}  // namespace client
