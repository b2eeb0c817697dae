/*
 * Runs the MCP server loop over in-memory input and checks the exact output, the closing
 * diagnostic, the returned result and the requests that reach a fake service. The fixture connects
 * a client to that service and offers one echo endpoint; serve() feeds a whole session as text.
 * The output and diagnostic writers live as long as the fixture, so a test that runs several
 * sessions must reset what it checks again. The later tests cover how the loop ends: on a failed
 * write, an overlong line or a read error.
 */
#include "mcp/stdio.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_service.h"
#include "files.h"
#include "base/io.h"
#include "os/line_reader.h"
#include "support/fakes.h"

namespace {

using mcptest::FakeService;
using mcptest::Reply;

// The full answer to a ping with id 1, newline included, since output is compared byte for byte.
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
const std::string kParseError = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})" "\n";
// Expected only when the input ends normally; sessions that end with an error must leave the
// diagnostic text empty.
const std::string kClosed = "kavrel MCP stdio closed\n";

// Records every write separately; fails the writes whose numbers are listed.
class RecordingWriter final : public platform::Writer {
public:
    // Counts the call before deciding, so numbering starts at 1 and includes failed writes. With
    // failing = {2}, the first text is kept, the second is lost with an error ending in "2", and a
    // third would be kept again.
    platform::Result<void> write(std::string_view data) override {
        ++calls;
        if (failing.contains(calls)) return platform::fail("write standard output: broken device " + std::to_string(calls));
        writes.emplace_back(data);
        return {};
    }
    std::string text() const {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }
    // Compared with calls, so assigning a fresh RecordingWriter both empties this set and restarts
    // the numbering.
    std::set<int> failing;
    std::vector<std::string> writes;
    int calls = 0;
};

class MCPServer : public ::testing::Test {
protected:
    // The client already exists at this point, but it shares svc, so routes added here still take
    // effect.
    void SetUp() override {
        svc->routes["GET /v1/catalog"] = Reply{200, R"({"endpoints":[{"path":"/api/echo","method":"POST","cost_sats":1,"description":"Echo."}]})"};
        svc->routes["POST /api/echo"] = Reply{200, R"({"ok":true})"};
    }

    platform::Result<void> serve(std::string input) {
        platform::StringReader in(std::move(input));
        return mcp::serveMCP(*api, in, out, diag);
    }

    // Members are initialised in this order, and api needs both dir and svc, so it must stay below
    // them.
    testing_support::TempDir dir;
    std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
    std::unique_ptr<client::APIClient> api = mcptest::fakeClient(mcptest::testConfig(dir.path()), svc);
    RecordingWriter out;
    platform::StringWriter diag;
};

struct SessionCase {
    std::string in, want;
};

TEST_F(MCPServer, AnswersEachLineInOrder) {
    const std::string methodNotFound =
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})" "\n";
    // An exact key beats one that differs in case, wherever it stands: "id":2 with "ID":1 gives 2.
    // Among keys of equal rank the last wins, so "Id":2 with "ID":1 gives 1. The value of jsonrpc
    // is not checked, but a number there is a parse error. The 20000 nested arrays must give a
    // parse error too, even inside the ignored member x, and not exhaust the stack.
    const SessionCase cases[] = {
        // Blank lines of every kind produce nothing.
        {"\n \t \n\r\n\r\n\v\f\n\xc2\xa0\n", ""},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", kPong},
        {"  " R"({"id":1,"method":"ping"})" " \r\n", kPong},
        {R"({"id":1,"method":"ping"})", kPong},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kPong},
        {R"({"jsonrpc":null,"id":1,"method":"ping","extra":[1]})", kPong},
        {R"({"id":1,"METHOD":"ping"})", kPong},
        {R"({"id":1,"Method":"tools/list","method":"ping"})", kPong},
        {R"({"id":1,"method":"nope","method":"ping"})", kPong},
        {R"({"id":1,"method":"ping","METHOD":"nope"})", kPong},
        {R"({"id":1,"method":null})", methodNotFound},
        {R"({"id":1})", methodNotFound},
        // Notifications and null ids get no answer.
        {R"({"method":"ping"})" "\n" R"({"id":null,"method":"ping"})" "\nnull\n", ""},
        // Faults of the line itself: one parse error each, no id.
        {"garbage\n{\n[]\n" R"([{"id":1,"method":"ping"}])" "\n", kParseError + kParseError + kParseError + kParseError},
        {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", kParseError},
        {R"({"jsonrpc":2,"id":1,"method":"ping"})", kParseError},
        {R"({"id":1,"method":5})", kParseError},
        {R"({"id":1,"method":["ping"]})", kParseError},
        {"\"ping\"\n42\ntrue\n", kParseError + kParseError + kParseError},
        {std::string(20000, '[') + std::string(20000, ']'), kParseError},
        {R"({"id":1,"method":"ping","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}", kParseError},
        // Ids come back as written: compacted, with <, > and & escaped.
        {R"({"id":"7","method":"ping"})", R"({"jsonrpc":"2.0","id":"7","result":{}})" "\n"},
        {R"({"id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"result":{}})" "\n"},
        {R"({"id":-0.5e+10,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0.5e+10,"result":{}})" "\n"},
        {R"({"id":123456789012345678901234567890,"method":"ping"})", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})" "\n"},
        {R"({"id":true,"method":"ping"})", R"({"jsonrpc":"2.0","id":true,"result":{}})" "\n"},
        {R"({"id":false,"method":"ping"})", R"({"jsonrpc":"2.0","id":false,"result":{}})" "\n"},
        {R"({"id":"","method":"ping"})", R"({"jsonrpc":"2.0","id":"","result":{}})" "\n"},
        {R"({"id": { "b" : [ 1 , 2 ], "a" : null } ,"method":"ping"})", R"({"jsonrpc":"2.0","id":{"b":[1,2],"a":null},"result":{}})" "\n"},
        {R"({"id":[],"method":"ping"})", R"({"jsonrpc":"2.0","id":[],"result":{}})" "\n"},
        {R"({"id":"a<b>&\u2028\"\u00e9é","method":"ping"})",
         R"({"jsonrpc":"2.0","id":"a\u003cb\u003e\u0026\u2028\"\u00e9é","result":{}})" "\n"},
        {"{\"id\":\"a\xe2\x80\xa8z\",\"method\":\"ping\"}", R"({"jsonrpc":"2.0","id":"a\u2028z","result":{}})" "\n"},
        {R"({"id":2,"ID":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"},
        {R"({"Id":2,"ID":1,"method":"ping"})", kPong},
    };
    for (const auto& c : cases) {
        // Cut to 200 bytes because the nested cases are over 40000 bytes long.
        SCOPED_TRACE(c.in.substr(0, 200));
        out = RecordingWriter{};
        diag.text.clear();
        auto r = serve(c.in);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(out.text(), c.want);
        EXPECT_EQ(diag.text, kClosed);
        // The first newline must be the last byte, so an answer is neither split over writes nor
        // joined with another.
        for (const auto& w : out.writes) EXPECT_EQ(w.find('\n'), w.size() - 1) << "one line per write: " << w;
    }
    // Pings, unknown methods and faulty lines are answered without contacting the service, not
    // even for the catalogue.
    EXPECT_TRUE(svc->requests.empty());
}

// The call has no id, so its result is not written, yet the POST must still happen. The catalogue
// is fetched first, to find the endpoint behind the tool name.
TEST_F(MCPServer, NotificationsStillRunTheirTools) {
    ASSERT_TRUE(serve(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"kavrel_echo","arguments":{}}})" "\n"
                      R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"));
    EXPECT_EQ(out.text(), kPong);
    EXPECT_EQ(svc->seen(), (std::vector<std::string>{"GET /v1/catalog", "POST /api/echo"}));
}

TEST_F(MCPServer, FirstWriteFailureSticks) {
    // A lost parse-error answer does not stop the server...
    out.failing = {1};
    // Write 1 is the parse error for the junk line. The ping has no id and writes nothing, so the
    // failure never comes up again and the session ends normally.
    auto r = serve("junk\n" R"({"method":"ping"})" "\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(diag.text, kClosed);

    // ...but the channel stays failed, so the next response ends the loop with
    // the first error, although the device would take it now.
    out = RecordingWriter{};
    out.failing = {1};
    diag.text.clear();
    r = serve("junk\njunk\n" R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})" "\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write standard output: broken device 1");
    // One call shows that neither the second parse error nor the ping's answer was tried on the
    // device after the first failure.
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(diag.text, "");

    // A failed response ends the loop at once; later lines are not run.
    out = RecordingWriter{};
    out.failing = {2};
    r = serve(R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})" "\n"
              R"({"id":3,"method":"tools/call","params":{"name":"kavrel_echo"}})" "\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write standard output: broken device 2");
    EXPECT_EQ(out.text(), kPong);
    // The third line is a tool call, so an empty request list proves it was not run.
    EXPECT_TRUE(svc->requests.empty());
}

TEST_F(MCPServer, LineOverTheLimitEndsTheServer) {
    const size_t max = platform::LineReader::kDefaultMaxBytes;
    // The longest line that fits: padded with white space around a request.
    std::string fits = R"({"id":1,"method":"ping"})";
    // The limit counts the newline: the line is padded to max - 1 bytes, and the "\n" brings it to
    // exactly max.
    fits += std::string(max - 1 - fits.size(), ' ');
    ASSERT_TRUE(serve(fits + "\n"));
    EXPECT_EQ(out.text(), kPong);

    out = RecordingWriter{};
    diag.text.clear();
    // One more space makes the middle line max + 1 bytes. The request before it is answered, and
    // the one after it is never reached.
    auto r = serve(R"({"id":1,"method":"ping"})" "\n" + fits + " \n" R"({"id":2,"method":"ping"})" "\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find<platform::LineTooLong>(), nullptr);
    EXPECT_EQ(out.text(), kPong);
    EXPECT_EQ(diag.text, "");
}

TEST_F(MCPServer, ReadErrorEndsTheServer) {
    // Delivers one complete line, then fails on the next read. The buffer must hold at least 25
    // bytes, as the line is not continued in a later call.
    class FailingReader final : public platform::Reader {
    public:
        platform::Result<size_t> read(char* buf, size_t n) override {
            if (sent) return platform::fail("read standard input: input/output error");
            sent = true;
            std::string_view line = "{\"id\":1,\"method\":\"ping\"}\n";
            size_t k = std::min(n, line.size());
            std::copy_n(line.data(), k, buf);
            return k;
        }
        bool sent = false;
    } in;
    // Calls serveMCP directly because serve() builds its own string reader.
    auto r = mcp::serveMCP(*api, in, out, diag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read standard input: input/output error");
    // The line that arrived before the error is still answered.
    EXPECT_EQ(out.text(), kPong);
    EXPECT_EQ(diag.text, "");
}

}  // namespace
