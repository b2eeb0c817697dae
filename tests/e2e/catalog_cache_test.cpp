// The catalog a running client keeps, by the rules of HTTP caching, against the
// real kavrel-sandbox: `kavrel mcp serve` driven call by call as an agent host
// does, checking what the sandbox received, the answers and the ledger; and
// clients of one process sharing one cache of documents.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "client/api_client.h"
#include "client/document_cache.h"
#include "fakes.h"
#include "sandbox.h"
#include "support.h"

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::readFileText;
using testing_support::recordedHeader;
using testing_support::Sandbox;
using testing_support::TempDir;

namespace {

const std::string kToken = "catalog-cache-token";

// A catalog of one paid tool at `sats`.
std::string echoCatalog(int sats) {
    return R"({"endpoints":[{"path":"/api/echo","method":"POST","cost_sats":)" + std::to_string(sats) +
           R"(,"description":"Echo."}]})";
}

// What one catalog request carried and got.
struct CatalogRequest {
    int status = 0;
    std::string ifNoneMatch;      // "-" when not sent
    std::string ifModifiedSince;  // "-" when not sent
};

class CatalogCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ok());
        sandbox.seedSession(kToken, 1000);
        sandbox.setCatalog(echoCatalog(1));
    }

    // A server whose tool calls run one at a time, each answered before the next.
    std::unique_ptr<Child> server() { return server(home.file("state")); }
    std::unique_ptr<Child> server(const std::string& stateDir) {
        auto child = std::make_unique<Child>(ChildOptions{
            .argv = {KAVREL_BINARY, "mcp", "serve"},
            .env = testing_support::Environment{{"HOME", home.path()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"KAVREL_BASE_URL", sandbox.url()},
                                                {"KAVREL_TOKEN", kToken},
                                                {"KAVREL_STATE_DIR", stateDir},
                                                {"KAVREL_TOKEN_FILE", home.file("token")},
                                                {"KAVREL_MCP_CONCURRENCY", "1"}},
            .timeout = std::chrono::minutes(2)});
        EXPECT_TRUE(child->started()) << child->error();
        return child;
    }

    // One tools/call of kavrel_echo and its tool result.
    nlohmann::json call(Child& s) {
        const std::string id = std::to_string(++lastID_);
        EXPECT_TRUE(s.send(R"({"jsonrpc":"2.0","id":)" + id +
                           R"(,"method":"tools/call","params":{"name":"kavrel_echo","arguments":{"n":1}}})" "\n"));
        auto line = s.readLine(std::chrono::seconds(30));
        if (!line) {
            ADD_FAILURE() << "no answer to call " << id << "; stderr: " << s.err();
            return nullptr;
        }
        auto answer = nlohmann::json::parse(*line);
        EXPECT_EQ(answer["id"], lastID_);
        return answer["result"];
    }

    std::vector<CatalogRequest> catalogRequests() {
        std::vector<CatalogRequest> out;
        for (const auto& r : sandbox.requests()) {
            if (r["path"] != "/v1/catalog") continue;
            out.push_back({r["status"].is_number() ? r["status"].get<int>() : 0,
                           recordedHeader(r, "If-None-Match").value_or("-"),
                           recordedHeader(r, "If-Modified-Since").value_or("-")});
        }
        return out;
    }
    int toolRequests() {
        int n = 0;
        for (const auto& r : sandbox.requests()) n += r["path"] == "/api/echo" ? 1 : 0;
        return n;
    }
    int64_t ledgerAPISats() { return ledgerAPISats(home.file("state")); }
    static int64_t ledgerAPISats(const std::string& stateDir) {
        std::string text = readFileText(stateDir + "/usage.json");
        return text.empty() ? 0 : nlohmann::json::parse(text).value("api_sats", int64_t{-1});
    }
    // A header of the catalog as the sandbox serves it now (the request is recorded).
    std::string catalogHeader(const std::string& name) {
        return sandbox.send("GET", "/v1/catalog").headers.at(name).at(0);
    }

    Sandbox sandbox;
    TempDir home;
    int lastID_ = 0;
};

bool succeeded(const nlohmann::json& result) { return result.is_object() && !result.value("isError", true); }

std::string errorText(const nlohmann::json& result) {
    if (!result.is_object() || !result.value("isError", false)) return "<no error>";
    return result["content"][0]["text"];
}

// While the catalog is fresh a call is one request, the tool's; the price
// stands until the service's freshness ends, even when the service changed it.
TEST_F(CatalogCache, FreshCatalogMakesEveryCallOneRequest) {
    sandbox.setCaching({{"cache_control", "max-age=3600"}});
    auto s = server();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(succeeded(call(*s))) << i;
    sandbox.setCatalog(echoCatalog(5));
    EXPECT_TRUE(succeeded(call(*s)));
    s->closeInput();
    EXPECT_EQ(s->wait(), 0) << s->err();
    auto catalog = catalogRequests();
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0].status, 200);
    EXPECT_EQ(toolRequests(), 4);
    EXPECT_EQ(ledgerAPISats(), 4);
}

// Tool lists and calls share the kept documents: while they are fresh a list
// is answered from the bytes kept for its form, with no request at all.
TEST_F(CatalogCache, FreshDocumentsAnswerListsWithoutRequests) {
    sandbox.setCaching({{"cache_control", "max-age=3600"}});
    auto s = server();
    std::vector<std::string> lists;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(s->send(R"({"jsonrpc":"2.0","id":"l)" + std::to_string(i) + R"(","method":"tools/list"})" "\n"));
        auto line = s->readLine(std::chrono::seconds(30));
        ASSERT_TRUE(line);
        lists.push_back(line->substr(line->find(",\"result\":")));
    }
    EXPECT_TRUE(succeeded(call(*s)));
    s->closeInput();
    EXPECT_EQ(s->wait(), 0) << s->err();
    EXPECT_EQ(lists[1], lists[0]);
    EXPECT_EQ(lists[2], lists[0]);
    EXPECT_NE(lists[0].find(R"("name":"kavrel_echo")"), std::string::npos);
    std::vector<std::string> paths;
    for (const auto& r : sandbox.requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/catalog", "/openapi.json", "/api/echo"}));
}

// Without freshness the catalog is asked about at every call: conditionally
// where it has a validator (a 304 keeps it), whole where it has none or must
// not be stored.
TEST_F(CatalogCache, CatalogWithoutFreshnessIsAskedAboutAtEveryCall) {
    struct Case {
        const char* name;
        nlohmann::json caching;
        bool conditional;   // later requests carry a validator and get 304
        bool byDate;        // the validator is Last-Modified, not the ETag
    };
    const Case cases[] = {
        {"stale at once", {{"cache_control", "max-age=0"}}, true, false},
        {"no-cache", {{"cache_control", "max-age=3600, no-cache"}}, true, false},
        {"no freshness information", {{"cache_control", ""}}, true, false},
        {"only Last-Modified", {{"cache_control", "max-age=0"}, {"etag", false}, {"last_modified", true}}, true, true},
        {"no-store", {{"cache_control", "no-store, max-age=3600"}}, false, false},
        {"no validators", {{"cache_control", ""}, {"etag", false}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.reset();
        sandbox.seedSession(kToken, 1000);
        sandbox.setCatalog(echoCatalog(1));
        sandbox.setCaching(c.caching);
        TempDir state;
        auto s = server(state.path());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(succeeded(call(*s))) << i;
        s->closeInput();
        EXPECT_EQ(s->wait(), 0) << s->err();
        auto catalog = catalogRequests();
        // The catalog is unchanged since: its validators are those the server held.
        const std::string tag = c.conditional && !c.byDate ? catalogHeader("ETag") : "-";
        const std::string modified = c.byDate ? catalogHeader("Last-Modified") : "-";
        ASSERT_EQ(catalog.size(), 3u);
        for (size_t i = 0; i < catalog.size(); ++i) {
            SCOPED_TRACE(i);
            const bool asks = c.conditional && i > 0;
            EXPECT_EQ(catalog[i].status, asks ? 304 : 200);
            EXPECT_EQ(catalog[i].ifNoneMatch, asks && !c.byDate ? tag : "-");
            EXPECT_EQ(catalog[i].ifModifiedSince, asks && c.byDate ? modified : "-");
        }
        EXPECT_EQ(toolRequests(), 3);
        EXPECT_EQ(ledgerAPISats(state.path()), 3);
    }
}

// A changed price is booked as soon as the kept catalog is stale: at once
// with max-age=0, after the freshness ends with max-age=2.
TEST_F(CatalogCache, ChangedPriceIsBookedOnceFreshnessEnds) {
    sandbox.setCaching({{"cache_control", "max-age=2"}});
    auto s = server();
    EXPECT_TRUE(succeeded(call(*s)));
    sandbox.setCatalog(echoCatalog(3));
    EXPECT_TRUE(succeeded(call(*s)));  // still fresh: the price as kept
    EXPECT_EQ(ledgerAPISats(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_TRUE(succeeded(call(*s)));  // stale: revalidated, changed, the new price
    EXPECT_EQ(ledgerAPISats(), 5);

    sandbox.setCaching({{"cache_control", "max-age=0"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_TRUE(succeeded(call(*s)));  // a 304 that renews with max-age=0
    sandbox.setCatalog(echoCatalog(7));
    EXPECT_TRUE(succeeded(call(*s)));
    EXPECT_EQ(ledgerAPISats(), 15);
    s->closeInput();
    EXPECT_EQ(s->wait(), 0) << s->err();
    std::vector<int> statuses;
    for (const auto& r : catalogRequests()) statuses.push_back(r.status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 304, 200}));
    EXPECT_EQ(toolRequests(), 5);
}

// A 304 to a request that named no copy, or naming another copy than the one
// held, is the call's error: nothing is booked and the tool is not called.
TEST_F(CatalogCache, NotModifiedThatNamesNoCopyHeldIsRefused) {
    sandbox.setCaching({{"cache_control", "max-age=0"}});
    sandbox.route({{"method", "GET"}, {"path", "/v1/catalog"}, {"status", 304}, {"times", 1}});
    auto s = server();
    EXPECT_EQ(errorText(call(*s)), "unexpected HTTP 304 for /v1/catalog");
    EXPECT_EQ(toolRequests(), 0);
    EXPECT_EQ(ledgerAPISats(), 0);

    EXPECT_TRUE(succeeded(call(*s)));  // the service answers again: kept, with its ETag
    sandbox.route({{"method", "GET"}, {"path", "/v1/catalog"}, {"status", 304},
                   {"headers", {{"ETag", "\"another\""}}}, {"times", 1}});
    EXPECT_EQ(errorText(call(*s)), "HTTP 304 for /v1/catalog names ETag \"another\", not the copy's");
    EXPECT_TRUE(succeeded(call(*s)));
    s->closeInput();
    EXPECT_EQ(s->wait(), 0) << s->err();
    EXPECT_EQ(toolRequests(), 2);
    EXPECT_EQ(ledgerAPISats(), 2);
}

// Clients of one process sharing a cache each keep their own copies for
// another base URL or another credential; the same base URL and credential
// share one.
TEST_F(CatalogCache, CopiesAreNeverSharedAcrossServicesOrCredentials) {
    Sandbox other;
    ASSERT_TRUE(other.ok());
    other.setCatalog(echoCatalog(9));
    for (Sandbox* sb : {&sandbox, &other}) sb->setCaching({{"cache_control", "max-age=3600"}});

    auto cache = std::make_shared<client::DocumentCache>();
    auto clientOf = [&](const std::string& url, const std::string& token) {
        client::Config cfg;
        cfg.BaseURL = url;
        cfg.AuthMode = client::Auth::Bearer;
        cfg.TokenFile = home.file("token");
        cfg.StateDir = home.file("state");
        cfg.HTTPTimeout = std::chrono::seconds(30);
        auto api = std::make_unique<client::APIClient>(cfg, platform::fakeEnv({{"KAVREL_TOKEN", token}}));
        api->shareDocuments(cache);
        return api;
    };
    auto price = [](client::APIClient& api) -> int64_t {
        auto kept = api.keptCatalog();
        EXPECT_TRUE(kept) << kept.error().message();
        return kept && (*kept)->endpoints.size() == 1 ? (*kept)->endpoints[0].CostSats : -1;
    };
    auto asked = [](Sandbox& sb) {
        int n = 0;
        for (const auto& r : sb.requests()) n += r["path"] == "/v1/catalog" ? 1 : 0;
        return n;
    };
    auto first = clientOf(sandbox.url(), "token-one");
    auto sameAgain = clientOf(sandbox.url(), "token-one");
    auto otherToken = clientOf(sandbox.url(), "token-two");
    auto otherService = clientOf(other.url(), "token-one");

    EXPECT_EQ(price(*first), 1);
    EXPECT_EQ(price(*sameAgain), 1);
    EXPECT_EQ(asked(sandbox), 1) << "one base URL and one credential share the copy";
    EXPECT_EQ(price(*otherToken), 1);
    EXPECT_EQ(asked(sandbox), 2) << "another credential asks for its own";
    EXPECT_EQ(price(*otherService), 9);
    EXPECT_EQ(asked(other), 1);
    EXPECT_EQ(asked(sandbox), 2);

    // Copies of credentials come and go: the cache holds a bounded number, the
    // oldest making room, and a client whose copy went asks again.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(price(*clientOf(sandbox.url(), "renewed-" + std::to_string(i))), 1);
    EXPECT_EQ(asked(sandbox), 34);
    EXPECT_EQ(price(*sameAgain), 1);
    EXPECT_EQ(asked(sandbox), 35);
}

// Threads of one client revalidating a stale catalog at once, while the
// service changes it: every call gets a catalog the service sent, whole.
TEST_F(CatalogCache, ThreadsShareOneCacheSafely) {
    sandbox.setCaching({{"cache_control", "max-age=0"}});
    client::Config cfg;
    cfg.BaseURL = sandbox.url();
    cfg.AuthMode = client::Auth::Bearer;
    cfg.TokenFile = home.file("token");
    cfg.StateDir = home.file("state");
    cfg.HTTPTimeout = std::chrono::seconds(30);
    client::APIClient api(cfg, platform::fakeEnv({{"KAVREL_TOKEN", kToken}}));
    std::atomic<int> bad{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 40; ++i) {
                    auto kept = api.keptCatalog();
                    const int64_t sats = kept && (*kept)->endpoints.size() == 1 ? (*kept)->endpoints[0].CostSats : -1;
                    if (sats != 1 && sats != 2) bad.fetch_add(1);
                }
            });
        }
        for (int i = 0; i < 10; ++i) {
            sandbox.setCatalog(echoCatalog(1 + i % 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
