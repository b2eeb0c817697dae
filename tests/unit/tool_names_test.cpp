// Safe tool names: the fixed rule that gives every catalog tool a name hosts
// accept, and the resolution of those names beside the spellings callers have
// always used.
#include "client/tool_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace {

using client::CatalogEndpoint;

std::vector<CatalogEndpoint> endpoints(std::vector<std::pair<std::string, std::string>> pathsAndMethods) {
    std::vector<CatalogEndpoint> out;
    for (auto& [path, method] : pathsAndMethods) out.push_back({path, method, 1, path + " " + method});
    return out;
}

TEST(SafeToolNames, FollowTheFixedRule) {
    struct NamesCase {
        std::string what;
        std::vector<std::pair<std::string, std::string>> catalog;
        std::vector<std::string> want;
    };
    const std::string longPath = "/api/segment/segment/segment/segment/segment/segment/segment/segment/segment/segment/end";
    const NamesCase cases[] = {
        {"safe and unique names stay",
         {{"/api/dns-lookup", "GET"}, {"/api/with_underscore", "GET"}, {"/api/", "GET"}},
         {"kavrel_dns_lookup", "kavrel_with_underscore", "kavrel_"}},
        {"a nested path", {{"/v1/items/{id}", "GET"}}, {"kavrel_v1_items_id"}},
        {"two methods on one path", {{"/api/items", "GET"}, {"/api/items", "post"}},
         {"kavrel_items_get", "kavrel_items_post"}},
        {"methods on a nested path beside its parent",
         {{"/v1/items/{id}", "GET"}, {"/v1/items/{id}", "DELETE"}, {"/v1/items", "GET"}},
         {"kavrel_v1_items_id_get", "kavrel_v1_items_id_delete", "kavrel_v1_items"}},
        {"a derived name meeting a kept one", {{"/api/a-b", "POST"}, {"/a/b", "GET"}},
         {"kavrel_a_b", "kavrel_a_b_11806d9d"}},
        {"two derived names meeting", {{"/a/b", "GET"}, {"/a.b", "GET"}},
         {"kavrel_a_b_11806d9d", "kavrel_a_b_1184579d"}},
        {"names apart only in letter case", {{"/api/Some-Tool", "GET"}, {"/api/some-tool", "POST"}},
         {"kavrel_Some_Tool_get", "kavrel_some_tool_post"}},
        {"built-in names", {{"/api/usage", "GET"}, {"/api/USAGE", "GET"}, {"/api/balance", "POST"}},
         {"kavrel_usage_get_fed54016", "kavrel_USAGE_get_7f3f99bc", "kavrel_balance_503313f7"}},
        {"a name over 64 bytes", {{longPath, "POST"}},
         {"kavrel_segment_segment_segment_segment_segment_segment__cf2637a4"}},
        {"identical endpoints", {{"/api/x", "GET"}, {"/api/x", "GET"}, {"/api/x", "GET"}},
         {"kavrel_x_get_677d1cc2", "kavrel_x_get_677d1cc2_2", "kavrel_x_get_677d1cc2_3"}},
        {"nothing left of the path, non-ASCII", {{"/", "GET"}, {"/api/caf\xc3\xa9", "GET"}, {"/{a}/", "GET"}},
         {"kavrel", "kavrel_caf", "kavrel_a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client::safeToolNames(endpoints(c.catalog)), c.want);
    }
}

TEST(SafeToolNames, CheckNames) {
    const std::pair<std::string, bool> cases[] = {
        {"kavrel_x", true}, {"A-b_9", true}, {std::string(64, 'a'), true},  {"", false},
        {std::string(65, 'a'), false}, {"kavrel_/x", false}, {"a.b", false}, {"caf\xc3\xa9", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(client::isSafeToolName(name), want) << name;
}

// Every operation of a large real OpenAPI document as a catalog tool, as in the
// MCP tests and benchmarks.
std::vector<CatalogEndpoint> realCatalog() {
    std::ifstream in(std::string(KAVREL_TESTDATA_DIR) + "/openai-openapi.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str());
    std::vector<CatalogEndpoint> out;
    for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [method, op] : item.items())
            if (method == "get" || method == "post" || method == "put" || method == "patch" || method == "delete")
                out.push_back({path, platform::toUpper(method), 1, op.value("summary", "")});
    return out;
}

// The resolution callers have always had: the first endpoint whose path, or
// short path, the name spells.
std::optional<size_t> formerResolution(std::string_view name, const std::vector<CatalogEndpoint>& eps) {
    std::string wanted(platform::trimSpace(platform::toLower(name)));
    if (wanted.starts_with("kavrel_")) wanted.erase(0, 7);
    std::ranges::replace(wanted, '_', '-');
    for (size_t i = 0; i < eps.size(); ++i) {
        std::string full = platform::toLower(eps[i].Path);
        std::string_view shortPath = full;
        if (shortPath.starts_with("/api/")) shortPath.remove_prefix(5);
        if (wanted == shortPath || wanted == full) return i;
    }
    return std::nullopt;
}

TEST(SafeToolNames, RealDocumentGivesValidDistinctNamesThatResolve) {
    const auto eps = realCatalog();
    ASSERT_GT(eps.size(), 250u);
    const auto names = client::safeToolNames(eps);
    ASSERT_EQ(names.size(), eps.size());
    std::set<std::string> distinct;
    const std::regex safe("^[A-Za-z0-9_-]{1,64}$");
    for (size_t i = 0; i < eps.size(); ++i) {
        SCOPED_TRACE(eps[i].Method + " " + eps[i].Path + " -> " + names[i]);
        EXPECT_TRUE(std::regex_match(names[i], safe));
        EXPECT_TRUE(distinct.insert(platform::lowerASCII(names[i])).second);
        EXPECT_EQ(client::findEndpoint(names[i], eps, names), i);
        // Every spelling that reached an endpoint before reaches the same one.
        for (const std::string& spelling : {client::toolName(eps[i]), eps[i].Path, platform::toUpper(eps[i].Path)})
            EXPECT_EQ(client::findEndpoint(spelling, eps, names), formerResolution(spelling, eps)) << spelling;
    }
    EXPECT_FALSE(distinct.contains("kavrel_usage"));
    EXPECT_FALSE(distinct.contains("kavrel_balance"));
}

TEST(ResolveVisibleEndpoint, FiltersByEitherSpelling) {
    const auto eps = endpoints({{"/api/items", "GET"}, {"/api/items", "POST"}, {"/v1/x/{id}", "GET"}});
    struct FilterCase {
        std::string filter;
        std::vector<std::string> reachable;  // of kavrel_items_get, kavrel_items_post, kavrel_v1_x_id
    };
    const FilterCase cases[] = {
        {"", {"kavrel_items_get", "kavrel_items_post", "kavrel_v1_x_id"}},
        {"kavrel_items_get", {"kavrel_items_get"}},
        {"kavrel_items", {"kavrel_items_get", "kavrel_items_post"}},
        {"kavrel_/v1/*", {"kavrel_v1_x_id"}},
        {"!kavrel_items", {"kavrel_v1_x_id"}},
        {"*, !kavrel_items_post", {"kavrel_items_get", "kavrel_v1_x_id"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto filter = client::NameFilter::parse(c.filter);
        ASSERT_TRUE(filter);
        std::vector<std::string> got;
        for (std::string name : {"kavrel_items_get", "kavrel_items_post", "kavrel_v1_x_id"})
            if (client::resolveVisibleEndpoint(name, eps, *filter)) got.push_back(name);
        EXPECT_EQ(got, c.reachable);
    }
    auto hidden = client::resolveVisibleEndpoint("ITEMS", eps, *client::NameFilter::parse("kavrel_v1_*"));
    EXPECT_EQ(hidden.error().message(), "unknown Kavrel tool \"ITEMS\"");
}

}  // namespace
