// Pretty-printing deeply nested response bodies through the real program: the
// output is exactly the re-indented body (or the body as it is when it cannot
// be printed pretty), and the program's peak resident size, as the operating
// system reports it for the child, stays small however large the output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "sandbox.h"
#include "support.h"

using testing_support::Sandbox;
using testing_support::TempDir;

namespace {

// What a byte stream came to: its size, an FNV-1a hash and its first bytes.
struct Digest {
    uint64_t size = 0;
    uint64_t hash = 0xcbf29ce484222325ULL;
    std::string head;

    void add(std::string_view piece) {
        size += piece.size();
        if (head.size() < 64) head.append(piece.substr(0, 64 - head.size()));
        for (unsigned char c : piece) hash = (hash ^ c) * 0x100000001b3ULL;
    }
    bool operator==(const Digest&) const = default;
};

struct ChildRun {
    int status = -1;
    Digest out;
    std::string err;
    long peakKiB = -1;  // the child's maximum resident set size
};

// Runs build/kavrel with `args` and exactly `env`, reading its standard output
// as it comes (it may run to hundreds of megabytes) into a digest.
ChildRun runDigesting(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    ChildRun run;
    std::vector<std::string> argv{KAVREL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::Child child({.argv = argv,
                                  .env = env,
                                  .in = testing_support::Stream::Null,
                                  .outSink = [&run](std::string_view piece) { run.out.add(piece); },
                                  .timeout = std::chrono::minutes(5)});
    if (!child.started()) {
        run.err = child.error();
        return run;
    }
    run.status = child.wait();
    run.err = child.err();
    run.peakKiB = child.peakResidentKiB();
    return run;
}

// The program, the body and the pieces in flight; building the whole output
// first took hundreds of MiB for these bodies. AddressSanitizer's shadow memory
// and quarantine add tens of MiB of their own, still far below the 200 MB a
// program holding the whole output would need.
#if KAVREL_SANITIZED
constexpr long kPeakLimitKiB = 128 * 1024;
#else
constexpr long kPeakLimitKiB = 32 * 1024;
#endif

TEST(PrettyPrint, DeepBodiesStreamWithinBoundedMemory) {
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    TempDir home;
    sandbox.seedSession("tok", 1);
    const std::map<std::string, std::string> env = {
        {"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"KAVREL_BASE_URL", sandbox.url()}, {"KAVREL_TOKEN", "tok"}};

    struct BodyCase {
        std::string name;
        std::string body;
        bool pretty;  // printed re-indented, else as it is
    };
    // 10,000 nested arrays (the reader's depth limit): 20 KB that re-indents to
    // about 200 MB. 100,000 nested objects: 600 KB that is too deep to be JSON
    // here, so it is printed as it is.
    std::string tooDeep;
    for (int i = 0; i < 100000; ++i) tooDeep += "{\"a\":";
    tooDeep += "1" + std::string(100000, '}');
    const BodyCase cases[] = {
        {"deepest arrays", std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'), true},
        {"too deep objects", tooDeep, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Digest want;
        if (c.pretty) {
            auto r = json::reindentTo(c.body, "\n", [&want](std::string_view piece) -> json::Result<void> {
                want.add(piece);
                return {};
            });
            ASSERT_TRUE(r.has_value());
            EXPECT_GT(want.size, 150u << 20);
        } else {
            want.add(c.body);
            want.add("\n");
        }
        sandbox.route({{"method", "GET"}, {"path", "/v1/balance"}, {"body", c.body}, {"times", 1}});
        const ChildRun r = runDigesting({"balance"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size, want.size);
        EXPECT_EQ(r.out.head, want.head);
        EXPECT_TRUE(r.out == want);
        EXPECT_GT(r.peakKiB, 0);
        EXPECT_LT(r.peakKiB, kPeakLimitKiB) << "peak resident size " << r.peakKiB << " KiB";
        std::printf("%s: %zu bytes in, %llu bytes out, peak resident size %ld KiB\n", c.name.c_str(),
                    c.body.size(), static_cast<unsigned long long>(r.out.size), r.peakKiB);
    }
}

}  // namespace
