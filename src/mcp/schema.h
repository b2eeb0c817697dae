// schema.h
// Input schemas of catalog tools, derived from the service's OpenAPI document.
//
// Only a small fixed part of the document is read: for GET the operation's
// query parameters, for every other method its application/json request-body
// schema. Local "$ref" pointers are followed with a guard against cycles.
// Nothing in the document is an error: missing members, members of the wrong
// kind, dangling or malformed pointers and cycles only make a schema smaller,
// down to the empty schema. The document is never changed.
//
// A schema is produced as text in the MCP channel's form (compact, keys in
// ascending byte order, <, > and & escaped), written straight from the parsed
// document: no tree is built for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/api_client.h"
#include "json/json.h"

namespace mcp {

// {"additionalProperties":false,"properties":{},"type":"object"}
inline constexpr std::string_view kEmptySchema = R"({"additionalProperties":false,"properties":{},"type":"object"})";

// The channel's form, in which schemas are written.
inline constexpr json::WriteOptions kSchemaForm{.indent = false, .escapeHTML = true};

// Walks `doc` along a JSON pointer without its leading "#/": segments split at
// "/", each decoded "~1" -> "/", then "~0" -> "~", then percent-decoded (a
// malformed escape makes the segment empty). Only objects can be walked into.
// Nothing when a step finds no member.
const json::Node* lookupJSONPointer(const json::Node& doc, std::string_view pointer);

// Limits that keep a hostile document from exhausting the stack or memory; real
// documents stay far below both (a large public API description needs a depth
// of a few dozen and under 100,000 values for all its operations together).
inline constexpr size_t kMaxSchemaDepth = 1000;
inline constexpr size_t kMaxSchemaValues = size_t{1} << 22;

// The input schema of one endpoint (only Path and Method are read), as text in
// kSchemaForm. Always an object schema whose "type" is "object"; anything else
// the document yields gives the empty schema.
//
// How references resolve: a "#/..." reference is replaced by its target,
// resolved in turn, and the members beside it are dropped; one met again while
// it is still being resolved, or nested deeper than kMaxSchemaDepth, becomes
// {"type":"object"}; one whose target is missing or null leaves nothing where
// it stands at the top (the empty schema) and an empty object (any value)
// inside a schema. Every use of a reference is expanded in full.
//
// `budget` bounds the values visited for this endpoint and is reduced by what
// it used; running out gives the empty schema (and leaves the budget at 0).
std::string schemaForEndpoint(const json::Node& doc, const client::CatalogEndpoint& ep, size_t& budget);
std::string schemaForEndpoint(const json::Node& doc, const client::CatalogEndpoint& ep);

// An input schema as schemaForEndpoint gives it (the document's own keywords,
// OpenAPI 3.0 or 3.1), rewritten as JSON Schema 2020-12, which MCP hosts read
// from 2025-03-26 on; in kSchemaForm. One pass over the schemas of the tree
// (values of keywords such as "enum" or "default" are data and stay):
//   nullable: true         "type": T -> "type": [T, "null"]; without "type",
//                          {"anyOf": [<the assertions>, {"type": "null"}]} with
//                          the annotations beside it (nothing when there are
//                          no assertions); dropped at the top, whose value is
//                          the arguments object
//   exclusiveMinimum: true with "minimum": M -> "exclusiveMinimum": M, no
//                          "minimum"; false, or without a number M, dropped
//                          (exclusiveMaximum alike)
//   example: V             "examples": [V], dropped where "examples" is an
//                          array already; "examples" not an array is dropped
//   definitions            "$defs"; "items": [...] -> "prefixItems" and
//                          "additionalItems" -> "items"; "dependencies" split
//                          into "dependentRequired" and "dependentSchemas"
//   $recursiveRef: "#"     "$ref" to the outermost enclosing schema that has
//                          "$recursiveAnchor": true, by its place in this schema
//                          ("#/properties/filters"); dropped elsewhere
//   "$ref" left over       (not a local reference of the document) dropped;
//                          "$id", "$schema", "$anchor" and the dynamic ones too,
//                          as expanded references would repeat them
//   "enum": [] and         dropped; "required" keeps its distinct strings (an
//   malformed members      empty list is dropped); a list or map of schemas
//                          that is not an array or object is dropped; a value
//                          in the place of a schema that is neither an object
//                          nor a boolean becomes {}
//   required names         also declared in "properties" as {} where they are
//                          not, unless a keyword reads the declared names
//                          (additionalProperties, patternProperties,
//                          unevaluatedProperties here or above)
//   any other keyword      dropped: x-*, discriminator, xml, externalDocs, ...
//   "allOf" at the top     merged into the top object when that is exact:
//                          same-named properties equal, "required" united, no
//                          keyword that reads its siblings, any other keyword
//                          equal where repeated
// "format" stays as it is: in 2020-12 it is an annotation, whatever its value.
// Text that is not a JSON object is returned as it is.
std::string standardInputSchema(std::string_view schema);

}  // namespace mcp
