#include "mcp/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp/rpc.h"
#include "mcp/tools.h"
#include "json/json.h"

namespace {

using client::CatalogEndpoint;
using mcp::schemaForEndpoint;

json::Document parseDoc(std::string_view text) {
    auto v = json::Document::parseOwned(std::string(text));
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? std::move(*v) : *json::Document::parse("null");
}

constexpr std::string_view kEmpty = R"({"additionalProperties":false,"properties":{},"type":"object"})";

// One document exercising every path through the derivation.
constexpr std::string_view kDoc = R"({
  "paths": {
    "/api/search": {"get": {"parameters": [
      {"in": "query", "name": "q", "required": true, "schema": {"type": "string"}},
      {"in": "query", "name": "limit", "required": false, "description": "at most",
       "schema": {"type": "integer", "description": "from the schema"}},
      {"in": "Query", "name": "capital"},
      {"in": "path", "name": "id", "required": true},
      {"in": "query", "name": "", "required": true},
      {"in": "query", "name": "strict", "required": "true"},
      {"in": "query", "name": "ref", "description": "dropped", "schema": {"$ref": "#/components/schemas/Size"}},
      {"in": "query", "name": "q", "required": true, "schema": {"type": "number"}},
      "not an object"
    ]}},
    "/api/plain": {"get": {"parameters": "not an array"}},
    "/api/body": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"properties": {"name": {"type": "string"}}}}}}}},
    "/api/array": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"type": "array", "items": {"type": "string"}}}}}}},
    "/api/typed": {"put": {"requestBody": {"content": {"application/json": {"schema":
      {"type": ["object", "null"]}}}}}},
    "/api/cycle": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"$ref": "#/components/schemas/Node"}}}}}},
    "/api/sibling": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"$ref": "#/components/schemas/Peer", "description": "dropped"}}}}}},
    "/api/dangling": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"$ref": "#/components/schemas/Missing"}}}}}},
    "/api/inner": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"type": "object", "properties": {"gone": {"$ref": "#/components/schemas/Missing"},
       "nul": {"$ref": "#/components/schemas/Null"}, "d": {"default": null},
       "list": [{"$ref": "#/nowhere"}]}}}}}}},
    "/api/twice": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"type": "object", "properties": {"a": {"$ref": "#/components/schemas/Size"},
       "b": {"$ref": "#/components/schemas/Size"}}}}}}}},
    "/api/foreign": {"post": {"requestBody": {"content": {"application/json": {"schema":
      {"type": "object", "properties": {"x": {"$ref": "other.json#/a"}, "y": {"$ref": 7}, "z": {"$ref": "#"}}}}}}}},
    "/api/params": {"post": {"requestBody": {"content": {"application/json; charset=utf-8": {"schema": {"type": "object"}}}}}},
    "/api/scalar": {"post": {"requestBody": {"content": {"application/json": {"schema": "text"}}}}},
    "/api/noop": {"post": "not an object"}
  },
  "components": {"schemas": {
    "Size": {"type": "integer", "minimum": 1},
    "Null": null,
    "Node": {"type": "object", "properties": {"next": {"$ref": "#/components/schemas/Node"},
             "peer": {"$ref": "#/components/schemas/Peer"}}},
    "Peer": {"properties": {"back": {"$ref": "#/components/schemas/Node"}}}
  }}
})";

struct SchemaCase {
    std::string path, method, want;
};

TEST(SchemaForEndpoint, DerivesObjectSchemas) {
    json::Document doc = parseDoc(kDoc);
    const SchemaCase cases[] = {
        // Query parameters: only in=query with a name; required only for true,
        // once per name; the parameter's description wins; a later parameter of
        // the same name replaces an earlier one; a $ref schema stands alone.
        {"/api/search", "GET",
         R"({"additionalProperties":false,"properties":{"limit":{"description":"at most","type":"integer"},)"
         R"("q":{"type":"number"},"ref":{"minimum":1,"type":"integer"},"strict":{}},"required":["q"],"type":"object"})"},
        {"/api/search", "get",
         R"({"additionalProperties":false,"properties":{"limit":{"description":"at most","type":"integer"},)"
         R"("q":{"type":"number"},"ref":{"minimum":1,"type":"integer"},"strict":{}},"required":["q"],"type":"object"})"},
        {"/api/plain", "GET", std::string(kEmpty)},
        {"/api/missing", "GET", std::string(kEmpty)},
        {"/api/missing", "POST", std::string(kEmpty)},
        {"/api/search", "POST", std::string(kEmpty)},
        {"/api/body", "POST", R"({"properties":{"name":{"type":"string"}},"type":"object"})"},
        {"/api/body", "post", R"({"properties":{"name":{"type":"string"}},"type":"object"})"},
        // A tool's input must be an object: any other type gives the empty schema.
        {"/api/array", "POST", std::string(kEmpty)},
        {"/api/typed", "PUT", std::string(kEmpty)},
        {"/api/cycle", "POST",
         R"({"properties":{"next":{"type":"object"},"peer":{"properties":{"back":{"type":"object"}}}},"type":"object"})"},
        // The members beside a reference are dropped; a cycle through two
        // references is cut where it closes.
        {"/api/sibling", "POST",
         R"({"properties":{"back":{"properties":{"next":{"type":"object"},"peer":{"type":"object"}},"type":"object"}},"type":"object"})"},
        {"/api/dangling", "POST", std::string(kEmpty)},
        // Dangling references inside a schema allow any value; a real null stays.
        {"/api/inner", "POST",
         R"({"properties":{"d":{"default":null},"gone":{},"list":[{}],"nul":{}},"type":"object"})"},
        {"/api/twice", "POST",
         R"({"properties":{"a":{"minimum":1,"type":"integer"},"b":{"minimum":1,"type":"integer"}},"type":"object"})"},
        {"/api/foreign", "POST",
         R"({"properties":{"x":{"$ref":"other.json#/a"},"y":{"$ref":7},"z":{"$ref":"#"}},"type":"object"})"},
        {"/api/params", "POST", std::string(kEmpty)},
        {"/api/scalar", "POST", std::string(kEmpty)},
        {"/api/noop", "POST", std::string(kEmpty)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(schemaForEndpoint(doc.root(), CatalogEndpoint{c.path, c.method, 1, ""}), c.want);
    }
}

TEST(SchemaForEndpoint, DocumentsOfOtherShapesGiveTheEmptySchema) {
    for (const char* text : {"{}", "null", "[]", R"({"paths": []})", R"({"paths": {"/a": []}})",
                             R"({"paths": {"/a": {"post": {"requestBody": []}}}})"}) {
        SCOPED_TRACE(text);
        json::Document doc = parseDoc(text);
        for (const char* m : {"GET", "POST"}) {
            EXPECT_EQ(schemaForEndpoint(doc.root(), CatalogEndpoint{"/a", m, 1, ""}), kEmpty);
        }
    }
}

// A document whose references fan out doubles the schema at every level.
std::string fanOutDoc(int levels) {
    std::string doc = R"({"paths":{"/a":{"post":{"requestBody":{"content":{"application/json":{"schema":{"$ref":"#/d/L0"}}}}}}},"d":{)";
    for (int i = 0; i < levels; ++i) {
        std::string next = "#/d/L" + std::to_string(i + 1);
        doc += "\"L" + std::to_string(i) + R"(":{"type":"object","properties":{"x":{"$ref":")" + next +
               R"("},"y":{"$ref":")" + next + R"("}}},)";
    }
    doc += "\"L" + std::to_string(levels) + R"(":{"type":"string"}}})";
    return doc;
}

TEST(SchemaForEndpoint, BoundsWhatAHostileDocumentCosts) {
    // Within the budget every use of a reference is expanded in full...
    json::Document small = parseDoc(fanOutDoc(3));
    std::string got = schemaForEndpoint(small.root(), CatalogEndpoint{"/a", "POST", 1, ""});
    size_t leaves = 0;
    for (size_t at = got.find(R"("type":"string")"); at != std::string::npos;
         at = got.find(R"("type":"string")", at + 1)) {
        ++leaves;
    }
    EXPECT_EQ(leaves, 8u);

    // ...but 2^40 copies are never built: the endpoint gets the empty schema and
    // the remaining budget is used up for every later endpoint.
    json::Document huge = parseDoc(fanOutDoc(40));
    size_t budget = mcp::kMaxSchemaValues;
    EXPECT_EQ(schemaForEndpoint(huge.root(), CatalogEndpoint{"/a", "POST", 1, ""}, budget), kEmpty);
    EXPECT_EQ(budget, 0u);
    // A GET endpoint without parameters costs nothing and still gets its schema.
    EXPECT_EQ(schemaForEndpoint(huge.root(), CatalogEndpoint{"/a", "GET", 1, ""}, budget), kEmpty);

    // A chain of references deeper than the nesting limit is cut like a cycle.
    std::string chain = R"({"paths":{"/a":{"post":{"requestBody":{"content":{"application/json":{"schema":{"$ref":"#/d/R0"}}}}}}},"d":{)";
    const int depth = static_cast<int>(mcp::kMaxSchemaDepth) + 10;
    for (int i = 0; i < depth; ++i) {
        chain += "\"R" + std::to_string(i) + R"(":{"$ref":"#/d/R)" + std::to_string(i + 1) + "\"},";
    }
    chain += "\"R" + std::to_string(depth) + R"(":{"type":"string"}}})";
    json::Document deep = parseDoc(chain);
    EXPECT_EQ(schemaForEndpoint(deep.root(), CatalogEndpoint{"/a", "POST", 1, ""}), R"({"type":"object"})");
}

TEST(LookupJSONPointer, DecodesSegmentsAndWalksObjectsOnly) {
    json::Document doc = parseDoc(R"({
      "a/b": 1, "a~1": 2, "a b": 3, "a+b": 4, "": {"": 5}, "list": [6], "n": null,
      "x": {"y": {"z": 7}}, "%zz": 8
    })");
    struct PointerCase {
        std::string pointer;
        std::string want;  // compact JSON, or "nothing"
    };
    const PointerCase cases[] = {
        {"a~1b", "1"},       {"a~01", "2"},     {"a%20b", "3"},   {"a+b", "4"},
        {"a%2Fb", "1"},      {"", R"({"":5})"}, {"/", "5"},       {"list/0", "nothing"},
        {"n", "null"},       {"x/y/z", "7"},    {"x/y", R"({"z":7})"}, {"x/q", "nothing"},
        {"x/y/z/w", "nothing"}, // A malformed escape makes the segment empty, so "%zz" never finds its
        // namesake but the member named "".
        {"%zz", R"({"":5})"}, {"%zz/", "5"}, {"%/", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        const json::Node* got = mcp::lookupJSONPointer(doc.root(), c.pointer);
        std::string text = "nothing";
        if (got != nullptr) {
            json::Writer w(mcp::kSchemaForm);
            w.value(*got);
            text = w.take();
        }
        EXPECT_EQ(text, c.want);
    }
}

struct StandardCase {
    std::string_view rule, in, want;
};

// Each rewrite on its own, with the exact text it gives (keys sorted, compact).
TEST(StandardInputSchema, RewritesOpenAPIKeywordsAsJSONSchema2020) {
    const StandardCase cases[] = {
        {"nullable with a type becomes a union",
         R"({"type":"object","properties":{"a":{"type":"string","nullable":true},"b":{"type":["integer","null"],"nullable":true},"c":{"type":["integer"],"nullable":true},"d":{"type":"string","nullable":false}}})",
         R"({"properties":{"a":{"type":["string","null"]},"b":{"type":["integer","null"]},"c":{"type":["integer","null"]},"d":{"type":"string"}},"type":"object"})"},
        {"nullable without a type: the assertions or null, annotations beside",
         R"({"type":"object","properties":{"a":{"nullable":true,"description":"d","enum":["x"]},"b":{"nullable":true,"description":"only"}}})",
         R"({"properties":{"a":{"anyOf":[{"enum":["x"]},{"type":"null"}],"description":"d"},"b":{"description":"only"}},"type":"object"})"},
        {"nullable at the top is dropped: the arguments are an object",
         R"({"type":"object","nullable":true})", R"({"type":"object"})"},
        {"boolean exclusive bounds become numbers",
         R"({"type":"object","properties":{"a":{"type":"number","minimum":0,"exclusiveMinimum":true,"maximum":1,"exclusiveMaximum":false},"b":{"type":"number","exclusiveMaximum":true},"c":{"type":"number","exclusiveMinimum":2}}})",
         R"({"properties":{"a":{"exclusiveMinimum":0,"maximum":1,"type":"number"},"b":{"type":"number"},"c":{"exclusiveMinimum":2,"type":"number"}},"type":"object"})"},
        {"example becomes examples unless there are some",
         R"({"type":"object","properties":{"a":{"type":"string","example":"x"},"b":{"type":"string","example":"x","examples":["y"]},"c":{"type":"string","examples":{"named":{}}}}})",
         R"({"properties":{"a":{"examples":["x"],"type":"string"},"b":{"examples":["y"],"type":"string"},"c":{"type":"string"}},"type":"object"})"},
        {"OpenAPI-only and unknown members are dropped, values of data keywords stay",
         R"({"type":"object","x-tag":1,"discriminator":{"propertyName":"k"},"xml":{},"externalDocs":{},"max_items":3,"$id":"x","$schema":"s","readOnly":true,"properties":{"k":{"type":"string","default":{"x-kept":1},"enum":["a"],"writeOnly":true,"deprecated":true}}})",
         R"({"properties":{"k":{"default":{"x-kept":1},"deprecated":true,"enum":["a"],"type":"string","writeOnly":true}},"readOnly":true,"type":"object"})"},
        {"references left over cannot resolve and are dropped",
         R"({"type":"object","properties":{"x":{"$ref":"other.json#/a"},"y":{"$ref":7,"type":"string"}}})",
         R"({"properties":{"x":{},"y":{"type":"string"}},"type":"object"})"},
        {"$recursiveRef goes to the outermost anchored schema by its place",
         R"({"type":"object","properties":{"f":{"$recursiveAnchor":true,"type":"object","properties":{"filters":{"type":"array","items":{"oneOf":[{"type":"string"},{"$recursiveRef":"#"}]}}}},"g":{"type":"object","properties":{"h":{"$recursiveRef":"#"}}}}})",
         R"({"properties":{"f":{"properties":{"filters":{"items":{"oneOf":[{"type":"string"},{"$ref":"#/properties/f"}]},"type":"array"}},"type":"object"},"g":{"properties":{"h":{}},"type":"object"}},"type":"object"})"},
        {"pointer segments are escaped",
         R"({"type":"object","properties":{"a/b c~":{"$recursiveAnchor":true,"type":"object","properties":{"n":{"$recursiveRef":"#"}}}}})",
         R"({"properties":{"a/b c~":{"properties":{"n":{"$ref":"#/properties/a~1b%20c~0"}},"type":"object"}},"type":"object"})"},
        {"definitions, the array form of items and dependencies are renamed",
         R"({"type":"object","definitions":{"d":{"type":"string","example":1}},"dependencies":{"a":["b"],"c":{"required":["d"]}},"properties":{"t":{"type":"array","items":[{"type":"string"}],"additionalItems":false},"u":{"type":"array","additionalItems":false}}})",
         R"({"$defs":{"d":{"examples":[1],"type":"string"}},"dependentRequired":{"a":["b"]},"dependentSchemas":{"c":{"properties":{"d":{}},"required":["d"]}},"properties":{"t":{"items":false,"prefixItems":[{"type":"string"}],"type":"array"},"u":{"type":"array"}},"type":"object"})"},
        {"an empty or malformed enum, required, list or map of schemas is dropped",
         R"({"type":"object","properties":{"a":{"type":"string","enum":[],"allOf":[{"minLength":1}]},"b":{"type":"object","required":["x","x",3]},"c":{"type":"object","required":[]},"d":{"anyOf":{},"properties":[]},"e":"text"}})",
         R"({"properties":{"a":{"allOf":[{"minLength":1}],"type":"string"},"b":{"properties":{"x":{}},"required":["x"],"type":"object"},"c":{"type":"object"},"d":{},"e":{}},"type":"object"})"},
        {"required names are declared unless a keyword reads the declared names",
         R"({"type":"object","required":["a"],"anyOf":[{"required":["b"]}],"properties":{"p":{"type":"object","additionalProperties":false,"required":["z"]}}})",
         R"({"anyOf":[{"properties":{"b":{}},"required":["b"]}],"properties":{"a":{},"p":{"additionalProperties":false,"required":["z"],"type":"object"}},"required":["a"],"type":"object"})"},
        {"keywords for a kind of value the schema cannot hold are dropped; without a type the kind is stated",
         R"({"type":"object","properties":{"a":{"type":"array","required":["x"],"items":{"type":"string","minItems":1}},"b":{"items":{"type":"string"},"minimum":1},"c":{"description":"d","maxLength":2}}})",
         R"({"properties":{"a":{"items":{"type":"string"},"type":"array"},"b":{"allOf":[{"anyOf":[{"not":{"type":"array"}},{"items":{"type":"string"},"type":"array"}]},{"anyOf":[{"not":{"type":"number"}},{"minimum":1,"type":"number"}]}]},"c":{"anyOf":[{"not":{"type":"string"}},{"maxLength":2,"type":"string"}],"description":"d"}},"type":"object"})"},
        {"a top allOf of objects merges when that is exact",
         R"({"type":"object","description":"top","allOf":[{"allOf":[{"properties":{"a":{"type":"string"}},"required":["a"]}]},{"type":"object","description":"part","x-tag":1,"properties":{"a":{"type":"string"},"b":{"type":"integer"}},"required":["b","a"]}]})",
         R"({"description":"top","properties":{"a":{"type":"string"},"b":{"type":"integer"}},"required":["a","b"],"type":"object"})"},
        {"a top allOf stays where merging would change what passes",
         R"({"type":"object","allOf":[{"properties":{"a":{"type":"string"}},"additionalProperties":false},{"properties":{"b":{}}}]})",
         R"({"allOf":[{"additionalProperties":false,"properties":{"a":{"type":"string"}}},{"properties":{"b":{}}}],"type":"object"})"},
        {"same-named properties that differ stop the merge",
         R"({"type":"object","allOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"integer"}}}]})",
         R"({"allOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"integer"}}}],"type":"object"})"},
        {"formats stay, known or not", R"({"type":"object","properties":{"id":{"type":"string","format":"snowflake"}}})",
         R"({"properties":{"id":{"format":"snowflake","type":"string"}},"type":"object"})"},
        {"boolean schemas stay", R"({"type":"object","properties":{"a":true,"b":false}})",
         R"({"properties":{"a":true,"b":false},"type":"object"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(mcp::standardInputSchema(c.in), c.want);
    }
}

// The empty schema and the query schemas are valid as they are.
TEST(StandardInputSchema, LeavesValidSchemasAsTheyAre) {
    json::Document doc = parseDoc(kDoc);
    for (const char* path : {"/api/search", "/api/plain"}) {
        SCOPED_TRACE(path);
        const std::string schema = schemaForEndpoint(doc.root(), CatalogEndpoint{path, "GET", 1, ""});
        EXPECT_EQ(mcp::standardInputSchema(schema), schema);
    }
    EXPECT_EQ(mcp::standardInputSchema(kEmpty), kEmpty);
}

std::string toolsText(const std::vector<mcp::MCPTool>& tools) {
    json::Writer w(json::WriteOptions{.indent = false, .escapeHTML = true});
    w.beginArray();
    for (const auto& t : tools) t.writeJSON(w);
    w.endArray();
    return w.take();
}

// Names are the safe names (client/tool_names.h): a path outside /api/ loses its "/".
TEST(BuildTools, NamesTitlesAndDescriptionsFromPaths) {
    json::Document doc = parseDoc(R"({"paths":{"/api/dns-lookup":{"get":{"parameters":[{"in":"query","name":"host","required":true}]}}}})");
    const std::vector<CatalogEndpoint> eps = {
        {"/api/dns-lookup", "GET", 3, "Resolve <names>."},
        {"/tools/echo", "POST", 0, ""},
        {"/API/echo", "POST", 1, "Upper."},
        {"/api/", "POST", 2, "Bare."},
        {"/api/a_b", "POST", 4, "Under."},
    };
    EXPECT_EQ(toolsText(mcp::buildTools(eps, doc.root())),
              std::string("[") +
                  R"({"name":"kavrel_","description":"Bare. Costs 2 sats on success.","inputSchema":)" + std::string(kEmpty) + "}," +
                  R"({"name":"kavrel_API_echo","title":"/API/echo","description":"Upper. Costs 1 sats on success.","inputSchema":)" + std::string(kEmpty) + "}," +
                  R"({"name":"kavrel_a_b","title":"a_b","description":"Under. Costs 4 sats on success.","inputSchema":)" + std::string(kEmpty) + "}," +
                  R"({"name":"kavrel_balance","title":"Kavrel balance","description":"Read the current Bearer-session balance. Free.","inputSchema":)" + std::string(kEmpty) + "}," +
                  R"({"name":"kavrel_dns_lookup","title":"dns-lookup","description":"Resolve \u003cnames\u003e. Costs 3 sats on success.","inputSchema":{"additionalProperties":false,"properties":{"host":{}},"required":["host"],"type":"object"}},)" +
                  R"({"name":"kavrel_tools_echo","title":"/tools/echo","description":" Costs 0 sats on success.","inputSchema":)" + std::string(kEmpty) + "}," +
                  R"({"name":"kavrel_usage","title":"Kavrel local usage","description":"Read the client's local daily API and Qel-402 top-up spending counters. Free and local.","inputSchema":)" + std::string(kEmpty) + "}]");
}

TEST(BuildTools, EmptyCatalogGivesTheBuiltInsInOrder) {
    auto tools = mcp::buildTools({}, parseDoc("{}").root());
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].Name, "kavrel_balance");
    EXPECT_EQ(tools[1].Name, "kavrel_usage");
}

}  // namespace
