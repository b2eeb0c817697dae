// Tool search and discover mode: words, the ranking, the search, describe and
// call tools' arguments, paging, the filter, and the settings that choose the mode.
#include <gtest/gtest.h>

#include "client/config.h"
#include "client/name_filter.h"
#include "client/tool_names.h"
#include "json/document.h"
#include "base/text.h"
#include "mcp/discover.h"
#include "mcp/rpc.h"
#include "mcp/tool_search.h"
#include "mcp/tools.h"
#include "mcp/words.h"
#include "support/fakes.h"

namespace {

using Words = std::vector<std::string>;

TEST(ToolWords, SplitsNamesPathsAndProse) {
    struct SplitCase {
        std::string text;
        Words want;
    };
    const SplitCase cases[] = {
        {"createChatCompletion", {"create", "chat", "completion"}},
        {"/2010-04-01/Accounts/{AccountSid}/IncomingPhoneNumbers.json",
         {"2010", "04", "01", "accounts", "account", "sid", "incoming", "phone", "numbers", "json"}},
        {"HTTPServer x", {"http", "server"}},
        {"Kick someone from my server!", {"kick", "someone", "server"}},
        {"guild_member \xc3\xa9t\xc3\xa9", {"guild", "member"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mcp::splitWords(c.text), c.want);
    }
    EXPECT_EQ(mcp::splitWords("createChat my", {.camelCase = false, .dropStopWords = false}), (Words{"createchat", "my"}));
}

TEST(ToolWords, StemsAndRelatedWordsFromTheLexicalDatabase) {
    EXPECT_EQ(mcp::stemWord("members"), "member");
    EXPECT_EQ(mcp::stemWord("transcriptions"), "transcript");
    auto has = [](const std::vector<std::string_view>& list, std::string_view w) {
        return std::find(list.begin(), list.end(), w) != list.end();
    };
    const mcp::RelatedWords del = mcp::relatedWords("delete");
    EXPECT_TRUE(has(del.synonyms, "erase"));
    EXPECT_TRUE(has(del.broader, "remove"));
    // Inflected forms are looked up by their base form; irregular ones too.
    EXPECT_EQ(mcp::relatedWords("deleting").synonyms, del.synonyms);
    EXPECT_EQ(mcp::relatedWords("mice").synonyms, mcp::relatedWords("mouse").synonyms);
    EXPECT_TRUE(mcp::relatedWords("zzqx").synonyms.empty());
    EXPECT_TRUE(mcp::relatedWords("").broader.empty());
}

std::vector<mcp::ToolText> smallCatalog() {
    return {
        {.name = "kavrel_files_delete", .path = "/files/{file_id}", .summary = "Delete file"},
        {.name = "kavrel_files_get", .path = "/files/{file_id}", .summary = "Get file information"},
        {.name = "kavrel_members_get", .path = "/guilds/{guild_id}/members", .summary = "List guild members"},
        {.name = "kavrel_messages_post", .path = "/channels/{channel_id}/messages", .summary = "Create message",
         .parameters = "content embeds"},
    };
}

TEST(ToolIndex, RanksByStemsRelatedWordsAndFields) {
    const mcp::ToolIndex index(smallCatalog());
    struct RankCase {
        std::string query;
        size_t first;
    };
    const RankCase cases[] = {
        {"erase a file", 0},          // a synonym of delete
        {"member", 2},                // the stem of members
        {"message content", 3},       // a body property's name counts
        {"FILE information", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto hits = index.search(c.query, 5);
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0].tool, c.first);
        for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
    EXPECT_TRUE(index.search("zzqx of the", 5).empty());
    EXPECT_TRUE(index.search("file", 0).empty());
    EXPECT_EQ(index.search("file", 1).size(), 1u);

    // The yardstick matches words as they are: no stems, no related words.
    const mcp::ToolIndex plain(smallCatalog(), mcp::plainRanking());
    EXPECT_TRUE(plain.search("erase member", 5).empty());
    EXPECT_EQ(plain.search("members", 5).at(0).tool, 2u);
}

TEST(ToolIndex, ReadsWhatTheRequestsVerbAsksOfTheMethod) {
    struct VerbCase {
        std::string query;
        std::string_view methods;
    };
    const VerbCase verbs[] = {
        {"kick someone from my server", "DELETE"},
        {"get rid of an old folder", "DELETE"},       // a pair before its first word
        {"which servers am I in", "GET"},             // a question word, though a stop word
        {"Showing the folders", "GET"},               // by its stem
        {"set up a waiting line", "POST PUT"},
        {"please rename the folder", "PATCH PUT POST"},  // the first verb, wherever it stands
        {"folder", ""},
        {"", ""},
    };
    for (const auto& c : verbs) EXPECT_EQ(mcp::methodsOfRequest(c.query), c.methods) << c.query;

    // Tools alike in words, told apart by their method only.
    const std::vector<mcp::ToolText> tools = {
        {.name = "kavrel_folder_1", .path = "/folders/{id}", .summary = "Folder", .method = "GET"},
        {.name = "kavrel_folder_2", .path = "/folders/{id}", .summary = "Folder", .method = "PATCH"},
        {.name = "kavrel_folder_3", .path = "/folders/{id}", .summary = "Folder", .method = "DELETE"},
        {.name = "kavrel_folder_4", .path = "/folders/{id}", .summary = "Folder"},
    };
    const mcp::ToolIndex index(tools);
    const std::pair<std::string, size_t> cases[] = {
        {"get rid of a folder", 2}, {"show a folder", 0}, {"rename a folder", 1}, {"a folder", 0}};
    for (const auto& [query, first] : cases) {
        const auto hits = index.search(query, 5);
        ASSERT_EQ(hits.size(), 4u) << query;
        EXPECT_EQ(hits[0].tool, first) << query;
        EXPECT_GT(hits[0].score, query == "a folder" ? 0 : hits[1].score) << query;
    }
    mcp::RankingOptions off;
    off.verbMethodBonus = 0;
    EXPECT_EQ(mcp::ToolIndex(tools, off).search("get rid of a folder", 1).at(0).tool, 0u);

    // A name's repeat of its method is no word of it: "get a file" is as
    // often "obtain one" as "read one".
    const std::vector<mcp::ToolText> named = {
        {.name = "kavrel_files_post", .summary = "File", .method = "POST"},
        {.name = "kavrel_files_get", .summary = "File", .method = "GET"},
    };
    const auto hits = mcp::ToolIndex(named).search("get a file", 2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].score, hits[1].score);
    mcp::RankingOptions keep;
    keep.methodOutOfName = false;
    EXPECT_EQ(mcp::ToolIndex(named, keep).search("get a file", 1).at(0).tool, 1u);
}

TEST(ToolIndex, FindsByWordPairsParameterTextAndCollections) {
    const std::vector<mcp::ToolText> tools = {
        {.name = "kavrel_queue", .path = "/queues", .summary = "Create a queue", .method = "POST"},
        {.name = "kavrel_rota", .path = "/rotas", .summary = "Create a rota", .method = "POST"},
        {.name = "kavrel_share", .path = "/shares", .summary = "Create a share", .method = "POST",
         .parameterText = "The user or group to give access to"},
        {.name = "kavrel_recording", .path = "/recordings/{recent}.json", .summary = "Recording", .method = "GET"},
        {.name = "kavrel_recordings", .path = "/recordings/recent.json", .summary = "Recording", .method = "GET"},
    };
    const mcp::ToolIndex index(tools);
    // "waiting line" is one lemma of the lexical database, a queue.
    EXPECT_EQ(index.search("waiting line", 1).at(0).tool, 0u);
    mcp::RankingOptions noPairs;
    noPairs.pairs = false;
    EXPECT_TRUE(mcp::ToolIndex(tools, noPairs).search("waiting line", 1).empty());
    // Two words of the query side by side in a summary count again, as one.
    const std::vector<mcp::ToolText> numbers = {
        {.name = "kavrel_a", .summary = "Number of the phone line"},
        {.name = "kavrel_b", .summary = "Phone number of the line"},
    };
    const auto adjacent = mcp::ToolIndex(numbers).search("phone number", 2);
    ASSERT_EQ(adjacent.size(), 2u);
    EXPECT_EQ(adjacent[0].tool, 1u);
    EXPECT_GT(adjacent[0].score, adjacent[1].score);
    mcp::RankingOptions apart;
    apart.adjacentWeight = 0;
    const auto scattered = mcp::ToolIndex(numbers, apart).search("phone number", 2);
    EXPECT_EQ(scattered.at(0).score, scattered.at(1).score);
    // The descriptions of parameters count, at a low weight.
    EXPECT_EQ(index.search("access", 5).at(0).tool, 2u);
    // Reading many is reading the collection; one, the tools in list order.
    EXPECT_EQ(index.search("list my recordings", 1).at(0).tool, 4u);
    EXPECT_EQ(index.search("show the recording", 1).at(0).tool, 3u);
    mcp::RankingOptions noCollections;
    noCollections.collectionBonus = 0;
    EXPECT_EQ(mcp::ToolIndex(tools, noCollections).search("list my recordings", 1).at(0).tool, 3u);
}

TEST(ToolIndex, ReadsTheOperationFromTheDocument) {
    auto doc = json::Document::parse(R"({
      "tags": [{"name": "Guild", "description": "A server where people meet"}],
      "components": {"schemas": {"Body": {"properties": {"reason": {"description": "Why they were kicked.\nShown in the log."},
                                                         "nick": {"description": "Their name on v2.5 servers. Or null.",
                                                                  "properties": {"deep": {}}}}}},
                     "parameters": {"Lim": {"name": "limit", "in": "query", "description": "How many to return."}}},
      "paths": {"/guilds/{id}/members/{user}": {
        "parameters": [{"name": "id", "in": "path"}],
        "delete": {"operationId": "deleteGuildMember", "summary": "Remove member", "description": "Kicks a member.",
                   "tags": ["Guild"], "parameters": [{"$ref": "#/components/parameters/Lim"}],
                   "requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Body"}}}}}}}
    })");
    ASSERT_TRUE(doc) << doc.error().message();
    const client::CatalogEndpoint ep{"/guilds/{id}/members/{user}", "DELETE", 1, "Kick a member"};
    const mcp::ToolText t = mcp::toolTextOf(doc->root(), ep, "kavrel_x");
    EXPECT_EQ(t.name, "kavrel_x deleteGuildMember");
    EXPECT_EQ(t.summary, "Kick a member Remove member");
    EXPECT_EQ(t.description, "Kicks a member.");
    EXPECT_EQ(t.tags, "Guild");
    EXPECT_EQ(t.tagText, "A server where people meet");
    EXPECT_EQ(t.parameters, "id limit nick deep reason");
    // What the document says of each, its first sentence only.
    EXPECT_EQ(t.parameterText, "How many to return Their name on v2.5 servers Why they were kicked");
    // An operation the document lacks has the catalog's words only.
    const mcp::ToolText bare = mcp::toolTextOf(doc->root(), {"/other", "GET", 1, "Other"}, "kavrel_other");
    EXPECT_EQ(bare.summary, "Other");
    EXPECT_TRUE(bare.parameters.empty());
    EXPECT_TRUE(bare.parameterText.empty());
}

// A catalog of `n` tools, with the document of the sandbox's kind.
struct DiscoverFixture : testing::Test {
    std::vector<client::CatalogEndpoint> endpoints = {
        {"/api/dns-lookup", "GET", 3, "Resolve a host name to addresses.\nSecond line."},
        {"/api/word-count", "POST", 10, "Count the words of a text."},
        {"/api/echo", "POST", 1, "Echo the body back."},
    };
    json::Document doc = *json::Document::parse(
        R"({"paths":{"/api/word-count":{"post":{"requestBody":{"content":{"application/json":{"schema":)"
        R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}}}}}}}})");
    std::shared_ptr<mcp::ToolSet> set(const client::NameFilter& visible = {}) {
        return mcp::deriveToolSet(endpoints, client::ToolNames(endpoints), doc.root(), visible);
    }
    static json::Object args(std::string_view text) { return json::parse(text)->asObject(); }
};

TEST_F(DiscoverFixture, SearchesAndPagesInCatalogOrder) {
    auto s = set();
    auto found = mcp::searchTools(*s, args(R"({"query":"count words in my essay","limit":1})"));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(mcp::encodeCompact(*found),
              R"({"tools":[{"cost_sats":10,"description":"Count the words of a text.","method":"POST",)"
              R"("name":"kavrel_word_count","score":)" +
                  platform::formatGeneral(found->asObject().find("tools")->asArray()[0].asObject().find("score")->asNumber().value) +
                  R"(,"title":"word-count"}]})");

    // The empty query lists every tool in catalog order, built-ins first, a page at a time.
    std::vector<std::string> names;
    std::string cursor;
    for (int page = 0; page < 10; ++page) {
        std::string q = R"({"query":"","limit":2)" + (cursor.empty() ? "" : R"(,"cursor":")" + cursor + "\"") + "}";
        auto listed = mcp::searchTools(*s, args(q));
        ASSERT_TRUE(listed) << listed.error().message();
        for (const json::Value& t : listed->asObject().find("tools")->asArray())
            names.push_back(t.asObject().find("name")->asString());
        const json::Value* next = listed->asObject().find("next_cursor");
        if (next == nullptr) break;
        cursor = next->asString();
    }
    EXPECT_EQ(names, (Words{"kavrel_balance", "kavrel_usage", "kavrel_dns_lookup", "kavrel_word_count", "kavrel_echo"}));
    EXPECT_EQ(s->entries()[2].summary, "Resolve a host name to addresses.");
}

TEST_F(DiscoverFixture, RefusesBadArguments) {
    auto s = set();
    const std::pair<std::string, std::string> cases[] = {
        {R"({"query":7})", "query must be a string"},
        {R"({"query":"x","limit":0})", "limit must be an integer from 1 to 50"},
        {R"({"query":"x","limit":51})", "limit must be an integer from 1 to 50"},
        {R"({"query":"x","limit":2.5})", "limit must be an integer from 1 to 50"},
        {R"({"query":"","cursor":"2.0000000000000000"})", "invalid cursor"},
        {R"({"query":"","cursor":"x"})", "invalid cursor"},
        {R"({"query":"echo","cursor":")" + mcp::listCursor(*s, 2) + "\"}", "invalid cursor"},
    };
    for (const auto& [arguments, want] : cases) {
        SCOPED_TRACE(arguments);
        auto got = mcp::searchTools(*s, args(arguments));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), want);
    }
    for (const char* bad : {R"({})", R"({"name":""})", R"({"name":3})"}) {
        EXPECT_EQ(mcp::describeTool(*s, args(bad), mcp::ToolListForm::Full).error().message(),
                  "name must be a non-empty string");
        EXPECT_EQ(mcp::callTarget(args(bad)).error().message(), "name must be a non-empty string");
    }
    EXPECT_EQ(mcp::callTarget(args(R"({"name":"kavrel_echo","arguments":[1]})")).error().message(),
              "arguments must be an object");
    EXPECT_EQ(mcp::describeTool(*s, args(R"({"name":"dns-lookup"})"), mcp::ToolListForm::Full).error().message(),
              "unknown Kavrel tool \"dns-lookup\"");
}

TEST_F(DiscoverFixture, DescribesInTheSessionsFormAndHidesWhatTheFilterHides) {
    auto s = set();
    auto full = mcp::describeTool(*s, args(R"({"name":"kavrel_word_count"})"), mcp::ToolListForm::Full);
    ASSERT_TRUE(full);
    EXPECT_EQ(mcp::encodeCompact(*full),
              R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false},)"
              R"("cost_sats":10,"description":"Count the words of a text. Costs 10 sats on success.",)"
              R"("inputSchema":{"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"},)"
              R"("method":"POST","name":"kavrel_word_count","title":"word-count"})");

    auto hidden = set(*client::NameFilter::parse("kavrel_echo"));
    EXPECT_FALSE(mcp::describeTool(*hidden, args(R"({"name":"kavrel_word_count"})"), mcp::ToolListForm::Full));
    auto listed = mcp::searchTools(*hidden, args(R"({"query":"count words","limit":50})"));
    EXPECT_EQ(mcp::encodeCompact(*listed), R"({"tools":[]})");
    auto all = mcp::searchTools(*hidden, args(R"({"query":""})"));
    EXPECT_EQ(all->asObject().find("tools")->asArray().size(), 1u);
}

TEST_F(DiscoverFixture, ListsTheBuiltinsAndThreeToolsWithinFourKiB) {
    auto s = set();
    const std::string list = mcp::discoverToolList(*s, mcp::ToolListForm::Full);
    EXPECT_LE(list.size(), 4096u);
    auto parsed = json::parse(list);
    Words names;
    for (const json::Value& t : parsed->asObject().find("tools")->asArray()) names.push_back(t.asObject().find("name")->asString());
    EXPECT_EQ(names, (Words{"kavrel_balance", "kavrel_call_tool", "kavrel_describe_tool", "kavrel_search_tools", "kavrel_usage"}));
    // kavrel_call_tool may do what the paid tools do: not read-only, open-world.
    EXPECT_NE(list.find(R"("name":"kavrel_call_tool")"), std::string::npos);
    const json::Value& call = parsed->asObject().find("tools")->asArray()[1];
    EXPECT_EQ(mcp::encodeCompact(*call.asObject().find("annotations")),
              R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false,"title":"Call a Kavrel tool"})");
}

TEST(ToolMode, IsChosenBySettingsAndTheListsSize) {
    struct ModeCase {
        std::map<std::string, std::string, std::less<>> env;
        size_t tools;
        bool discover;
        std::string error;
    };
    const ModeCase cases[] = {
        {{}, 64, false, ""},
        {{}, 65, true, ""},
        {{{"KAVREL_MCP_MAX_TOOLS", "3"}}, 4, true, ""},
        {{{"KAVREL_MCP_TOOL_MODE", " ALL "}}, 5000, false, ""},
        {{{"KAVREL_MCP_TOOL_MODE", "discover"}}, 2, true, ""},
        {{{"KAVREL_MCP_TOOL_MODE", "some"}}, 2, false, "KAVREL_MCP_TOOL_MODE must be all, discover or auto"},
        {{{"KAVREL_MCP_MAX_TOOLS", "-1"}}, 2, false, "KAVREL_MCP_MAX_TOOLS must be a non-negative integer"},
        {{{"KAVREL_MCP_PAGE_SIZE", "0"}}, 2, false, "KAVREL_MCP_PAGE_SIZE must be positive"},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        env["HOME"] = "/nonexistent";
        auto cfg = client::loadConfig(platform::fakeEnv(env));
        if (!c.error.empty()) {
            ASSERT_FALSE(cfg);
            EXPECT_EQ(cfg.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(cfg) << cfg.error().message();
        std::vector<mcp::MCPTool> tools(c.tools);
        for (size_t i = 0; i < c.tools; ++i) tools[i].Name = "t" + std::to_string(100000 + i);
        const mcp::ToolSet s(std::move(tools), {}, {});
        EXPECT_EQ(mcp::discovering(*cfg, s), c.discover) << c.tools;
    }
}

}  // namespace
