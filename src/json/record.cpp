// record.cpp
// Decoding a record's fields from a mutable Value.
#include "json/record.h"

#include "json/writer.h"

namespace json {

namespace {

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

}  // namespace

Result<void> readString(const Value& v, std::string_view field, std::string& out) {
    if (v.isNull()) return {};
    if (!v.isString())
        return platform::fail(std::string("cannot decode ") + kindName(v.kind()) + " into string field " + std::string(field));
    out = v.asString();
    return {};
}

Result<void> readInt64(const Value& v, std::string_view field, int64_t& out) {
    if (v.isNull()) return {};
    if (!v.isNumber())
        return platform::fail(std::string("cannot decode ") + kindName(v.kind()) + " into integer field " + std::string(field));
    const Number& n = v.asNumber();
    if (!n.isInteger) {
        std::string text;
        appendDouble(text, n.value);
        return platform::fail("cannot decode number " + text + " into integer field " + std::string(field));
    }
    out = n.integer;
    return {};
}

Result<void> readBool(const Value& v, std::string_view field, bool& out) {
    if (v.isNull()) return {};
    if (!v.isBool())
        return platform::fail(std::string("cannot decode ") + kindName(v.kind()) + " into boolean field " + std::string(field));
    out = v.asBool();
    return {};
}

}  // namespace json
