#include "mcp/schema.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace mcp {

namespace {

const json::Node* asObject(const json::Node* v) { return v != nullptr && v->isObject() ? v : nullptr; }

const json::Node* member(const json::Node* obj, std::string_view key) {
    return obj != nullptr ? obj->asObject().find(key) : nullptr;
}

// The target of a local reference ("#/..."), or nothing.
std::string_view localRef(const json::Node& obj) {
    const json::Node* ref = obj.asObject().find("$ref");
    if (ref == nullptr || !ref->isString()) return {};
    std::string_view target = ref->asString();
    return target.size() >= 2 && target.starts_with("#/") ? target : std::string_view();
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
        out.append(s.substr(0, at)).append(to);
        s.remove_prefix(at + from.size());
    }
    return out.append(s);
}

// A pointer segment decoded; `scratch` holds the text when it had to change.
std::string_view decodeSegment(std::string_view raw, std::string& scratch) {
    if (raw.find_first_of("~%") == std::string_view::npos) return raw;
    auto decoded = platform::percentDecode(replaceAll(replaceAll(raw, "~1", "/"), "~0", "~"));
    scratch = decoded ? std::move(*decoded) : std::string();
    return scratch;
}

// A member written in place of what an object holds under `key`: with
// `replace`, the string `text` always (a member present is still resolved, for
// the budget, but not written); without, only when the object has no such
// member, and a member present must then resolve to the string `text`.
struct Override {
    std::string_view key;
    std::string_view text;
    bool replace;
};

// One endpoint's derivation: resolves values of the document and writes them.
// Counting one value per visit, the budget runs out at the same point whatever
// is written, so values resolved only for their cost go through the same walk
// with writing switched off.
class SchemaWriter {
public:
    SchemaWriter(const json::Node& doc, size_t budget, json::Writer& w) : doc_(doc), budget_(budget), w_(w) {}

    // The query parameters of a GET operation as an object schema.
    bool querySchema(const json::Node* op);
    // The request-body schema; false when it is not an object schema whose
    // "type" is "object" (or absent, then filled in).
    bool bodySchema(const json::Node* schema) {
        const Override type{"type", "object", false};
        return resolve(schema, &type) && topObject_ && !typeMismatch_;
    }

    size_t budget() const { return budget_; }

private:
    // Writes the resolved form of `value` and returns true, or writes nothing
    // and returns false when it resolves to nothing or the budget runs out.
    // `top`: the value stands for the whole schema (followed through
    // references); its object gets the override.
    bool resolve(const json::Node* value, const Override* top);
    // A value that resolved to nothing inside a schema allows any value.
    bool resolveMember(const json::Node* value) {
        if (resolve(value, nullptr)) return true;
        if (exhausted_) return false;
        if (writing()) {
            w_.beginObject();
            w_.endObject();
        }
        return true;
    }
    bool writeObject(const json::Fields& fields, const Override* ov);
    bool queryProperty(const json::Node& param);
    void typeObject() {
        if (!writing()) return;
        w_.beginObject();
        w_.key("type");
        w_.string("object");
        w_.endObject();
    }
    bool writing() const { return quiet_ == 0; }

    const json::Node& doc_;
    size_t budget_;
    bool exhausted_ = false;
    size_t depth_ = 0;
    int quiet_ = 0;
    bool topObject_ = false;
    bool typeMismatch_ = false;
    // The references being resolved, innermost last; looked up in a set once
    // there are more than a few.
    std::vector<std::string_view> visiting_;
    std::unordered_set<std::string_view> visitingSet_;
    static constexpr size_t kVisitingScan = 32;
    bool visiting(std::string_view target) const {
        if (visiting_.size() > kVisitingScan) return visitingSet_.contains(target);
        return std::find(visiting_.begin(), visiting_.end(), target) != visiting_.end();
    }
    void enter(std::string_view target) {
        visiting_.push_back(target);
        if (visiting_.size() > kVisitingScan) {
            if (visitingSet_.empty()) visitingSet_.insert(visiting_.begin(), visiting_.end());
            else visitingSet_.insert(target);
        }
    }
    void leave() {
        if (!visitingSet_.empty()) visitingSet_.erase(visiting_.back());
        visiting_.pop_back();
        if (visiting_.size() <= kVisitingScan) visitingSet_.clear();
    }
    json::Writer& w_;
};

bool SchemaWriter::resolve(const json::Node* value, const Override* top) {
    if (value == nullptr || exhausted_) return false;
    if (budget_ == 0) {
        exhausted_ = true;
        return false;
    }
    --budget_;
    if (depth_ >= kMaxSchemaDepth) {
        typeObject();
        if (top != nullptr) topObject_ = true;
        return true;
    }
    ++depth_;
    bool wrote = true;
    if (value->isObject()) {
        if (std::string_view target = localRef(*value); !target.empty()) {
            if (visiting(target)) {
                typeObject();
                if (top != nullptr) topObject_ = true;
            } else {
                enter(target);
                const json::Node* found = lookupJSONPointer(doc_, target.substr(2));
                wrote = found != nullptr && !found->isNull() && resolve(found, top);
                leave();
            }
        } else {
            if (top != nullptr) topObject_ = true;
            wrote = writeObject(value->asObject(), top);
        }
    } else if (value->isArray()) {
        if (writing()) w_.beginArray();
        for (const json::Node& e : value->asArray()) {
            if (!resolveMember(&e)) {
                wrote = false;
                break;
            }
        }
        if (wrote && writing()) w_.endArray();
    } else if (writing()) {
        w_.value(*value);
    }
    --depth_;
    return wrote;
}

// The members come sorted and unique, so they are written as they come, the
// override slotted in at its place.
bool SchemaWriter::writeObject(const json::Fields& fields, const Override* ov) {
    if (writing()) w_.beginObject();
    bool placed = ov == nullptr;
    auto place = [&] {
        if (writing()) {
            w_.key(ov->key);
            w_.string(ov->text);
        }
        placed = true;
    };
    for (const json::Field& f : fields) {
        const std::string_view key = f.key();
        if (!placed && key > ov->key) place();
        if (!placed && key == ov->key) {
            if (ov->replace) {
                ++quiet_;
                const bool ok = resolveMember(&f.value);
                --quiet_;
                if (!ok) return false;
                place();
                continue;
            }
            placed = true;
            if (!writing()) {
                if (!resolveMember(&f.value)) return false;
                continue;
            }
            w_.key(key);
            const size_t mark = w_.str().size();
            if (!resolveMember(&f.value)) return false;
            const std::string_view written = std::string_view(w_.str()).substr(mark);
            if (written != "\"" + std::string(ov->text) + "\"") typeMismatch_ = true;
            continue;
        }
        if (writing()) w_.key(key);
        if (!resolveMember(&f.value)) return false;
    }
    if (!placed) place();
    if (writing()) w_.endObject();
    return true;
}

// One query parameter's property: a schema that is a reference stands for
// the referenced schema alone; any other object schema is copied with the
// parameter's description (when it has one) in place of its own.
bool SchemaWriter::queryProperty(const json::Node& param) {
    const json::Node* schema = param.asObject().find("schema");
    const json::Node* schemaObj = asObject(schema);
    if (schemaObj != nullptr && !localRef(*schemaObj).empty()) return resolveMember(schema);
    const json::Node* d = param.asObject().find("description");
    const Override description{"description", d != nullptr && d->isString() ? d->asString() : "", true};
    const Override* ov = d != nullptr && d->isString() ? &description : nullptr;
    if (schemaObj != nullptr) return resolve(schema, ov);
    return writeObject(json::Fields(), ov);
}

bool SchemaWriter::querySchema(const json::Node* op) {
    struct Property {
        std::string_view name;
        const json::Node* param;
    };
    std::vector<Property> properties;
    std::vector<std::string_view> required;
    const json::Node* params = member(op, "parameters");
    if (params != nullptr && params->isArray()) {
        for (const json::Node& p : params->asArray()) {
            if (!p.isObject()) continue;
            const json::Node* in = p.asObject().find("in");
            const json::Node* name = p.asObject().find("name");
            if (in == nullptr || !in->isString() || in->asString() != "query") continue;
            if (name == nullptr || !name->isString() || name->asString().empty()) continue;
            properties.push_back({name->asString(), &p});
            const json::Node* req = p.asObject().find("required");
            // A name repeated by several parameters is still required only once.
            if (req != nullptr && req->isBool() && req->asBool() &&
                std::find(required.begin(), required.end(), name->asString()) == required.end()) {
                required.push_back(name->asString());
            }
        }
    }
    // Sorted by name; of parameters sharing a name the last one is written,
    // the others only resolved for their cost.
    std::stable_sort(properties.begin(), properties.end(),
                     [](const Property& a, const Property& b) { return a.name < b.name; });
    w_.beginObject();
    w_.key("additionalProperties");
    w_.boolean(false);
    w_.key("properties");
    w_.beginObject();
    for (size_t i = 0; i < properties.size(); ++i) {
        const bool last = i + 1 == properties.size() || properties[i + 1].name != properties[i].name;
        if (last) w_.key(properties[i].name);
        else ++quiet_;
        const bool ok = queryProperty(*properties[i].param);
        if (!last) --quiet_;
        if (!ok) return false;
    }
    w_.endObject();
    if (!required.empty()) {
        w_.key("required");
        w_.beginArray();
        for (std::string_view name : required) w_.string(name);
        w_.endArray();
    }
    w_.key("type");
    w_.string("object");
    w_.endObject();
    return true;
}

// A schema scratch buffer grown beyond this is given back after use.
constexpr size_t kKeepScratchBytes = size_t{1} << 20;

// The application/json request-body schema of an operation, of any kind.
const json::Node* bodySchemaOf(const json::Node* op) {
    const json::Node* body = asObject(member(op, "requestBody"));
    const json::Node* content = asObject(member(body, "content"));
    const json::Node* media = asObject(member(content, "application/json"));
    return member(media, "schema");
}

}  // namespace

const json::Node* lookupJSONPointer(const json::Node& doc, std::string_view pointer) {
    const json::Node* cur = &doc;
    std::string scratch;
    for (;;) {
        const size_t slash = pointer.find('/');
        const std::string_view seg = decodeSegment(pointer.substr(0, slash), scratch);
        if (!cur->isObject()) return nullptr;
        cur = cur->asObject().find(seg);
        if (cur == nullptr) return nullptr;
        if (slash == std::string_view::npos) return cur;
        pointer.remove_prefix(slash + 1);
    }
}

std::string schemaForEndpoint(const json::Node& doc, const client::CatalogEndpoint& ep, size_t& budget) {
    const json::Node* root = asObject(&doc);
    const json::Node* item = asObject(member(asObject(member(root, "paths")), ep.Path));
    const json::Node* op = asObject(member(item, platform::toLower(ep.Method)));

    // One buffer per thread, so that writing a schema does not regrow one.
    thread_local json::Writer scratch(kSchemaForm);
    scratch.clear();
    SchemaWriter w(doc, budget, scratch);
    const bool ok = platform::equalFold(ep.Method, "GET") ? w.querySchema(op) : w.bodySchema(bodySchemaOf(op));
    budget = w.budget();
    std::string schema = ok ? scratch.str() : std::string(kEmptySchema);
    if (scratch.str().capacity() > kKeepScratchBytes) scratch = json::Writer(kSchemaForm);
    return schema;
}

std::string schemaForEndpoint(const json::Node& doc, const client::CatalogEndpoint& ep) {
    size_t budget = kMaxSchemaValues;
    return schemaForEndpoint(doc, ep, budget);
}

}  // namespace mcp
