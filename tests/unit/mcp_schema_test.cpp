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
