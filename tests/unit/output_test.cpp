#include "cli/output.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

using cli::writeBody;
using cli::writeJSON;

struct BodyCase {
    std::string_view body;
    bool pretty;
    std::string_view want;
};

TEST(WriteBody, ReindentsValidJSONWithoutReencoding) {
    const BodyCase cases[] = {
        {"[1,[],{}]", true, "[\n  1,\n  [],\n  {}\n]\n"},
        {R"({"b":1,"a":"\u00e9<&>","n":1.50})", true,
         "{\n  \"b\": 1,\n  \"a\": \"\\u00e9<&>\",\n  \"n\": 1.50\n}\n"},
        {"  a word \n", true, "a word\n"},
        {"", true, "\n"},
        {" {\"a\": [1, 2]} \n", false, "{\"a\": [1, 2]}\n"},
        {"{\"a\":1} x", true, "{\"a\":1} x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform::StringWriter out;
        ASSERT_TRUE(writeBody(out, c.body, c.pretty).has_value());
        EXPECT_EQ(out.text, c.want);
    }
}

TEST(WriteJSON, SortsMapKeysAndLeavesHTMLCharacters) {
    json::Object o;
    o.set("b", json::Value("<&>"));
    o.set("a", json::Value(json::Array{json::Value(1.5), json::Value(1e21)}));
    platform::StringWriter out;
    ASSERT_TRUE(writeJSON(out, json::Value(std::move(o))).has_value());
    EXPECT_EQ(out.text, "{\n  \"a\": [\n    1.5,\n    1e+21\n  ],\n  \"b\": \"<&>\"\n}\n");
}

TEST(WriteJSON, ReportsWriteFailure) {
    platform::StringWriter out;
    out.failing = true;
    EXPECT_FALSE(writeJSON(out, json::Value(1)).has_value());
    EXPECT_FALSE(writeBody(out, "{}", true).has_value());
}
