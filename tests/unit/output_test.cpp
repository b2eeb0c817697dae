/*
 * Checks how response bodies and JSON values are printed to a writer. A body that is valid JSON is
 * re-indented on request with its tokens left as spelled, any other body is printed as trimmed
 * text, and both end in one newline. An in-memory writer collects the text or fails on demand,
 * while a recording writer shows where the output is cut into pieces and that printing stops at
 * the first failed write.
 */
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
    // Set after "b" but printed before it. The value 1e21 comes out in exponent form, as 1e+21.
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

// Records each write; fails the one numbered failAt (from 1), if any.
struct PieceWriter : platform::Writer {
    platform::Result<void> write(std::string_view data) override {
        pieces.emplace_back(data);
        // The piece is stored before this check, so a failed write is counted too; with failAt at
        // 0 no write fails, as the count is at least 1 here.
        if (static_cast<int>(pieces.size()) == failAt) return platform::fail("write: broken pipe");
        return {};
    }
    std::vector<std::string> pieces;
    int failAt = 0;
};

TEST(WriteBody, PrettyFormIsWrittenInPiecesAsItIsProduced) {
    // 3,000 nested arrays re-indent to about 9 MB: several pieces, one text.
    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    PieceWriter out;
    ASSERT_TRUE(writeBody(out, deep, true).has_value());
    EXPECT_GT(out.pieces.size(), 4u);
    std::string all;
    for (const auto& p : out.pieces) {
        // The one byte over the chunk size leaves room for the final newline, which is not part of
        // the re-indented text.
        EXPECT_LE(p.size(), json::kReindentChunkBytes + 1);
        all += p;
    }
    EXPECT_EQ(all, *json::reindent(deep) + "\n");

    // A failed write ends the printing with that error.
    PieceWriter failing;
    failing.failAt = 2;
    auto r = writeBody(failing, deep, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "write: broken pipe");
    // The first piece and the refused second one; a third would mean that printing went on after
    // the error.
    EXPECT_EQ(failing.pieces.size(), 2u);

    // Too deep to be JSON: printed as it is, in one write, nothing before it.
    const std::string tooDeep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
    PieceWriter raw;
    ASSERT_TRUE(writeBody(raw, " " + tooDeep + " ", true).has_value());
    ASSERT_EQ(raw.pieces.size(), 1u);
    EXPECT_EQ(raw.pieces[0], tooDeep + "\n");
}
