// schema.h
// Input schemas of catalog tools, derived from the service's OpenAPI document.
//
// Only a small fixed part of the document is read: for GET the operation's
// query parameters, for every other method its application/json request-body
// schema. Local "$ref" pointers are followed with a guard against cycles.
// Nothing in the document is an error: missing members, members of the wrong
// kind, dangling or malformed pointers and cycles only make a schema smaller,
// down to the empty schema. The document is never changed, and a derived
// schema shares nothing with it.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/api_client.h"
#include "json/json.h"

namespace mcp {

// {"type":"object","properties":{},"additionalProperties":false}, new each time.
json::Object emptySchema();

// A new object with the members of `m`; absent gives a new empty object.
json::Object cloneMap(const json::Object* m);

// Walks `doc` along a JSON pointer without its leading "#/": segments split at
// "/", each decoded "~1" -> "/", then "~0" -> "~", then percent-decoded (a
// malformed escape makes the segment empty). Only objects can be walked into.
// Nothing when a step finds no member.
const json::Value* lookupJSONPointer(const json::Value& doc, std::string_view pointer);

// Limits that keep a hostile document from exhausting the stack or memory; real
// documents stay far below both (a large public API description needs a depth
// of a few dozen and under 100,000 values for all its operations together).
inline constexpr size_t kMaxSchemaDepth = 1000;
inline constexpr size_t kMaxSchemaValues = size_t{1} << 22;

// The state of one derivation: the "$ref" values being resolved, the nesting
// depth and how many values may still be built.
struct schemaResolution {
    std::set<std::string, std::less<>> visiting;
    size_t depth = 0;
    size_t budget = kMaxSchemaValues;
    bool exhausted = false;  // the budget ran out: the schema is unusable
};

// Resolves local references in `value` (nothing when null). A "#/..." reference
// is replaced by its target, resolved in turn, and the members beside it are
// dropped; one met again while it is still being resolved, or nested deeper than
// kMaxSchemaDepth, becomes {"type":"object"}; one whose target is missing or null
// gives nothing here, and an empty object (any value) where it stands inside a
// schema. Everything else is copied.
std::optional<json::Value> resolveSchema(const json::Value& doc, const json::Value* value,
                                         schemaResolution& state);

// The input schema of one endpoint (only Path and Method are read). Always an
// object schema whose "type" is "object"; anything else the document yields
// gives the empty schema. `budget` bounds the values built for this endpoint and
// is reduced by what it used; running out gives the empty schema.
json::Object schemaForEndpoint(const json::Value& doc, const client::CatalogEndpoint& ep,
                               size_t& budget);
json::Object schemaForEndpoint(const json::Value& doc, const client::CatalogEndpoint& ep);

}  // namespace mcp
