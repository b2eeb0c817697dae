#include "mcp/request_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>


namespace {

using namespace std::chrono_literals;
using mcp::ApprovalClaim;

const std::string kKey(32, 'k');
const auto kAsked = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

ApprovalClaim claim() { return ApprovalClaim{"kavrel_sum", mcp::argumentsDigest(std::nullopt), 2, "agent"}; }

TEST(RequestState, HoldsOnlyForItsCallUntilItExpires) {
    auto state = mcp::mintRequestState(kKey, claim(), kAsked + 30s);
    ASSERT_TRUE(state.has_value());
    struct Case {
        std::string name;
        ApprovalClaim claim;
        std::chrono::system_clock::time_point now;
        std::string key;
        std::string want;  // empty: holds
    };
    auto with = [](auto change) {
        ApprovalClaim c = claim();
        change(c);
        return c;
    };
    const Case cases[] = {
        {"the same call before the expiry", claim(), kAsked + 29s, kKey, ""},
        {"at the expiry", claim(), kAsked + 30s, kKey, "the approval state has expired"},
        {"another tool", with([](ApprovalClaim& c) { c.tool = "kavrel_echo"; }), kAsked, kKey,
         "the approval state was made for another call"},
        {"other arguments", with([](ApprovalClaim& c) { c.argumentsDigest = mcp::argumentsDigest(json::Object{}); }),
         kAsked, kKey, "the approval state was made for another call"},
        {"another price", with([](ApprovalClaim& c) { c.priceSats = 3; }), kAsked, kKey,
         "the approval state was made for another price"},
        {"another client", with([](ApprovalClaim& c) { c.client = ""; }), kAsked, kKey,
         "the approval state was made for another client"},
        {"another key", claim(), kAsked, std::string(32, 'x'), "the approval state is not genuine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = mcp::checkRequestState(c.key, *state, c.claim, c.now);
        if (c.want.empty()) EXPECT_TRUE(got.has_value()) << got.error().message();
        else EXPECT_EQ(got.error().message(), c.want);
    }
    for (std::string bad : {std::string(), std::string("."), state->substr(0, state->size() - 2), *state + "00",
                            "7b7d." + state->substr(state->find('.') + 1)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(mcp::checkRequestState(kKey, bad, claim(), kAsked).error().message(),
                  "the approval state is not genuine");
    }
}

}  // namespace
