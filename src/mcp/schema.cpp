#include "mcp/schema.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/url.h"

namespace mcp {

namespace {

const json::Object* asObject(const json::Value* v) {
    return v != nullptr && v->isObject() ? &v->asObject() : nullptr;
}

const json::Value* member(const json::Object* obj, std::string_view key) {
    return obj != nullptr ? obj->find(key) : nullptr;
}

json::Object typeObject() { return json::makeObject({{"type", "object"}}); }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
        out.append(s.substr(0, at)).append(to);
        s.remove_prefix(at + from.size());
    }
    return out.append(s);
}

std::string decodeSegment(std::string_view raw) {
    std::string seg = replaceAll(replaceAll(raw, "~1", "/"), "~0", "~");
    auto decoded = platform::percentDecode(seg);
    return decoded ? std::move(*decoded) : std::string();
}

// Counts one nesting level for the duration of a call.
struct depthGuard {
    explicit depthGuard(size_t& d) : depth(d) { ++depth; }
    ~depthGuard() { --depth; }
    size_t& depth;
};

bool isLocalRef(const json::Object& obj) {
    const json::Value* ref = obj.find("$ref");
    return ref != nullptr && ref->isString() && ref->asString().size() >= 2 &&
           ref->asString().starts_with("#/");
}

// The query parameters of a GET operation as an object schema, resolved. Each
// parameter's schema is resolved as it is stored, so a schema that is a
// reference stands for the referenced schema alone and the parameter's
// description beside it is dropped.
std::optional<json::Value> querySchema(const json::Value& doc, const json::Object* op,
                                       schemaResolution& state) {
    json::Object properties;
    json::Array required;
    const json::Value* params = member(op, "parameters");
    if (params != nullptr && params->isArray()) {
        for (const json::Value& p : params->asArray()) {
            const json::Object* param = asObject(&p);
            if (param == nullptr) continue;
            const json::Value* in = param->find("in");
            const json::Value* name = param->find("name");
            if (in == nullptr || !in->isString() || in->asString() != "query") continue;
            if (name == nullptr || !name->isString() || name->asString().empty()) continue;
            const json::Value* schema = param->find("schema");
            const json::Object* schemaObj = asObject(schema);
            json::Value prop;
            if (schemaObj != nullptr && isLocalRef(*schemaObj)) {
                auto v = resolveSchema(doc, schema, state);
                prop = v ? std::move(*v) : json::Value(json::Object{});
            } else {
                std::optional<json::Value> v;
                if (schemaObj != nullptr) v = resolveSchema(doc, schema, state);
                json::Object obj = cloneMap(v ? &v->asObject() : nullptr);
                if (const json::Value* d = param->find("description"); d != nullptr && d->isString()) {
                    obj.set("description", *d);
                }
                prop = std::move(obj);
            }
            if (state.exhausted) return std::nullopt;
            properties.set(name->asString(), std::move(prop));
            const json::Value* req = param->find("required");
            // A name repeated by several parameters is still required only once.
            if (req != nullptr && req->isBool() && req->asBool() &&
                std::find(required.begin(), required.end(), *name) == required.end()) {
                required.push_back(*name);
            }
        }
    }
    json::Object schema = json::makeObject(
        {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}});
    if (!required.empty()) schema.set("required", std::move(required));
    return json::Value(std::move(schema));
}

// The application/json request-body schema of an operation, of any kind.
const json::Value* bodySchema(const json::Object* op) {
    const json::Object* body = asObject(member(op, "requestBody"));
    const json::Object* content = asObject(member(body, "content"));
    const json::Object* media = asObject(member(content, "application/json"));
    return member(media, "schema");
}

}  // namespace

json::Object emptySchema() {
    return json::makeObject(
        {{"type", "object"}, {"properties", json::Object{}}, {"additionalProperties", false}});
}

json::Object cloneMap(const json::Object* m) { return m != nullptr ? *m : json::Object{}; }

const json::Value* lookupJSONPointer(const json::Value& doc, std::string_view pointer) {
    const json::Value* cur = &doc;
    for (;;) {
        size_t slash = pointer.find('/');
        std::string seg = decodeSegment(pointer.substr(0, slash));
        if (!cur->isObject()) return nullptr;
        cur = cur->asObject().find(seg);
        if (cur == nullptr) return nullptr;
        if (slash == std::string_view::npos) return cur;
        pointer.remove_prefix(slash + 1);
    }
}

std::optional<json::Value> resolveSchema(const json::Value& doc, const json::Value* value,
                                         schemaResolution& state) {
    if (value == nullptr || state.exhausted) return std::nullopt;
    if (state.budget == 0) {
        state.exhausted = true;
        return std::nullopt;
    }
    --state.budget;
    if (state.depth >= kMaxSchemaDepth) return typeObject();
    depthGuard guard(state.depth);

    if (value->isObject()) {
        const json::Object& obj = value->asObject();
        if (isLocalRef(obj)) {
            const std::string& target = obj.find("$ref")->asString();
            if (state.visiting.contains(target)) return typeObject();
            auto entry = state.visiting.insert(target).first;
            const json::Value* found = lookupJSONPointer(doc, std::string_view(target).substr(2));
            std::optional<json::Value> resolved;
            if (found != nullptr && !found->isNull()) resolved = resolveSchema(doc, found, state);
            state.visiting.erase(entry);
            return resolved;
        }
        // The members come sorted and unique, so they are appended as they are.
        json::Object out;
        std::vector<json::Member>& members = out.membersForBuild();
        members.reserve(obj.size());
        for (const json::Member& m : obj) {
            auto v = resolveSchema(doc, &m.value, state);
            if (state.exhausted) return std::nullopt;
            // A dangling reference inside a schema allows any value rather than
            // leaving a null where a schema must stand.
            members.push_back(json::Member{m.key, v ? std::move(*v) : json::Value(json::Object{}), m.order});
        }
        return json::Value(std::move(out));
    }
    if (value->isArray()) {
        json::Array out;
        out.reserve(value->asArray().size());
        for (const json::Value& e : value->asArray()) {
            auto v = resolveSchema(doc, &e, state);
            if (state.exhausted) return std::nullopt;
            out.push_back(v ? std::move(*v) : json::Value(json::Object{}));
        }
        return json::Value(std::move(out));
    }
    return *value;
}

json::Object schemaForEndpoint(const json::Value& doc, const client::CatalogEndpoint& ep,
                               size_t& budget) {
    const json::Object* root = asObject(&doc);
    const json::Object* item = asObject(member(asObject(member(root, "paths")), ep.Path));
    const json::Object* op = asObject(member(item, platform::toLower(ep.Method)));

    schemaResolution state;
    state.budget = budget;
    std::optional<json::Value> resolved;
    if (platform::equalFold(ep.Method, "GET")) {
        resolved = querySchema(doc, op, state);
    } else {
        resolved = resolveSchema(doc, bodySchema(op), state);
    }
    budget = state.budget;
    if (state.exhausted || !resolved || !resolved->isObject()) return emptySchema();

    json::Object& schema = resolved->asObject();
    const json::Value* type = schema.find("type");
    if (type == nullptr) {
        schema.set("type", "object");
    } else if (!type->isString() || type->asString() != "object") {
        // A tool's input is always an object; an array or scalar schema cannot serve.
        return emptySchema();
    }
    return std::move(schema);
}

json::Object schemaForEndpoint(const json::Value& doc, const client::CatalogEndpoint& ep) {
    size_t budget = kMaxSchemaValues;
    return schemaForEndpoint(doc, ep, budget);
}

}  // namespace mcp
