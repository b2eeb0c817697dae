/*
 * Checks how LineReader turns a byte stream into lines through a buffer that grows up to a fixed
 * limit. ChunkReader feeds it pieces of a chosen size and counts reads and bytes handed out, so
 * the tests can see how far it reads ahead as well as what it returns. An error or an over-long
 * line ends the input for good.
 */
#include "os/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "support/fakes.h"

namespace {

using platform::LineReader;
using platform::LineTooLong;

// Hands out its data in chunks of at most `chunk` bytes, then fails or ends.
class ChunkReader final : public platform::Reader {
public:
    ChunkReader(std::string data, size_t chunk, bool failAtEnd = false)
        : data_(std::move(data)), chunk_(chunk), failAtEnd_(failAtEnd) {}

    platform::Result<size_t> read(char* buf, size_t n) override {
        ++reads;
        // Fails only once all data is out, so data and error never share a call; without the flag,
        // the 0 returned at that point means end of input.
        if (pos_ == data_.size() && failAtEnd_) return platform::fail("read standard input: I/O error");
        size_t take = std::min({n, chunk_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, take);
        pos_ += take;
        return take;
    }
    size_t consumed() const { return pos_; }
    int reads = 0;

private:
    std::string data_;
    size_t chunk_;
    bool failAtEnd_;
    size_t pos_ = 0;
};

// Reads every line; the error text, when one ends the input, is the last entry
// prefixed by "ERR ".
std::vector<std::string> readAllLines(LineReader& r) {
    std::vector<std::string> out;
    for (;;) {
        auto line = r.next();
        // The outer result carries a failure, the inner optional is empty at end of input; an
        // empty line is still a line.
        if (!line) {
            out.push_back("ERR " + line.error().message());
            return out;
        }
        if (!*line) return out;
        out.emplace_back(**line);
    }
}

struct SplitCase {
    std::string in;
    std::vector<std::string> want;
};

TEST(LineReader, SplitsAtLineFeedsDroppingOneCarriageReturn) {
    const SplitCase cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb\n", {"a\rb"}},
        {"last", {"last"}},
        {"x\n\r", {"x", "\r"}},
        {"\r\n", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::quote(c.in));
        // Chunks of 1 put a carriage return and its line feed in different reads, while 1024
        // offers the input at once. The first buffer size of 2 also forces growth.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{1024}}) {
            ChunkReader in(c.in, chunk);
            LineReader r(in, 2, 64);
            EXPECT_EQ(readAllLines(r), c.want) << "chunk " << chunk;
        }
    }
}

TEST(LineReader, LineWithItsFeedMustFitTheLargestBuffer) {
    const size_t max = 16;
    struct LimitCase {
        std::string in;
        std::vector<std::string> want;
    };
    // With a limit of 16, 15 bytes and the feed just fit, and so do 14 bytes with CR and LF. 16
    // bytes fail even without a feed behind them; the message gives 16 - 1 = 15.
    const std::string fits(max - 1, 'x');
    const std::string tooLong(max, 'x');
    const std::string tooLongError = "ERR input line longer than 15 bytes";
    const LimitCase cases[] = {
        {fits + "\nok\n", {fits, "ok"}},
        {fits, {fits}},
        {std::string(max - 2, 'x') + "\r\n", {std::string(max - 2, 'x')}},
        {tooLong + "\nnever\n", {tooLongError}},
        {tooLong, {tooLongError}},
        {"short\n" + tooLong + "\n", {"short", tooLongError}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        ChunkReader in(c.in, 5);
        LineReader r(in, 4, max);
        EXPECT_EQ(readAllLines(r), c.want);
    }
}

TEST(LineReader, TooLongStopsReadingAndStaysFailed) {
    ChunkReader in(std::string(40, 'x') + "\nafter\n", 8);
    LineReader r(in, 4, 16);
    auto first = r.next();
    ASSERT_FALSE(first);
    const LineTooLong* tl = first.error().find<LineTooLong>();
    ASSERT_NE(tl, nullptr);
    EXPECT_EQ(tl->maxBytes, 16u);
    // 16 bytes fill the largest buffer with no feed among them, so reading stops there, and the
    // second call repeats the error without touching the input.
    EXPECT_EQ(in.consumed(), 16u);
    auto again = r.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first.error().message());
    EXPECT_EQ(in.consumed(), 16u);
}

TEST(LineReader, GrowsOnlyForLongLines) {
    std::string in = "a\n" + std::string(100, 'b') + "\nc\n";
    ChunkReader src(in, 1000);
    LineReader r(src, 8, 1024);
    EXPECT_EQ(readAllLines(r), (std::vector<std::string>{"a", std::string(100, 'b'), "c"}));
    // 100 bytes and the feed need 101, so the buffer doubles 8, 16, 32, 64, 128 and stops at the
    // first size that fits.
    EXPECT_EQ(r.capacity(), 128u);

    ChunkReader shortLines("a\nbb\nccc\n", 1);
    LineReader small(shortLines, 8, 1024);
    readAllLines(small);
    // The input is 9 bytes in all, one more than the buffer, so room freed by earlier lines must
    // be reused instead of growing.
    EXPECT_EQ(small.capacity(), 8u);
}

TEST(LineReader, ReturnsBufferedLinesBeforeReadingAgain) {
    // The error waiting behind the data must not hide lines already read: a
    // server answers each request before it asks for more input.
    ChunkReader in("one\ntwo\n", 1024, /*failAtEnd=*/true);
    LineReader r(in, 64, 1024);
    EXPECT_EQ(**r.next(), "one");
    EXPECT_EQ(**r.next(), "two");
    // One read brought both lines; asking again before handing out "two" would have met the error.
    EXPECT_EQ(in.reads, 1);
    auto err = r.next();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "read standard input: I/O error");
    EXPECT_FALSE(r.next());
}

TEST(LineReader, DefaultLimitIsSixteenMebibytes) {
    const size_t max = LineReader::kDefaultMaxBytes;
    ASSERT_EQ(max, size_t{16} << 20);
    ASSERT_EQ(LineReader::kDefaultInitialBytes, size_t{64} << 10);
    {
        // 16777215 bytes plus the feed fill the 16777216-byte limit exactly, and the following
        // line is still reached.
        platform::StringReader in(std::string(max - 1, 'x') + "\nnext\n");
        LineReader r(in);
        auto line = r.next();
        ASSERT_TRUE(line && *line);
        EXPECT_EQ((*line)->size(), max - 1);
        EXPECT_EQ(**r.next(), "next");
    }
    {
        platform::StringReader in(std::string(max, 'x') + "\n");
        LineReader r(in);
        auto line = r.next();
        ASSERT_FALSE(line);
        EXPECT_NE(line.error().find<LineTooLong>(), nullptr);
        EXPECT_EQ(line.error().message(), "input line longer than 16777215 bytes");
    }
}

}  // namespace
