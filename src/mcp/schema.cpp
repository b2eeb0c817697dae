#include "mcp/schema.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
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

// ---- The same schema as JSON Schema 2020-12 ----

bool inList(std::string_view key, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Keywords of JSON Schema 2020-12 whose values are data (or need no change).
constexpr std::string_view kValueKeywords[] = {
    "$comment", "$ref", "const", "contentEncoding", "contentMediaType", "default", "dependentRequired", "deprecated",
    "description", "enum", "examples", "exclusiveMaximum", "exclusiveMinimum", "format", "maxContains",
    "maxItems", "maxLength", "maxProperties", "maximum", "minContains", "minItems", "minLength",
    "minProperties", "minimum", "multipleOf", "pattern", "readOnly", "required", "title", "type",
    "uniqueItems", "writeOnly"};
// Keywords whose value is one schema, a list of schemas, or schemas by name.
constexpr std::string_view kSchemaKeywords[] = {
    "additionalProperties", "contains", "contentSchema", "else", "if", "items", "not", "propertyNames", "then",
    "unevaluatedItems", "unevaluatedProperties"};
constexpr std::string_view kSchemaListKeywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
constexpr std::string_view kSchemaMapKeywords[] = {"$defs", "dependentSchemas", "patternProperties", "properties"};
// Annotations: they never decide whether a value is valid.
constexpr std::string_view kAnnotations[] = {"$comment", "default",  "deprecated", "description",
                                             "examples", "readOnly", "title",      "writeOnly"};

// Other keywords the rewrite reads: translated, or read before they are dropped.
constexpr std::string_view kRewrittenKeywords[] = {"$recursiveAnchor", "$recursiveRef", "additionalItems", "definitions",
                                                   "dependencies",     "example",       "nullable"};

// Every keyword the rewrite knows, the standard ones first, each with its bit
// in a KeywordSet.
constexpr size_t kStandardCount =
    std::size(kValueKeywords) + std::size(kSchemaKeywords) + std::size(kSchemaListKeywords) + std::size(kSchemaMapKeywords);
constexpr auto kKnownKeywords = [] {
    std::array<std::string_view, kStandardCount + std::size(kRewrittenKeywords)> all{};
    size_t n = 0;
    for (auto list : {std::span<const std::string_view>(kValueKeywords), std::span<const std::string_view>(kSchemaKeywords),
                      std::span<const std::string_view>(kSchemaListKeywords),
                      std::span<const std::string_view>(kSchemaMapKeywords),
                      std::span<const std::string_view>(kRewrittenKeywords)})
        for (std::string_view k : list) all[n++] = k;
    return all;
}();

// The known keywords an object holds, as bits, and whether it holds any other
// member: one look at each member, where asking for each keyword in turn would
// search the object dozens of times.
using KeywordSet = uint64_t;
constexpr KeywordSet kOtherMember = KeywordSet{1} << 63;
static_assert(kKnownKeywords.size() < 63);

consteval KeywordSet bit(std::string_view key) {
    for (size_t i = 0; i < kKnownKeywords.size(); ++i)
        if (kKnownKeywords[i] == key) return KeywordSet{1} << i;
    throw "not a known keyword";
}

consteval KeywordSet bits(std::span<const std::string_view> keys) {
    KeywordSet set = 0;
    for (std::string_view k : keys) set |= bit(k);
    return set;
}

// Where each list begins in kKnownKeywords: the bit of kSchemaKeywords[i] is
// KeywordSet{1} << (kSchemaKeywordsAt + i).
constexpr size_t kSchemaKeywordsAt = std::size(kValueKeywords);
constexpr size_t kSchemaListKeywordsAt = kSchemaKeywordsAt + std::size(kSchemaKeywords);
constexpr size_t kSchemaMapKeywordsAt = kSchemaListKeywordsAt + std::size(kSchemaListKeywords);

// The bit of `key`: 0 for a member the rewrite does not know. The known
// keywords are kept by length, so a key is compared with the few of its length.
KeywordSet keywordBit(std::string_view key) {
    constexpr size_t kLongest = 24;
    static constexpr auto byLength = [] {
        std::array<std::array<uint8_t, 12>, kLongest + 1> table{};
        std::array<uint8_t, kLongest + 1> count{};
        for (size_t i = 0; i < kKnownKeywords.size(); ++i) {
            const size_t n = kKnownKeywords[i].size();
            if (n > kLongest || count[n] == table[n].size()) throw "keyword table too small";
            table[n][count[n]++] = static_cast<uint8_t>(i + 1);
        }
        return table;
    }();
    if (key.size() > kLongest) return 0;
    for (const uint8_t i : byLength[key.size()]) {
        if (i == 0) return 0;
        if (kKnownKeywords[i - 1] == key) return KeywordSet{1} << (i - 1);
    }
    return 0;
}

constexpr KeywordSet kStandardSet = (KeywordSet{1} << kStandardCount) - 1;

bool standardKeyword(std::string_view key) { return (keywordBit(key) & kStandardSet) != 0; }

KeywordSet keywordsOf(const json::Object& o) {
    KeywordSet set = 0;
    for (const json::Member& m : o) {
        const KeywordSet b = keywordBit(m.key);
        set |= (b & kStandardSet) != 0 ? b : b | kOtherMember;
    }
    return set;
}

std::vector<std::string> keysOf(const json::Object& o) {
    std::vector<std::string> keys;
    keys.reserve(o.size());
    for (const json::Member& m : o) keys.push_back(m.key);
    return keys;
}

void moveMember(json::Object& o, std::string_view from, std::string to) {
    json::Value* v = o.find(from);
    if (v == nullptr) return;
    json::Value moved = std::move(*v);
    o.erase(from);
    o.set(std::move(to), std::move(moved));
}

// Merges a root "allOf" of object schemas into the root where the one object
// accepts exactly what the conjunction did: properties of the same name must be
// equal, "required" lists are united, keywords that read their siblings
// (additionalProperties and the like) stop the merge, any other keyword must
// agree where it is repeated; of annotations the first (root, then the parts in
// order) is kept. Nested "allOf"s of the parts are merged first. Nothing
// changes unless all of it merges.
bool mergeAllOf(json::Object& root) {
    const json::Value* allOf = root.find("allOf");
    if (allOf == nullptr || !allOf->isArray()) return false;
    // Must agree where repeated; everything else not named here (and not an
    // annotation or a keyword dropped later) stops the merge.
    static constexpr std::string_view kAgreeing[] = {"anyOf", "const", "enum", "maxProperties", "minProperties",
                                                     "not", "nullable", "oneOf", "propertyNames", "type"};
    // Read by the rewrite as other keywords: these stop the merge.
    static constexpr std::string_view kRenamed[] = {"$recursiveAnchor", "$recursiveRef", "additionalItems",
                                                    "definitions", "dependencies"};
    json::Object merged;
    auto take = [&](const json::Object& part) {
        for (const json::Member& m : part) {
            const std::string& k = m.key;
            if (k == "allOf") continue;
            json::Value* have = merged.find(k);
            if (k == "properties") {
                if (!m.value.isObject()) return false;
                if (have == nullptr) {
                    merged.set(k, m.value);
                    continue;
                }
                for (const json::Member& p : m.value.asObject()) {
                    const json::Value* same = have->asObject().find(p.key);
                    if (same == nullptr) have->asObject().set(p.key, p.value);
                    else if (!(*same == p.value)) return false;
                }
            } else if (k == "required") {
                if (!m.value.isArray()) return false;
                if (have == nullptr) {
                    merged.set(k, m.value);
                    continue;
                }
                for (const json::Value& name : m.value.asArray())
                    if (std::find(have->asArray().begin(), have->asArray().end(), name) == have->asArray().end())
                        have->asArray().push_back(name);
            } else if (inList(k, kAgreeing)) {
                if (have == nullptr) merged.set(k, m.value);
                else if (!(*have == m.value)) return false;
            } else if (inList(k, kAnnotations) || k == "example" || (!standardKeyword(k) && !inList(k, kRenamed))) {
                // Kept as the first says, or dropped later: no value changes.
                if (have == nullptr) merged.set(k, m.value);
            } else {
                return false;
            }
        }
        return true;
    };
    if (!take(root)) return false;
    for (const json::Value& part : allOf->asArray()) {
        if (!part.isObject()) return false;
        json::Object p = part.asObject();
        if (p.find("allOf") != nullptr && !mergeAllOf(p)) return false;
        if (!take(p)) return false;
    }
    root = std::move(merged);
    return true;
}

// A JSON pointer as a URI fragment ("#/a/b"): "~" and "/" escaped in each
// segment, then every byte a fragment may not hold percent-encoded.
std::string fragmentOf(std::span<const std::string> segments) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out = "#";
    for (const std::string& seg : segments) {
        out += '/';
        for (const char c : seg) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '~') out += "~0";
            else if (c == '/') out += "~1";
            else if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                     std::string_view("-._!$&'()*+,;=:@?").find(c) != std::string_view::npos)
                out += c;
            else {
                out += '%';
                out += kHex[u >> 4];
                out += kHex[u & 15];
            }
        }
    }
    return out;
}

// The kinds of value a "type" allows, as bits; 0 when nothing is known.
enum TypeBits : unsigned { kObject = 1, kArray = 2, kString = 4, kNumber = 8, kOthers = 16 };

unsigned typeBit(const json::Value& name) {
    if (!name.isString()) return 0;
    const std::string& t = name.asString();
    if (t == "object") return kObject;
    if (t == "array") return kArray;
    if (t == "string") return kString;
    if (t == "number" || t == "integer") return kNumber;
    return kOthers;
}

unsigned typesOf(const json::Object& o) {
    const json::Value* type = o.find("type");
    if (type == nullptr) return 0;
    if (!type->isArray()) return typeBit(*type);
    unsigned bits = 0;
    for (const json::Value& t : type->asArray()) bits |= typeBit(t);
    return bits;
}

// Keywords that apply to one kind of value only; any other kind passes them.
struct TypedKeywords {
    TypeBits type;
    std::string_view name;  // as "type" names it
    std::span<const std::string_view> keywords;
    KeywordSet set;  // of `keywords`
};
constexpr std::string_view kObjectKeywords[] = {
    "additionalProperties", "dependentRequired", "dependentSchemas", "maxProperties",        "minProperties",
    "patternProperties",    "properties",        "propertyNames",    "required",             "unevaluatedProperties"};
constexpr std::string_view kArrayKeywords[] = {"contains", "items",    "maxContains", "maxItems",        "minContains",
                                               "minItems", "prefixItems", "uniqueItems", "unevaluatedItems"};
constexpr std::string_view kStringKeywords[] = {"maxLength", "minLength", "pattern"};
constexpr std::string_view kNumberKeywords[] = {"exclusiveMaximum", "exclusiveMinimum", "maximum", "minimum", "multipleOf"};
constexpr TypedKeywords kTypedKeywords[] = {
    {kObject, "object", kObjectKeywords, bits(kObjectKeywords)},
    {kArray, "array", kArrayKeywords, bits(kArrayKeywords)},
    {kString, "string", kStringKeywords, bits(kStringKeywords)},
    {kNumber, "number", kNumberKeywords, bits(kNumberKeywords)},
};

// One pass over a resolved schema, rewriting each schema object in place as
// JSON Schema 2020-12 (the rules are in schema.h). Schemas are met where the
// vocabulary puts them; the values of other keywords are data and stay as they
// are.
class StandardSchema {
public:
    // `known`: the kinds of value the schemas around it already allow at the
    // same place (TypeBits), 0 when nothing is known.
    void schema(json::Value& v, bool top, unsigned known = 0);

private:
    void keywords(json::Object& o, bool top, unsigned known);
    void typed(json::Object& o, unsigned known);
    // `has`: the keywords `o` holds (keywordsOf).
    void children(json::Object& o, KeywordSet has, unsigned known);
    void child(json::Value& v, std::string segment, unsigned known = 0) {
        path_.push_back(std::move(segment));
        schema(v, false, known);
        path_.pop_back();
    }

    // The output location of the schema being rewritten, as pointer segments.
    std::vector<std::string> path_;
    // Depths (in path_) of the enclosing schemas that carried
    // "$recursiveAnchor": true, outermost first.
    std::vector<size_t> anchors_;
    bool anchoredHere_ = false;
    // Enclosing schemas with "unevaluatedProperties", which see the properties
    // of their subschemas.
    int unevaluated_ = 0;
    // The inner schema of a nullable wrap, whose keywords are already rewritten.
    const json::Value* rewritten_ = nullptr;
};

void StandardSchema::schema(json::Value& v, bool top, unsigned known) {
    if (v.isBool()) return;
    if (!v.isObject()) {
        v = json::Value(json::Object());
        return;
    }
    json::Object& o = v.asObject();
    anchoredHere_ = false;
    if (&v != rewritten_) keywords(o, top, known);
    const bool anchored = anchoredHere_;
    const KeywordSet has = keywordsOf(o);
    const bool unevaluated = (has & bit("unevaluatedProperties")) != 0;
    unevaluated_ += unevaluated ? 1 : 0;
    const unsigned own = (has & bit("type")) != 0 ? typesOf(o) : 0;
    children(o, has, own != 0 ? own : known);
    unevaluated_ -= unevaluated ? 1 : 0;
    if (anchored) anchors_.pop_back();
}

// A keyword for a kind of value the schema cannot hold never applies and is
// dropped. Without a known kind, the keywords for one kind move into
// {"anyOf": [{"not": {"type": K}}, {"type": K, ...}]}: the same values pass,
// and the kind each keyword reads is stated.
void StandardSchema::typed(json::Object& o, unsigned known) {
    const KeywordSet has = keywordsOf(o);
    const unsigned own = (has & bit("type")) != 0 ? typesOf(o) : 0;
    const unsigned types = own != 0 ? own : known;
    json::Array guards;
    for (const TypedKeywords& group : kTypedKeywords) {
        if ((has & group.set) == 0) continue;
        json::Object moved;
        for (std::string_view k : group.keywords) {
            json::Value* v = o.find(k);
            if (v == nullptr) continue;
            if (types == 0) moved.set(std::string(k), std::move(*v));
            if (types == 0 || (types & group.type) == 0) o.erase(k);
        }
        if (moved.empty()) continue;
        moved.set("type", group.name);
        guards.push_back(json::makeObject(
            {{"anyOf", json::Array{json::makeObject({{"not", json::makeObject({{"type", group.name}})}}),
                                   json::Value(std::move(moved))}}}));
    }
    if (guards.empty()) return;
    if (guards.size() == 1 && o.find("anyOf") == nullptr) {
        o.set("anyOf", std::move(guards[0].asObject().find("anyOf")->asArray()));
        return;
    }
    json::Value* all = o.find("allOf");
    if (all == nullptr) {
        o.set("allOf", json::Array());
        all = o.find("allOf");
    }
    for (json::Value& g : guards) all->asArray().push_back(std::move(g));
}

// Each step is taken only where the object held (as `has` says) a member the
// step reads; a step adds only standard keywords that no earlier step reads.
void StandardSchema::keywords(json::Object& o, bool top, unsigned known) {
    const KeywordSet has = keywordsOf(o);
    // 2019-09's recursion: "$recursiveRef": "#" goes to the outermost enclosing
    // schema that set "$recursiveAnchor", here by its place in this schema.
    if (const json::Value* a = (has & bit("$recursiveAnchor")) != 0 ? o.find("$recursiveAnchor") : nullptr;
        a != nullptr && a->isBool() && a->asBool()) {
        anchors_.push_back(path_.size());
        anchoredHere_ = true;
    }
    // What is left of "$ref" after resolving cannot be resolved here.
    if ((has & bit("$ref")) != 0) o.erase("$ref");
    if (const json::Value* r = (has & bit("$recursiveRef")) != 0 ? o.find("$recursiveRef") : nullptr;
        r != nullptr && r->isString() && r->asString() == "#" && !anchors_.empty()) {
        o.set("$ref", fragmentOf(std::span(path_).first(anchors_.front())));
    }
    // Renamed since: definitions, the array form of items, dependencies.
    if ((has & bit("definitions")) != 0 && o.find("$defs") == nullptr) moveMember(o, "definitions", "$defs");
    if (const json::Value* items = (has & bit("items")) != 0 ? o.find("items") : nullptr;
        items != nullptr && items->isArray()) {
        if (o.find("prefixItems") == nullptr) moveMember(o, "items", "prefixItems");
        else o.erase("items");
        moveMember(o, "additionalItems", "items");
    }
    if (json::Value* deps = (has & bit("dependencies")) != 0 ? o.find("dependencies") : nullptr;
        deps != nullptr && deps->isObject()) {
        json::Object required, schemas;
        for (const json::Member& m : deps->asObject()) {
            if (m.value.isArray()) required.set(m.key, m.value);
            else if (m.value.isObject() || m.value.isBool()) schemas.set(m.key, m.value);
        }
        if (!required.empty() && o.find("dependentRequired") == nullptr) o.set("dependentRequired", std::move(required));
        if (!schemas.empty() && o.find("dependentSchemas") == nullptr) o.set("dependentSchemas", std::move(schemas));
    }
    // OpenAPI 3.0's boolean bounds become the number they qualified.
    for (const auto& [exclusive, bound] : {std::pair{"exclusiveMinimum", "minimum"}, std::pair{"exclusiveMaximum", "maximum"}}) {
        if ((has & (bit("exclusiveMinimum") | bit("exclusiveMaximum"))) == 0) break;
        const json::Value* e = o.find(exclusive);
        if (e == nullptr || !e->isBool()) continue;
        const json::Value* b = o.find(bound);
        if (e->asBool() && b != nullptr && b->isNumber()) moveMember(o, bound, exclusive);
        else o.erase(exclusive);
    }
    if ((has & (bit("examples") | bit("example"))) != 0) {
        if (const json::Value* ex = o.find("examples"); ex != nullptr && !ex->isArray()) o.erase("examples");
        if (json::Value* ex = o.find("example"); ex != nullptr && o.find("examples") == nullptr)
            o.set("examples", json::Array{std::move(*ex)});
    }
    if (const json::Value* e = (has & bit("enum")) != 0 ? o.find("enum") : nullptr;
        e != nullptr && (!e->isArray() || e->asArray().empty()))
        o.erase("enum");
    if (json::Value* req = (has & bit("required")) != 0 ? o.find("required") : nullptr; req != nullptr) {
        json::Array names;
        if (req->isArray())
            for (json::Value& n : req->asArray())
                if (n.isString() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
        if (names.empty()) o.erase("required");
        else *req = std::move(names);
    }
    // "items" and "definitions" may have moved to "prefixItems" and "$defs".
    if ((has & (bits(kSchemaListKeywords) | bits(kSchemaMapKeywords) | bit("items") | bit("definitions"))) != 0) {
        for (std::string_view k : kSchemaListKeywords)
            if (const json::Value* v = o.find(k); v != nullptr && !v->isArray()) o.erase(k);
        for (std::string_view k : kSchemaMapKeywords)
            if (const json::Value* v = o.find(k); v != nullptr && !v->isObject()) o.erase(k);
    }
    const json::Value* nullable = (has & bit("nullable")) != 0 ? o.find("nullable") : nullptr;
    const bool addNull = !top && nullable != nullptr && nullable->isBool() && nullable->asBool();
    if ((has & (kOtherMember | bits(kRewrittenKeywords))) != 0)
        for (const std::string& k : keysOf(o))
            if (!standardKeyword(k)) o.erase(k);
    typed(o, known);

    // A name that "required" lists is also declared, as any value, where no
    // keyword reads the declared names.
    if (const json::Value* req = o.find("required"); req != nullptr && unevaluated_ == 0 &&
        o.find("additionalProperties") == nullptr && o.find("patternProperties") == nullptr &&
        o.find("unevaluatedProperties") == nullptr) {
        json::Value* props = o.find("properties");
        for (const json::Value& n : req->asArray()) {
            if (props != nullptr && props->asObject().find(n.asString()) != nullptr) continue;
            if (props == nullptr) {
                o.set("properties", json::Object());
                props = o.find("properties");
                req = o.find("required");
            }
            props->asObject().set(n.asString(), json::Object());
        }
    }

    if (!addNull) return;
    if (json::Value* type = o.find("type"); type != nullptr) {
        if (type->isString() && type->asString() != "null") *type = json::Array{*type, json::Value("null")};
        else if (type->isArray() &&
                 std::find(type->asArray().begin(), type->asArray().end(), json::Value("null")) == type->asArray().end())
            type->asArray().push_back("null");
        return;
    }
    // Without a type: the schema or null. A schema of annotations alone
    // already allows null.
    json::Object inner, outer;
    for (const json::Member& m : o) (inList(m.key, kAnnotations) ? outer : inner).set(m.key, m.value);
    if (inner.empty()) return;
    outer.set("anyOf", json::Array{json::Value(std::move(inner)), json::Value(json::makeObject({{"type", "null"}}))});
    o = std::move(outer);
    rewritten_ = &o.find("anyOf")->asArray()[0];
}

// The schemas that apply at the same place as their parent (the in-place
// applicators) know what the parent allows; the others are about other values.
void StandardSchema::children(json::Object& o, KeywordSet has, unsigned known) {
    static constexpr std::string_view kInPlace[] = {"allOf", "anyOf", "dependentSchemas", "else",
                                                    "if",    "not",   "oneOf",            "then"};
    auto knownFor = [&](std::string_view k) { return inList(k, kInPlace) ? known : 0u; };
    auto holds = [&](size_t at) { return (has & (KeywordSet{1} << at)) != 0; };
    for (size_t i = 0; i < std::size(kSchemaKeywords); ++i) {
        const std::string_view k = kSchemaKeywords[i];
        if (json::Value* v = holds(kSchemaKeywordsAt + i) ? o.find(k) : nullptr) child(*v, std::string(k), knownFor(k));
    }
    for (size_t i = 0; i < std::size(kSchemaListKeywords); ++i) {
        const std::string_view k = kSchemaListKeywords[i];
        json::Value* list = holds(kSchemaListKeywordsAt + i) ? o.find(k) : nullptr;
        if (list == nullptr) continue;
        path_.emplace_back(k);
        for (size_t i = 0; i < list->asArray().size(); ++i)
            child(list->asArray()[i], platform::itoa(static_cast<int64_t>(i)), knownFor(k));
        path_.pop_back();
    }
    for (size_t i = 0; i < std::size(kSchemaMapKeywords); ++i) {
        const std::string_view k = kSchemaMapKeywords[i];
        json::Value* map = holds(kSchemaMapKeywordsAt + i) ? o.find(k) : nullptr;
        if (map == nullptr) continue;
        for (const std::string& name : keysOf(map->asObject())) {
            path_.emplace_back(k);
            child(*map->asObject().find(name), name, knownFor(k));
            path_.pop_back();
        }
    }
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

std::string standardInputSchema(std::string_view schema) {
    auto parsed = json::parse(schema);
    if (!parsed || !parsed->isObject()) return std::string(schema);
    mergeAllOf(parsed->asObject());
    StandardSchema().schema(*parsed, true);
    json::Writer w(kSchemaForm);
    // The rewrite seldom makes a schema much longer: one allocation for most.
    w.reserve(schema.size() + schema.size() / 8 + 64);
    w.value(*parsed);
    return w.take();
}

std::string schemaForEndpoint(const json::Node& doc, const client::CatalogEndpoint& ep) {
    size_t budget = kMaxSchemaValues;
    return schemaForEndpoint(doc, ep, budget);
}

}  // namespace mcp
