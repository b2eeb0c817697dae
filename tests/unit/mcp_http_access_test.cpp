/*
 * Checks how session ids and client tokens outlive a change of the tokens file. An id is issued
 * under one key and read back under the keys that follow it, for the client it was issued to.
 * Loading access settings with the earlier result passed in carries those ids over, while the list
 * of clients comes from the file as it stands now.
 */
#include "mcp/http_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "support/fakes.h"

namespace {

const mcp::InitializeTerms kTerms{mcp::ProtocolVersion::v2025_06_18, true};

TEST(SessionIDs, ANewKeyKeepsReadingTheIdsOfTheLastFew) {
    auto first = mcp::SessionIDs::make(std::string(32, 'a'));
    ASSERT_TRUE(first.has_value());
    const std::string old = first->issue(kTerms, "alice").value();
    // A copy, so that first keeps knowing only the key of a's and can show below that an older
    // holder rejects newer ids.
    mcp::SessionIDs ids = *first;
    std::vector<std::string> issued{old};
    // Nine more tokens files, one after another: the first id is read through eight.
    for (char k = 'b'; k <= 'j'; ++k) {
        // The id made under a survives the eight changes b to i and is dropped by the ninth, j.
        ids = ids.withKey(std::string(32, k));
        SCOPED_TRACE(std::string(1, k));
        EXPECT_EQ(ids.read(old, "alice").has_value(), k <= 'i');
        EXPECT_FALSE(ids.read(old, "bob").has_value()) << "an id is its client's alone";
        // The last entry was issued under the key just replaced, one step back.
        EXPECT_TRUE(ids.read(issued.back(), "alice").has_value());
        issued.push_back(ids.issue(kTerms, "alice").value());
        // What the new key makes, the keys before it do not read.
        EXPECT_FALSE(first->read(issued.back(), "alice").has_value());
    }
    auto terms = ids.read(issued.back(), "alice");
    ASSERT_TRUE(terms.has_value());
    EXPECT_EQ(terms->version, kTerms.version);
    EXPECT_TRUE(terms->formElicitation);
    // No tokens file (no key) or the same file again: the same ids.
    const std::string latest = issued.back();
    EXPECT_TRUE(ids.withKey("").read(latest, "alice").has_value());
    // This id was made under i, the key before the current one.
    EXPECT_TRUE(ids.withKey(std::string(32, 'j')).read(issued[issued.size() - 2], "alice").has_value());
}

TEST(HttpAccess, LoadedAnewItKeepsSessionsAndTakesTheNewClients) {
    testing_support::TempDir dir;
    const std::string path = dir.file("tokens");
    testing_support::writeFileText(path, "alice alice-token-0123456789abcdef\nbob bob-token-0123456789abcdefgh\n",
                                   0600);
    auto env = platform::fakeEnv({{"KAVREL_MCP_HTTP_TOKENS_FILE", path},
                                  {"KAVREL_MCP_HTTP_ORIGINS", "https://a.example"}});
    auto first = mcp::loadHttpAccess(env);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const std::string aliceSession = (*first)->ids.issue(kTerms, "alice").value();
    EXPECT_TRUE((*first)->origins.allows("https://a.example"));

    testing_support::writeFileText(path, "alice alice-token-0123456789abcdef\ncarol carol-token-0123456789abcdef\n",
                                   0600);
    // Passing the earlier access object is what lets alice's session id be read after the reload.
    auto second = mcp::loadHttpAccess(env, first->get());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    const auto& clients = (*second)->auth->clients();
    EXPECT_EQ(clients.authenticate("Bearer carol-token-0123456789abcdef"), "carol");
    EXPECT_EQ(clients.authenticate("Bearer bob-token-0123456789abcdefgh"), std::nullopt);
    EXPECT_EQ(clients.clientCount(), 2u);
    // The shared key differs once the file's clients differ, so the reload really goes through a
    // key change.
    EXPECT_NE(clients.sharedKey(), (*first)->auth->clients().sharedKey());
    EXPECT_TRUE((*second)->ids.read(aliceSession, "alice").has_value());
    // The one loaded before is untouched: a request that holds it goes on with it.
    EXPECT_EQ((*first)->auth->clients().authenticate("Bearer bob-token-0123456789abcdefgh"), "bob");

    // A name without a token fails the load, and the message gives the path and line.
    testing_support::writeFileText(path, "alice\n", 0600);
    auto bad = mcp::loadHttpAccess(env, second->get());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "KAVREL_MCP_HTTP_TOKENS_FILE " + path + " line 1: want a client name and a token");
}

}  // namespace
