// The operator's spending rules as the paid-call owner applies them: per-tool
// caps (KAVREL_TOOL_BUDGETS) and what they match, a person's approval above a
// price through the approval hook, and the usage report's exact JSON and CSV.
#include "client/spend_policy.h"

#include <gtest/gtest.h>

#include "client/config.h"
#include "client/usage_report.h"
#include "fake_service.h"
#include "files.h"
#include "json/json.h"
#include "support/fakes.h"

namespace {

using client::Approval;
using client::ApprovalQuestion;
using client::CatalogEndpoint;
using client::ToolBudgets;
using mcptest::FakeService;
using mcptest::Reply;

// Each case's text is accepted by List::parse when its error is empty, else
// refused with exactly that error.
template <class List, class Cases>
void expectParses(const Cases& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = List::parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(ToolBudgets, ParsesEntriesAndRefusesMalformedOnes) {
    const struct {
        std::string text, error;  // error empty: accepted
    } cases[] = {
        {"", ""},
        {"  ", ""},
        {"dns-lookup=30,word-count=100,*=50", ""},
        {"  dns-lookup = 30 ,\tkavrel_word_*=+7  ", ""},
        {"no-such-tool=5", ""},  // the catalog is not known offline
        {"a=0", ""},
        {"a=1,,b=2", "empty entry between commas"},
        {"a=1,", "empty entry between commas"},
        {"dns-lookup", "entry \"dns-lookup\" has no amount"},
        {"dns-lookup=", "entry \"dns-lookup=\" has no amount"},
        {"=5", "entry \"=5\" has no pattern"},
        {"dns-lookup=3.5", "amount of \"dns-lookup\" must be a non-negative integer"},
        {"dns-lookup=-1", "amount of \"dns-lookup\" must be a non-negative integer"},
        {"dns-lookup=1e3", "amount of \"dns-lookup\" must be a non-negative integer"},
        {"dns-lookup=99999999999999999999", "amount of \"dns-lookup\" must be a non-negative integer"},
        {"*=1,*=2", "duplicate pattern \"*\""},
        {"dns-lookup=1,KAVREL_DNS_LOOKUP=2", "duplicate pattern \"KAVREL_DNS_LOOKUP\""},
        {"dns\x01lookup=1", "control character in pattern \"dns\\x01lookup\""},
    };
    ASSERT_NO_FATAL_FAILURE(expectParses<ToolBudgets>(cases));
    // Through the configuration, a malformed value names the variable.
    auto cfg = client::loadConfig(platform::fakeEnv({{"HOME", "/h"}, {"KAVREL_TOOL_BUDGETS", "x=1,x=2"}}));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "invalid KAVREL_TOOL_BUDGETS: duplicate pattern \"x\"");
    for (std::string bad : {"-1", "ten", "1.5"}) {
        auto c = client::loadConfig(platform::fakeEnv({{"HOME", "/h"}, {"KAVREL_MCP_CONFIRM_ABOVE_SATS", bad}}));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "KAVREL_MCP_CONFIRM_ABOVE_SATS must be a non-negative integer");
    }
    auto unset = client::loadConfig(platform::fakeEnv({{"HOME", "/h"}, {"KAVREL_MCP_CONFIRM_ABOVE_SATS", " "}}));
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->MCPConfirmAboveSats, std::nullopt);
}

TEST(ToolBudgets, TheFirstMatchingEntryGivesEachToolACapOfItsOwn) {
    const CatalogEndpoint dns{"/api/dns-lookup", "GET", 3, ""}, words{"/api/word-count", "POST", 10, ""},
        echo{"/api/echo", "POST", 1, ""}, plain{"/tools/echo", "GET", 1, ""};
    const client::ToolNames names({dns, words, echo, plain});
    const struct {
        std::string text;
        std::optional<int64_t> dns, words, echo, plain;
    } cases[] = {
        {"dns-lookup=30,word-count=100,*=50", 30, 100, 50, 50},
        {"*=50,dns-lookup=30", 50, 50, 50, 50},  // first match wins
        {"DNS_LOOKUP=1", 1, {}, {}, {}},          // any spelling `call` accepts
        {"/api/dns-lookup=2", 2, {}, {}, {}},
        {"kavrel_dns_lookup=3", 3, {}, {}, {}},
        {"kavrel_*=4", 4, 4, 4, 4},               // a glob over the MCP name...
        {"*-*=5", 5, 5, {}, {}},                  // ...or the short name...
        {"kavrel_tools_*=5", {}, {}, {}, 5},      // ...or the safe name
        {"kavrel_dns_*=6, echo=7", 6, {}, 7, {}},
        {"/tools/echo=8", {}, {}, {}, 8},
        {"Dns-*=9", {}, {}, {}, {}},              // globs match case-sensitively
        {"", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto caps = ToolBudgets::parse(c.text);
        ASSERT_TRUE(caps) << caps.error().message();
        EXPECT_EQ(caps->capFor(names.spellings(0)), c.dns);
        EXPECT_EQ(caps->capFor(names.spellings(1)), c.words);
        EXPECT_EQ(caps->capFor(names.spellings(2)), c.echo);
        EXPECT_EQ(caps->capFor(names.spellings(3)), c.plain);
    }
}

TEST(ClientBudgets, ParsesEntriesAndRefusesMalformedOnes) {
    const struct {
        std::string text, error;  // error empty: accepted
    } cases[] = {
        {"", ""},
        {" \t", ""},
        {"alice=200,ci-bot=50,*=100", ""},
        {"  cli:alice = 30 ,\tuser-?=+7  ", ""},
        {"a@example.com=0", ""},
        {"Alice=1,alice=2", ""},  // names are case-sensitive: two identities
        {"a=1,,b=2", "empty entry between commas"},
        {"a=1,", "empty entry between commas"},
        {"alice", "entry \"alice\" has no amount"},
        {"alice=", "entry \"alice=\" has no amount"},
        {"=5", "entry \"=5\" has no pattern"},
        {"alice=-1", "amount of \"alice\" must be a non-negative integer"},
        {"alice=1.5", "amount of \"alice\" must be a non-negative integer"},
        {"alice=99999999999999999999", "amount of \"alice\" must be a non-negative integer"},
        {"*=1,*=2", "duplicate pattern \"*\""},
        {"alice=1, alice =2", "duplicate pattern \"alice\""},
        {"al\x7fice=1", "control character in pattern \"al\\x7fice\""},
    };
    ASSERT_NO_FATAL_FAILURE(expectParses<client::ClientBudgets>(cases));
    auto cfg = client::loadConfig(platform::fakeEnv({{"HOME", "/h"}, {"KAVREL_CLIENT_BUDGETS", "x=1,x=2"}}));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "invalid KAVREL_CLIENT_BUDGETS: duplicate pattern \"x\"");
    auto shown = client::loadConfig(platform::fakeEnv({{"HOME", "/h"}, {"KAVREL_CLIENT_BUDGETS", " alice=5 "}}));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->ClientBudgetsText, "alice=5");
    EXPECT_EQ(shown->IdentityBudgets.budgetFor("alice"), 5);
}

// Names and globs against the identity's name as it is; the first match wins,
// and the stricter of two lists gives each identity the smaller budget it has.
TEST(ClientBudgets, TheFirstMatchGivesEachIdentityABudgetOfItsOwn) {
    const std::string ids[] = {"alice", "ci-bot", "cli:root", "Alice", ""};
    const struct {
        std::string text;
        std::optional<int64_t> want[5];
    } cases[] = {
        {"alice=200,ci-bot=50,*=100", {200, 50, 100, 100, {}}},  // no identity: no budget
        {"*=100,alice=200", {100, 100, 100, 100, {}}},
        {"cli:*=7", {{}, {}, 7, {}, {}}},
        {"?lice=3", {3, {}, {}, 3, {}}},
        {"ALICE=1", {{}, {}, {}, {}, {}}},
        {"", {{}, {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto budgets = client::ClientBudgets::parse(c.text);
        ASSERT_TRUE(budgets) << budgets.error().message();
        for (size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(budgets->budgetFor(ids[i]), c.want[i]) << ids[i];
    }
    auto env = client::ClientBudgets::parse("alice=200,*=100").value();
    auto fleet = client::ClientBudgets::parse("alice=50,ci-bot=300").value();
    for (const auto& both : {client::ClientBudgets::stricter(env, fleet), client::ClientBudgets::stricter(fleet, env)}) {
        EXPECT_EQ(both.budgetFor("alice"), 50);
        EXPECT_EQ(both.budgetFor("ci-bot"), 100);
        EXPECT_EQ(both.budgetFor("bob"), 100);
    }
    auto none = client::ClientBudgets::stricter(client::ClientBudgets(), fleet);
    EXPECT_EQ(none.budgetFor("alice"), 50);
    EXPECT_EQ(none.budgetFor("bob"), std::nullopt);
    EXPECT_TRUE(client::ClientBudgets::stricter({}, {}).empty());
}

// A paid call of the MCP server's kind (confirmAboveSats set) against the fake
// service, with a file ledger in a temporary directory.
class Approvals : public testing::Test {
protected:
    void SetUp() override {
        svc->routes["GET /v1/catalog"] = Reply{200, R"({"endpoints":[
            {"path":"/api/dns-lookup","method":"GET","cost_sats":30,"description":"DNS"},
            {"path":"/api/echo","method":"POST","cost_sats":20,"description":"Echo"}]})"};
        svc->routes["GET /api/dns-lookup"] = Reply{200, R"({"ok":true})"};
        svc->routes["POST /api/echo"] = Reply{200, R"({"ok":true})"};
        cfg.DailyBudgetSats = 100;
        cfg.ToolCaps = ToolBudgets::parse("dns-lookup=70").value();
        api = mcptest::fakeClient(cfg, svc);
        // 20 sats spent today before the calls under test.
        ASSERT_TRUE(api->callTool({"echo", client::RawArguments{{}, std::nullopt}, {.auth = "bearer"}}));
        svc->requests.clear();
    }
    platform::Result<std::string> call(client::ApprovalHook hook, std::string tool = "dns-lookup") {
        client::CallOptions opts = api->configuredCallOptions();
        opts.confirmAboveSats = 25;
        opts.approve = std::move(hook);
        return api->callTool({tool, client::RawArguments{{}, std::nullopt}, opts});
    }
    int64_t spent() { return api->usage().value().APISats; }

    testing_support::TempDir dir;
    client::Config cfg = mcptest::testConfig(dir.path());
    std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
    std::unique_ptr<client::APIClient> api;
};

TEST_F(Approvals, AnAcceptedQuestionLetsTheCallGoOnWithTheFactsBeforeIt) {
    std::vector<ApprovalQuestion> asked;
    auto got = call([&](const ApprovalQuestion& q) -> platform::Result<Approval> {
        asked.push_back(q);
        // Asked before anything is reserved or sent.
        EXPECT_EQ(spent(), 20);
        EXPECT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/catalog"}));
        return Approval::Accepted;
    });
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(asked.size(), 1u);
    const ApprovalQuestion& q = asked[0];
    EXPECT_EQ(q.tool, "dns-lookup");
    EXPECT_EQ(q.toolName, "kavrel_dns_lookup");
    EXPECT_EQ(q.priceSats, 30);
    EXPECT_EQ(q.spentTodaySats, 20);
    EXPECT_EQ(q.budgetLeftSats, 80);
    EXPECT_EQ(q.toolBudgetLeftSats, 70);
    EXPECT_EQ(q.timeout, std::chrono::seconds(30));
    EXPECT_EQ(q.message,
              "Pay 30 sats for dns-lookup (kavrel_dns_lookup)? Spent today: 20 sats; daily budget left before this "
              "call: 80 sats; left of this tool's daily cap: 70 sats.");
    EXPECT_EQ(spent(), 50);
    EXPECT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/catalog", "GET /api/dns-lookup"}));
}

TEST_F(Approvals, AnythingButAYesRefusesWithNothingReservedOrSent) {
    const struct {
        std::string name;
        platform::Result<Approval> answer;
        bool hook;
        std::string want;
    } cases[] = {
        {"declined", Approval::Declined, true, "paying 30 sats for dns-lookup was declined"},
        {"cancelled", Approval::Cancelled, true, "paying 30 sats for dns-lookup was cancelled"},
        {"no answer", Approval::NoAnswer, true, "paying 30 sats for dns-lookup was not approved within 30 s"},
        {"failed to ask", platform::fail("connection closed"), true,
         "asking to approve paying 30 sats for dns-lookup failed: connection closed"},
        {"no hook", Approval::Accepted, false,
         "paying 30 sats for dns-lookup needs a person's approval (above KAVREL_MCP_CONFIRM_ABOVE_SATS=25), but this "
         "MCP host cannot ask: it did not declare the elicitation capability"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client::ApprovalHook hook;
        if (c.hook) hook = [&](const ApprovalQuestion&) { return c.answer; };
        auto got = call(hook);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_EQ(spent(), 20);
    }
    for (const std::string& r : svc->seen()) EXPECT_EQ(r, "GET /v1/catalog");
}

TEST_F(Approvals, NotAskedAtOrBelowThePriceForTheCommandLineOrWhilePaused) {
    int asked = 0;
    auto hook = [&](const ApprovalQuestion&) -> platform::Result<Approval> {
        ++asked;
        return Approval::Declined;
    };
    ASSERT_TRUE(call(hook, "echo")) << "20 sats is not above 25";
    ASSERT_TRUE(api->callTool({"dns-lookup", client::RawArguments{{}, std::nullopt}, {.auth = "bearer"}})) << "the command line never asks";
    auto paused = api->pause("review");
    ASSERT_TRUE(paused);
    auto refused = call(hook);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), paused->message());
    EXPECT_EQ(asked, 0);
}

// A report over calls given by hand, in both forms, byte for byte.
TEST(UsageReport, JSONAndCSVAreExact) {
    std::vector<client::JournaledCall> calls = {
        {"2026-12-15T08:00:00Z", "dns-lookup", 3, "bearer", "succeeded", 200, 41, "agent-1", 10, "", "a1"},
        {"2026-12-15T08:00:05Z", "word-count", 10, "qel402", "uncertain", 0, -1, "agent-2", 11, "claude-code", "a2"},
        {"2026-12-16T09:30:00Z", "dns-lookup", 3, "bearer", "given_back", 402, 7, "agent-1", 12, "", "a3"},
        {"2026-12-16T09:31:00Z", "dns-lookup", 3, "bearer", "refused_cap", 0, -1, "host, \"quoted\"", 13, "", "a4"},
    };
    const auto byTool = client::summarize("2026-12-15", "2026-12-16", {client::UsageGroup::Tool}, calls);
    json::Writer w({.indent = true, .escapeHTML = false});
    byTool.writeJSON(w);
    EXPECT_EQ(w.str(), R"({
  "since": "2026-12-15",
  "until": "2026-12-16",
  "by": "tool",
  "rows": [
    {
      "tool": "dns-lookup",
      "calls": 3,
      "succeeded": 1,
      "given_back": 1,
      "uncertain": 0,
      "refused": 1,
      "spent_sats": 3
    },
    {
      "tool": "word-count",
      "calls": 1,
      "succeeded": 0,
      "given_back": 0,
      "uncertain": 1,
      "refused": 0,
      "spent_sats": 10
    }
  ],
  "total": {
    "calls": 4,
    "succeeded": 1,
    "given_back": 1,
    "uncertain": 1,
    "refused": 1,
    "spent_sats": 13
  }
})");
    EXPECT_EQ(client::summarize("2026-12-15", "2026-12-16", {client::UsageGroup::Day}, calls).csv(),
              "day,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
              "2026-12-15,2,1,0,1,0,13\n"
              "2026-12-16,2,0,1,0,1,0\n");
    EXPECT_EQ(client::summarize("2026-12-15", "2026-12-16", {client::UsageGroup::Host}, calls).csv(),
              "host,calls,succeeded,given_back,uncertain,refused,spent_sats\n"
              "agent-1,2,1,1,0,0,3\n"
              "agent-2,1,0,0,1,0,10\n"
              "\"host, \"\"quoted\"\"\",1,0,0,0,1,0\n");
    const auto perCall = client::summarize("2026-12-15", "2026-12-16", {}, calls);
    EXPECT_EQ(perCall.csv(),
              "time,tool,price_sats,payment,outcome,http_status,duration_ms,host,pid,mcp_client,call_id,client\n"
              "2026-12-15T08:00:00Z,dns-lookup,3,bearer,succeeded,200,41,agent-1,10,,a1,\n"
              "2026-12-15T08:00:05Z,word-count,10,qel402,uncertain,,,agent-2,11,claude-code,a2,\n"
              "2026-12-16T09:30:00Z,dns-lookup,3,bearer,given_back,402,7,agent-1,12,,a3,\n"
              "2026-12-16T09:31:00Z,dns-lookup,3,bearer,refused_cap,,,\"host, \"\"quoted\"\"\",13,,a4,\n");
    json::Writer compact({.indent = false, .escapeHTML = false});
    perCall.calls[1].writeJSON(compact);
    EXPECT_EQ(compact.str(),
              R"({"time":"2026-12-15T08:00:05Z","tool":"word-count","price_sats":10,"payment":"qel402",)"
              R"("outcome":"uncertain","http_status":null,"duration_ms":null,"host":"agent-2","pid":11,)"
              R"("mcp_client":"claude-code","call_id":"a2","client":null})");
}

// On a terminal the bar is drawn in block characters to an eighth of one.
TEST(UsageReport, TerminalBarsAreBlocksToAnEighth) {
    std::vector<client::JournaledCall> calls = {
        {"2026-12-15T08:00:00Z", "a", 48, "bearer", "succeeded", 200, 1, "h", 1, "", "c1"},
        {"2026-12-15T08:00:01Z", "b", 5, "bearer", "succeeded", 200, 1, "h", 1, "", "c2"},
        {"2026-12-15T08:00:02Z", "c", 1, "bearer", "uncertain", 0, -1, "h", 1, "", "c3"},
        {"2026-12-15T08:00:03Z", "d", 9, "bearer", "given_back", 402, 1, "h", 1, "", "c4"},
    };
    const auto byTool = client::summarize("2026-12-15", "2026-12-15", {client::UsageGroup::Tool}, calls);
    // 48 sats: 24 blocks; 5: 20 eighths, 2 blocks and a half; 1: 4 eighths; 0: no bar.
    EXPECT_EQ(byTool.table(true),
              "tool   calls  succeeded  given_back  uncertain  refused  spent_sats\n"
              "a          1          1           0          0        0          48  "
              "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
              "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\n"
              "b          1          1           0          0        0           5  \u2588\u2588\u258C\n"
              "c          1          0           0          1        0           1  \u258C\n"
              "d          1          0           1          0        0           0\n"
              "total      4          2           1          1        0          54\n");
}

TEST(UsageReport, DatesAreRealCalendarDays) {
    for (std::string_view ok : {"2026-12-16", "2024-02-29", "1970-01-01"}) EXPECT_TRUE(client::isCalendarDate(ok)) << ok;
    for (std::string_view bad : {"2026-02-29", "2026-13-01", "2026-1-01", "20261216", "2026-12-16T00", "", "today"})
        EXPECT_FALSE(client::isCalendarDate(bad)) << bad;
}

}  // namespace
