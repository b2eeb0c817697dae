// The key set rules of the access tokens, on clocks the test moves: an unknown
// kid fetches at most once per 30 s, an old key set serves while the next is
// fetched, failed fetches are not retried for 5 s, and the keys last fetched
// serve no longer than 24 h. The key set comes from a function of the test;
// tokens are signed through libcrypto (jose.h).
#include "mcp/access_tokens.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "jose.h"

using namespace std::chrono_literals;
using mcp::AccessTokens;
using testing_support::Json;
using testing_support::SigningKey;
using testing_support::signedToken;

namespace {

const std::string kIssuer = "https://issuer.example";
const std::string kResource = "https://mcp.example/mcp";

class KeySetRules : public ::testing::Test {
protected:
    KeySetRules()
        : tokens_({kIssuer, kResource, {"kavrel"}},
                  [this](std::stop_token) -> platform::Result<mcp::KeySetText> {
                      std::lock_guard lock(mu_);
                      ++fetches_;
                      if (failing_) return platform::fail("the issuer is down");
                      return mcp::KeySetText{served_, maxAge_};
                  },
                  {}, [this] { return steady_.load(); }, [this] { return wall_.load(); }) {}

    void serve(std::initializer_list<const SigningKey*> keys, std::chrono::seconds maxAge = 0s) {
        Json set{{"keys", Json::array()}};
        for (const SigningKey* k : keys) set["keys"].push_back(k->jwk());
        std::lock_guard lock(mu_);
        served_ = set.dump();
        maxAge_ = maxAge;
    }
    void failFetches() {
        std::lock_guard lock(mu_);
        failing_ = true;
    }
    int fetches() {
        std::lock_guard lock(mu_);
        return fetches_;
    }
    void advance(std::chrono::seconds by) {
        steady_ = steady_.load() + by;
        wall_ = wall_.load() + by;
    }
    std::string token(const SigningKey& key) {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(wall_.load().time_since_epoch()).count();
        return signedToken(key, "RS256", {},
                           {{"iss", kIssuer}, {"aud", kResource}, {"sub", "u"}, {"scope", "kavrel"},
                            {"exp", now + 3 * 86400}, {"jti", ++jti_}});
    }
    // As the HTTP server judges: once more after the fetch a Pending one waits for.
    AccessTokens::Verdict judge(const std::string& t) {
        auto got = tokens_.check(t);
        if (got.verdict != AccessTokens::Verdict::Pending) return got.verdict;
        std::promise<void> fetched;
        tokens_.whenFetched([&] { fetched.set_value(); });
        fetched.get_future().wait();
        return tokens_.check(t, true).verdict;
    }
    // Until the fetch asked for has ended.
    void settle() {
        std::promise<void> fetched;
        tokens_.whenFetched([&] { fetched.set_value(); });
        fetched.get_future().wait();
    }

    SigningKey k1_{SigningKey::RSA, "k1"}, k2_{SigningKey::RSA, "k2"};
    std::atomic<std::chrono::steady_clock::time_point> steady_{std::chrono::steady_clock::time_point(1000h)};
    std::atomic<std::chrono::system_clock::time_point> wall_{std::chrono::system_clock::now()};
    std::mutex mu_;
    // What the issuer serves from the start: k1, for two minutes.
    std::string served_ = Json{{"keys", {k1_.jwk()}}}.dump();
    std::chrono::seconds maxAge_{120};
    bool failing_ = false;
    int fetches_ = 0;
    int jti_ = 0;
    // Last: its fetching thread uses the members above.
    AccessTokens tokens_;
};

using V = AccessTokens::Verdict;

TEST_F(KeySetRules, AnUnknownKidFetchesAtMostOncePerThirtySeconds) {
    settle();  // the fetch at start
    EXPECT_EQ(judge(token(k1_)), V::Valid);
    const int start = fetches();
    EXPECT_EQ(judge(token(k2_)), V::Invalid);  // fetched once: still unknown
    EXPECT_EQ(fetches(), start + 1);
    serve({&k1_, &k2_}, 120s);
    advance(29s);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(judge(token(k2_)), V::Invalid);
    EXPECT_EQ(fetches(), start + 1);
    advance(2s);
    EXPECT_EQ(judge(token(k2_)), V::Valid);
    EXPECT_EQ(fetches(), start + 2);
}

TEST_F(KeySetRules, AnOldKeySetServesWhileTheNextIsFetched) {
    settle();
    EXPECT_EQ(judge(token(k1_)), V::Valid);
    const int start = fetches();
    advance(119s);
    EXPECT_EQ(judge(token(k1_)), V::Valid);
    EXPECT_EQ(fetches(), start);
    advance(2s);
    // Answered at once by the old keys; the next set is fetched meanwhile.
    EXPECT_EQ(tokens_.check(token(k1_)).verdict, V::Valid);
    settle();
    EXPECT_EQ(fetches(), start + 1);
}

TEST_F(KeySetRules, FailedFetchesLeaveTheLastKeysServingForADayThenFailClosed) {
    settle();
    const std::string kept = token(k1_);
    EXPECT_EQ(judge(kept), V::Valid);
    failFetches();
    advance(2h);
    EXPECT_EQ(judge(token(k1_)), V::Valid);
    settle();
    const int failed = fetches();
    // Within 5 s of a failure nothing is fetched again.
    advance(4s);
    EXPECT_EQ(judge(token(k1_)), V::Valid);
    EXPECT_EQ(fetches(), failed);
    advance(23h);
    EXPECT_EQ(judge(token(k1_)), V::KeysUnavailable);
    // Not even a token checked before is taken any more.
    EXPECT_EQ(judge(kept), V::KeysUnavailable);
}

}  // namespace
