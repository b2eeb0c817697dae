// Safe tool names: the fixed rule that gives every catalog tool a name hosts
// accept, the resolution of those names beside the spellings callers have
// always used, and one meaning of every spelling for calls, the tool filter and
// the per-tool caps.
#include "client/tool_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "client/name_filter.h"
#include "client/spend_policy.h"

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
         {"kavrel_segment_segment_segment_segment_segment__cf2637a4"}},
        // Room for a host's prefix: a name stays within 56 bytes; one that fits
        // stays as it is.
        {"kept names of 56 and 57 bytes", {{"/api/" + std::string(49, 'a'), "GET"}, {"/api/" + std::string(50, 'b'), "GET"}},
         {"kavrel_" + std::string(49, 'a'), "kavrel_" + std::string(40, 'b') + "_cb21989a"}},
        {"derived names of 56 and 57 bytes", {{"/v1/" + std::string(43, 'c') + "/{id}", "GET"}, {"/v1/" + std::string(44, 'd') + "/{id}", "GET"}},
         {"kavrel_v1_" + std::string(43, 'c') + "_id", "kavrel_v1_" + std::string(37, 'd') + "_d27b5ae4"}},
        {"a method suffix past 56 bytes", {{"/api/" + std::string(45, 'e'), "GET"}, {"/api/" + std::string(45, 'e'), "DELETE"}},
         {"kavrel_" + std::string(45, 'e') + "_get", "kavrel_" + std::string(40, 'e') + "_d68ecdf5"}},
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
    const client::ToolNames index(eps);
    ASSERT_EQ(names.size(), eps.size());
    std::set<std::string> distinct;
    const std::regex safe("^[A-Za-z0-9_-]{1,56}$");
    for (size_t i = 0; i < eps.size(); ++i) {
        SCOPED_TRACE(eps[i].Method + " " + eps[i].Path + " -> " + names[i]);
        EXPECT_TRUE(std::regex_match(names[i], safe));
        EXPECT_TRUE(distinct.insert(platform::lowerASCII(names[i])).second);
        EXPECT_EQ(index.safeName(i), names[i]);
        EXPECT_EQ(index.find(names[i]), i);
        // Every spelling that reached an endpoint before reaches the same one.
        // Every spelling that reached an endpoint before reaches the same one;
        // the path and the kavrel_ name that reached none (an underscore in the
        // path) now reach the first endpoint they spell exactly. The exact
        // spellings keep their letter case.
        const std::string upper = platform::toUpper(eps[i].Path);
        EXPECT_EQ(index.find(upper), formerResolution(upper, eps)) << upper;
        for (const std::string& spelling : {client::toolName(eps[i]), eps[i].Path}) {
            const auto found = index.find(spelling);
            if (const auto before = formerResolution(spelling, eps)) {
                EXPECT_EQ(found, before) << spelling;
            } else {
                ASSERT_TRUE(found) << spelling;
                EXPECT_LE(*found, i) << spelling;
                EXPECT_TRUE(index.spellings(*found).matches(client::ToolPattern(spelling))) << spelling;
            }
        }
    }
    EXPECT_FALSE(distinct.contains("kavrel_usage"));
    EXPECT_FALSE(distinct.contains("kavrel_balance"));
}

// A host's stored configuration may hold a safe name of 57 to 64 bytes from
// before names were kept within 56: it still calls, shows, hides and caps the
// tool it named, beside today's name.
TEST(SafeToolNames, FormerLongNamesStillMeanTheirTools) {
    const auto eps = realCatalog();
    const client::ToolNames index(eps);
    struct FormerCase {
        std::string endpoint;  // METHOD path
        std::string former;
        std::string now;
    };
    const FormerCase cases[] = {
        {"DELETE /conversations/{conversation_id}/items/{item_id}",
         "kavrel_conversations_conversation_id_items_item_id_delete",
         "kavrel_conversations_conversation_id_items_item_162eb9bb"},
        {"GET /vector_stores/{vector_store_id}/file_batches/{batch_id}",
         "kavrel_vector_stores_vector_store_id_file_batches_batch_id",
         "kavrel_vector_stores_vector_store_id_file_batch_bae8d1b9"},
        {"GET /organization/projects/{project_id}/api_keys/{api_key_id}",
         "kavrel_organization_projects_project_id_api_keys_api_key_id_get",
         "kavrel_organization_projects_project_id_api_key_9986f9ac"},
        {"POST /fine_tuning/checkpoints/{fine_tuned_model_checkpoint}/permissions",
         "kavrel_fine_tuning_checkpoints_fine_tuned_model_checkpo_738878a7",
         "kavrel_fine_tuning_checkpoints_fine_tuned_model_738878a7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        size_t i = 0;
        while (i < eps.size() && eps[i].Method + " " + eps[i].Path != c.endpoint) ++i;
        ASSERT_LT(i, eps.size());
        EXPECT_EQ(index.safeName(i), c.now);
        EXPECT_EQ(index.spellings(i).formerSafeName(), c.former);
        EXPECT_EQ(index.find(c.now), i);
        EXPECT_EQ(index.find(c.former), i);
        const auto included = client::NameFilter::parse(c.former).value();
        const auto excluded = client::NameFilter::parse("*, !" + c.former).value();
        const auto caps = client::ToolBudgets::parse(c.former + "=2").value();
        for (size_t j = 0; j < eps.size(); ++j) {
            EXPECT_EQ(client::toolVisible(included, index.spellings(j)), j == i) << j;
            EXPECT_EQ(client::toolVisible(excluded, index.spellings(j)), j != i) << j;
            EXPECT_EQ(caps.capFor(index.spellings(j)), j == i ? std::optional<int64_t>(2) : std::nullopt) << j;
        }
        auto call = client::resolveVisibleEndpoint(c.former, eps, included);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->names.safeName(), c.now);
    }
    // A glob written against the former names covers what it covered.
    const auto glob = client::NameFilter::parse("kavrel_organization_projects_project_id_service_accounts_*").value();
    std::vector<std::string> shown;
    for (size_t j = 0; j < eps.size(); ++j)
        if (client::toolVisible(glob, index.spellings(j))) shown.push_back(eps[j].Method + " " + eps[j].Path);
    EXPECT_EQ(shown, (std::vector<std::string>{"GET /organization/projects/{project_id}/service_accounts",
                                               "POST /organization/projects/{project_id}/service_accounts"}));
    // Only the names past 56 bytes changed, and none became another tool's.
    std::set<std::string> now;
    for (size_t j = 0; j < eps.size(); ++j) now.insert(index.safeName(j));
    for (size_t j = 0; j < eps.size(); ++j) {
        const std::string& former = index.spellings(j).formerSafeName();
        if (former.empty()) continue;
        SCOPED_TRACE(former);
        EXPECT_GT(former.size(), client::kMaxSafeNameBytes);
        EXPECT_TRUE(client::isSafeToolName(former));
        EXPECT_FALSE(now.contains(former));
        EXPECT_EQ(index.find(former), j);
    }
    // A catalog whose names all fit has no former names; one long name has one.
    const client::ToolNames small(endpoints({{"/api/" + std::string(50, 'b'), "GET"}, {"/api/x", "GET"}}));
    EXPECT_EQ(small.spellings(0).formerSafeName(), "kavrel_" + std::string(50, 'b'));
    EXPECT_EQ(small.spellings(1).formerSafeName(), "");
    EXPECT_EQ(small.find("kavrel_" + std::string(50, 'b')), 0u);
    EXPECT_EQ(client::ToolNames(endpoints({{"/api/x", "GET"}})).spellings(0).formerSafeName(), "");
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

// Copies of one endpoint, most of the catalog: every copy gets the next free
// number in turn, a number another tool's name holds is skipped, and names cut
// to leave room for a longer number stay unique.
TEST(SafeToolNames, ManyCopiesOfOneEndpointGetTheNextFreeNumbers) {
    constexpr size_t kCopies = 12'000;
    const std::string longPath = "/api/segment/segment/segment/segment/segment/segment/segment/segment/segment/segment/end";
    std::vector<CatalogEndpoint> eps = {{"/api/x-get-677d1cc2-3", "GET", 1, ""}};
    for (size_t k = 0; k < kCopies; ++k) eps.push_back({"/api/x", "GET", 1, ""});
    for (size_t k = 0; k < 12; ++k) eps.push_back({longPath, "POST", 1, ""});
    eps.push_back({"/api/other", "GET", 1, ""});

    const auto names = client::safeToolNames(eps);
    ASSERT_EQ(names.size(), eps.size());
    EXPECT_EQ(names[0], "kavrel_x_get_677d1cc2_3");  // a kept name: the copies must go round it
    EXPECT_EQ(names[1], "kavrel_x_get_677d1cc2");
    EXPECT_EQ(names[2], "kavrel_x_get_677d1cc2_2");
    for (size_t k = 2; k < kCopies; ++k) ASSERT_EQ(names[1 + k], "kavrel_x_get_677d1cc2_" + std::to_string(k + 2)) << k;
    const std::string first = names[1 + kCopies];
    EXPECT_EQ(first.size(), client::kMaxSafeNameBytes);
    for (size_t k = 1; k < 12; ++k) {
        const std::string suffix = "_" + std::to_string(k + 1);
        EXPECT_EQ(names[1 + kCopies + k], first.substr(0, client::kMaxSafeNameBytes - suffix.size()) + suffix);
    }
    EXPECT_EQ(names.back(), "kavrel_other");
    std::set<std::string> distinct;
    for (const std::string& n : names) {
        EXPECT_TRUE(client::isSafeToolName(n)) << n;
        EXPECT_TRUE(distinct.insert(platform::lowerASCII(n)).second) << n;
    }
    // Derived from the catalog alone: the same names in every run.
    EXPECT_EQ(client::safeToolNames(eps), names);

    // Each numbered name calls its own copy; the shared spellings call the first.
    const client::ToolNames index(eps);
    EXPECT_EQ(index.find("kavrel_x_get_677d1cc2_5"), 4u);
    EXPECT_EQ(index.find("kavrel_x_get_677d1cc2_3"), 0u);
    EXPECT_EQ(index.find("X"), 1u);
    // A cap or a filter naming the tool holds every copy.
    const auto caps = client::ToolBudgets::parse("x=1").value();
    const auto hidden = client::NameFilter::parse("!kavrel_x").value();
    for (size_t i = 1; i <= kCopies; i += 997) {
        EXPECT_EQ(caps.capFor(index.spellings(i)), 1) << i;
        EXPECT_FALSE(client::toolVisible(hidden, index.spellings(i))) << i;
    }
    EXPECT_EQ(caps.capFor(index.spellings(0)), std::nullopt);
}

// Every spelling of a tool against each of its readers: the call, the tool
// filter (including and excluding) and the per-tool caps. The endpoint a call
// reaches is always one the filter and the caps give the same answer for, and
// they cover exactly the same endpoints.
TEST(ToolSpellings, MeanTheSameEndpointForCallsFiltersAndCaps) {
    const std::vector<CatalogEndpoint> eps = {
        {"/threads/{thread_id}", "POST", 3, ""},   // 0: kavrel_threads_thread_id
        {"/v2/echo", "POST", 1, ""},               // 1: kavrel_v2_echo
        {"/api/dns-lookup", "GET", 3, ""},         // 2: kavrel_dns_lookup
        {"/api/with_underscore", "GET", 1, ""},    // 3: kavrel_with_underscore
        {"/api/items", "GET", 1, ""},              // 4: kavrel_items_get
        {"/api/items", "POST", 1, ""},             // 5: kavrel_items_post
    };
    const client::ToolNames names(eps);
    ASSERT_EQ(client::safeToolNames(eps),
              (std::vector<std::string>{"kavrel_threads_thread_id", "kavrel_v2_echo", "kavrel_dns_lookup",
                                        "kavrel_with_underscore", "kavrel_items_get", "kavrel_items_post"}));
    struct SpellingCase {
        std::string spelling;
        std::optional<size_t> called;  // by kavrel call and tools/call
        std::set<size_t> covered;      // by the filter and the caps
    };
    const SpellingCase cases[] = {
        {"kavrel_threads_thread_id", 0, {0}},        // the safe name
        {"/threads/{thread_id}", 0, {0}},            // the catalog path
        {"kavrel_/threads/{thread_id}", 0, {0}},     // the kavrel_ name
        {"kavrel_v2_echo", 1, {1}},
        {"/v2/echo", 1, {1}},
        {"kavrel_/v2/echo", 1, {1}},
        {"/V2/ECHO", 1, {1}},
        {"kavrel_dns_lookup", 2, {2}},
        {"dns-lookup", 2, {2}},                      // the short name
        {"DNS_LOOKUP", 2, {2}},
        {"/api/dns-lookup", 2, {2}},
        {"/API/DNS-LOOKUP", 2, {2}},
        {"kavrel_with_underscore", 3, {3}},
        {"with_underscore", 3, {3}},
        {"/api/with_underscore", 3, {3}},
        {"kavrel_items_post", 5, {5}},
        {"kavrel_items_get", 4, {4}},
        {"items", 4, {4, 5}},                        // a call takes the first; both are the tool items
        {"kavrel_items", 4, {4, 5}},
        {"threads/{thread_id}", std::nullopt, {}},
        {"kavrel_v2_echo_post", std::nullopt, {}},
        {"with-underscore", std::nullopt, {}},
        // Globs: the safe name, the kavrel_ name or the short name, case-sensitively.
        {"kavrel_v2_*", std::nullopt, {1}},
        {"kavrel_threads_*", std::nullopt, {0}},
        {"kavrel_/threads/*", std::nullopt, {0}},
        {"/v2/*", std::nullopt, {1}},
        {"dns-*", std::nullopt, {2}},
        {"kavrel_items_*", std::nullopt, {4, 5}},
        {"*_post", std::nullopt, {5}},
        {"/api/*", std::nullopt, {}},
        {"KAVREL_*", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spelling);
        EXPECT_EQ(names.find(c.spelling), c.called);
        auto call = client::resolveVisibleEndpoint(c.spelling, eps, {});
        EXPECT_EQ(call.has_value(), c.called.has_value());
        if (call && c.called) {
            EXPECT_EQ(call->endpoint.Path, eps[*c.called].Path);
        }
        if (c.called) {
            EXPECT_TRUE(c.covered.contains(*c.called));
        }

        const auto included = client::NameFilter::parse(c.spelling).value();
        const auto excluded = client::NameFilter::parse("*, !" + c.spelling).value();
        const auto caps = client::ToolBudgets::parse(c.spelling + "=2").value();
        std::set<size_t> shown, kept, capped;
        for (size_t i = 0; i < eps.size(); ++i) {
            if (client::toolVisible(included, names.spellings(i))) shown.insert(i);
            if (!client::toolVisible(excluded, names.spellings(i))) kept.insert(i);
            if (caps.capFor(names.spellings(i)) == 2) capped.insert(i);
        }
        EXPECT_EQ(shown, c.covered);
        EXPECT_EQ(kept, c.covered);
        EXPECT_EQ(capped, c.covered);
        // The filter judges the endpoint a call reaches.
        for (size_t i = 0; i < eps.size(); ++i) {
            auto reached = client::resolveVisibleEndpoint(names.safeName(i), eps, included);
            EXPECT_EQ(reached.has_value(), c.covered.contains(i)) << names.safeName(i);
            if (reached) {
                EXPECT_EQ(reached->names.safeName(), names.safeName(i));
            }
        }
    }
}

}  // namespace
