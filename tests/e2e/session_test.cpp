// `kavrel session create` against kavrel-sandbox: the amount on the wire, what a
// service answer must hold, where the token ends up and where it never appears.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "support.h"

using testing_support::exists;
using testing_support::fileMode;
using testing_support::readFileText;
using testing_support::recordedHeader;
using testing_support::runKavrel;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::writeFileText;
using testing_support::listDir;

namespace {

using Env = std::map<std::string, std::string>;

// Goes to stderr after a successful store, while the JSON record goes to stdout, so the output can
// be read by a program without this line.
const std::string kSavedNotice = "Bearer token saved with mode 0600; it was not printed.\n";
const std::string kUsageError = "kavrel: usage: kavrel session create [--amount 500] [--show-token]\n";
// Expected when the answer is a JSON object, or plain null, without a non-blank string under
// "token". Answers that are no object at all get a different error.
const std::string kNoToken = "kavrel: session response did not contain a token\n";

// Caps the size of files that programs started meanwhile may write, as a full
// disk would; the write then fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // Resource limits and ignored signals are both inherited across fork and exec, which is how
    // they reach the program under test. Only the soft limit is lowered, since an unprivileged
    // process could not raise the hard one again. This process is bound by the limit too, so keep
    // the object's scope as small as possible.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    // A copy would restore the saved limit and handler a second time, possibly while another
    // instance is still meant to be in force.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
};

// Each test has its own home directory and sandbox, so a purchase made in one cannot show up in
// another. The tests run the program, then compare three places: its output, the sandbox's
// requests and sessions, and the files under the token directory.
class Session : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sandbox.ok()); }

    Env env() const {
        return {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"KAVREL_BASE_URL", sandbox.url()}};
    }
    std::string tokenDir() const { return home.path() + "/.config/kavrel"; }
    std::string tokenFile() const { return tokenDir() + "/token"; }
    // The modes are those that the program demands, 0700 and 0600, so a later failure comes from
    // what the test itself changes. The content "old\n" is the marker that shows whether the file
    // was overwritten.
    void writeOldToken() {
        std::filesystem::create_directories(tokenDir());
        chmod(tokenDir().c_str(), 0700);
        writeFileText(tokenFile(), "old\n", 0600);
    }
    // The tokens the sandbox has handed out.
    std::vector<std::string> issuedTokens() {
        std::vector<std::string> tokens;
        const nlohmann::json sessions = sandbox.sessions();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) tokens.push_back(it.key());
        return tokens;
    }
    // Without a session in the sandbox the loop checks nothing, so this is meaningful only after a
    // purchase went through.
    void expectTokenNotShown(const RunResult& r) {
        for (const std::string& token : issuedTokens()) {
            EXPECT_EQ(r.out.find(token), std::string::npos) << "token on stdout";
            EXPECT_EQ(r.err.find(token), std::string::npos) << "token on stderr";
        }
    }

    TempDir home;
    Sandbox sandbox;
};

TEST_F(Session, CreateStoresTokenPrivatelyAndPrintsTheRest) {
    // This session would be the one affected if the token from the environment were sent. Its
    // balance is checked again below and must still be 1000.
    sandbox.seedSession("existing", 1000);
    Env e = env();
    e["KAVREL_TOKEN"] = "existing";  // never sent: buying a session is public
    auto r = runKavrel({"session", "create"}, e);
    ASSERT_EQ(r.status, 0) << r.err;
    // The members come out in alphabetical order. The token itself is taken out, and token_file
    // and token_saved are added in its place.
    EXPECT_EQ(r.out,
              "{\n"
              "  \"amount_sats\": 500,\n"
              "  \"balance_sats\": 500,\n"
              "  \"token_file\": \"" + tokenFile() + "\",\n"
              "  \"token_saved\": true\n"
              "}\n");
    EXPECT_EQ(r.err, kSavedNotice);

    auto reqs = sandbox.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["target"], "/v1/sessions");
    EXPECT_EQ(reqs[0]["body"], "{\"amount_sats\":500}");
    EXPECT_EQ(recordedHeader(reqs[0], "content-type"), "application/json");
    EXPECT_EQ(recordedHeader(reqs[0], "accept"), "application/json");
    EXPECT_EQ(recordedHeader(reqs[0], "user-agent"), "kavrel-client/0.1.0");
    EXPECT_EQ(recordedHeader(reqs[0], "authorization"), std::nullopt);

    auto sessions = sandbox.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions["existing"], 1000);
    // Two sessions exist, the seeded one and the new one, so the key that is not "existing" is the
    // token just issued. The file must hold exactly that and a newline.
    std::string token;
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it.key() != "existing") token = it.key();
    EXPECT_EQ(readFileText(tokenFile()), token + "\n");
    EXPECT_EQ(fileMode(tokenFile()), 0600);
    EXPECT_EQ(fileMode(tokenDir()), 0700);
    EXPECT_EQ(fileMode(home.path() + "/.config"), 0700);
    EXPECT_EQ(listDir(tokenDir()), std::set<std::string>{"token"});
    expectTokenNotShown(r);

    // The stored token is the one the next command sends.
    e.erase("KAVREL_TOKEN");
    // With the variable removed, the file is the only source left. A balance of 500 and not 1000
    // proves that the new session's token was sent.
    auto balance = runKavrel({"balance"}, e);
    EXPECT_EQ(balance.out, "{\n  \"balance_sats\": 500\n}\n");
}

TEST_F(Session, StoringReplacesTheOldTokenUnderAConfiguredPath) {
    const std::string file = home.path() + "/a/b/c/token";
    Env e = env();
    // The spaces around the path are trimmed; the output below must show it without them.
    e["KAVREL_TOKEN_FILE"] = " " + file + " ";
    // The first round has to create the directories a, b and c, and the second has to replace a
    // file that already exists.
    for (int round = 0; round < 2; ++round) {
        auto r = runKavrel({"session", "create", "--amount", "3"}, e);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"token_file\": \"" + file + "\""), std::string::npos) << r.out;
    }
    auto tokens = issuedTokens();
    ASSERT_EQ(tokens.size(), 2u);
    std::string stored = readFileText(file);
    // The keys of the sessions object do not tell which token was issued last, so either one is
    // accepted here. What is ruled out is a mixture or a remainder of both.
    EXPECT_TRUE(stored == tokens[0] + "\n" || stored == tokens[1] + "\n") << stored;
    EXPECT_EQ(fileMode(file), 0600);
    for (const char* dir : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(fileMode(home.path() + dir), 0700) << dir;
    EXPECT_EQ(listDir(home.path() + "/a/b/c"), std::set<std::string>{"token"});
}

TEST_F(Session, AmountLiterals) {
    struct Case {
        std::vector<std::string> args;
        int64_t amount;
    };
    // A prefix sets the base: 010 is octal and gives 8, 0o17 gives 15, 0B101 gives 5. An
    // underscore may stand between digits or right after a prefix. Flags end at the first plain
    // word, so "extra" leaves the default of 500, and "--" hides the 20 behind it. If the flag is
    // repeated, the last value counts.
    const Case cases[] = {
        {{"--amount", "0x10"}, 16},
        {{"--amount=0X1f"}, 31},
        {{"-amount", "010"}, 8},
        {{"-amount=0o17"}, 15},
        {{"--amount", "0B101"}, 5},
        {{"--amount", "1_000"}, 1000},
        {{"--amount", "0x_10"}, 16},
        {{"--amount", "+7"}, 7},
        {{"--amount", "1125899906842624"}, 1125899906842624},
        {{"extra", "--amount", "10"}, 500},
        {{"--amount", "4", "--", "--amount", "20"}, 4},
        {{"--amount", "9", "--amount", "6"}, 6},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"session", "create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        // Empties the request log, so that the single request checked below belongs to this case.
        sandbox.reset();
        auto r = runKavrel(args, env());
        ASSERT_EQ(r.status, 0) << r.err;
        auto reqs = sandbox.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["body"], "{\"amount_sats\":" + std::to_string(c.amount) + "}");
        EXPECT_EQ(r.out.rfind("{\n  \"amount_sats\": " + std::to_string(c.amount) + ",\n", 0), 0u) << r.out;
    }
}

TEST_F(Session, RefusedArgumentsSendNothing) {
    const std::string notPositive = "kavrel: --amount must be positive\n";
    // Parsing comes before the check for a positive value. -9223372036854775808 is the smallest
    // 64-bit integer and parses, so it is reported as not positive; -0x8000000000000001 is one
    // below it and out of range. The word "create" must come directly after "session" and in lower
    // case. Messages name a flag with one dash, however it was typed.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"session"}, kUsageError},
        {{"session", "Create"}, kUsageError},
        {{"session", "--amount", "5", "create"}, kUsageError},
        {{"session", "create", "--amount", "0"}, notPositive},
        {{"session", "create", "--amount", "-5"}, notPositive},
        {{"session", "create", "--amount=-0x10"}, notPositive},
        {{"session", "create", "--amount", "0b0"}, notPositive},
        {{"session", "create", "--amount", "-9223372036854775808"}, notPositive},
        {{"session", "create", "--amount", "abc"},
         "kavrel: invalid value \"abc\" for flag -amount: parse error\n"},
        {{"session", "create", "--amount", "1__0"},
         "kavrel: invalid value \"1__0\" for flag -amount: parse error\n"},
        {{"session", "create", "--amount", "_1"}, "kavrel: invalid value \"_1\" for flag -amount: parse error\n"},
        {{"session", "create", "--amount", "1.5"}, "kavrel: invalid value \"1.5\" for flag -amount: parse error\n"},
        {{"session", "create", "--amount", "0x"}, "kavrel: invalid value \"0x\" for flag -amount: parse error\n"},
        {{"session", "create", "--amount", "9223372036854775808"},
         "kavrel: invalid value \"9223372036854775808\" for flag -amount: value out of range\n"},
        {{"session", "create", "--amount=-0x8000000000000001"},
         "kavrel: invalid value \"-0x8000000000000001\" for flag -amount: value out of range\n"},
        {{"session", "create", "--amount"}, "kavrel: flag needs an argument: -amount\n"},
        {{"session", "create", "--token", "x"}, "kavrel: flag provided but not defined: -token\n"},
        {{"session", "create", "--show-token=maybe"},
         "kavrel: invalid boolean value \"maybe\" for -show-token: parse error\n"},
        {{"session", "create", "---amount=1"}, "kavrel: bad flag syntax: ---amount=1\n"},
        {{"session", "create", "-h"}, "kavrel: flag: help requested\n"},
        {{"session", "create", "--help"}, "kavrel: flag: help requested\n"},
    };
    for (const auto& [args, want] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = runKavrel(args, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want);
    }
    // The log is not reset between the cases, so one check after the loop covers all of them.
    EXPECT_EQ(sandbox.requests().size(), 0u);
    EXPECT_FALSE(exists(home.path() + "/.config"));
}

TEST_F(Session, ResponsesWithoutUsableTokenStoreAndPrintNothing) {
    struct Case {
        int status;
        std::string body;
        std::string want;  // the error line, or its beginning when it ends in ": "
    };
    const std::string notJSON = "kavrel: session response was not JSON: ";
    // Valid JSON is not enough: arrays, strings and numbers are reported as not JSON, since an
    // object is required, while null counts as an object without members. The name must be exactly
    // "token", so "Token" is not accepted, and a string of white space counts as empty.
    const Case cases[] = {
        {200, "token=abc", notJSON},
        {200, "", notJSON},
        {200, R"(["token","abc"])", notJSON},
        {200, R"("abc")", notJSON},
        {200, "42", notJSON},
        {200, R"({"token":"abc"} {})", notJSON},
        {200, R"({"token":"abc")", notJSON},
        {200, "null", kNoToken},
        {200, "{}", kNoToken},
        {200, R"({"balance_sats":5})", kNoToken},
        {200, R"({"token":42})", kNoToken},
        {200, R"({"token":""})", kNoToken},
        {200, R"({"token":null})", kNoToken},
        {200, R"({"token":true})", kNoToken},
        {200, R"({"token":["abc"]})", kNoToken},
        {200, R"({"token":{"value":"abc"}})", kNoToken},
        {200, R"({"token":" \n\t "})", kNoToken},
        {200, R"({"Token":"abc"})", kNoToken},
        {402, R"({"error":"payment required","token":"abc"})",
         "kavrel: Kavrel returned HTTP 402: {\"error\":\"payment required\",\"token\":\"abc\"}\n"},
    };
    // A token stored earlier makes an unwanted write visible: after each run the file must still
    // read "old\n", with nothing beside it.
    writeOldToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        for (bool show : {false, true}) {
            SCOPED_TRACE(show ? "--show-token" : "stored");
            sandbox.route({{"path", "/v1/sessions"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
            std::vector<std::string> args = {"session", "create"};
            if (show) args.push_back("--show-token");
            auto r = runKavrel(args, env());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // An expected text ending in ": " is only the beginning of the line, because the
            // decoder's reason follows. All others are compared in full.
            if (c.want.ends_with(": ")) {
                EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << r.err;
                EXPECT_GT(r.err.size(), c.want.size() + 1) << "the decoder's reason is missing";
                EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            } else {
                EXPECT_EQ(r.err, c.want);
            }
            EXPECT_EQ(readFileText(tokenFile()), "old\n");
            EXPECT_EQ(listDir(tokenDir()), std::set<std::string>{"token"});
        }
    }
}

TEST_F(Session, ShowTokenPrintsItAndLeavesTheFileAlone) {
    writeOldToken();
    chmod(tokenDir().c_str(), 0755);  // unusable for storing, irrelevant when nothing is stored
    auto r = runKavrel({"session", "create", "--amount", "7", "--show-token"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    auto tokens = issuedTokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(r.out,
              "{\n"
              "  \"amount_sats\": 7,\n"
              "  \"balance_sats\": 7,\n"
              "  \"token\": \"" + tokens[0] + "\"\n"
              "}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFileText(tokenFile()), "old\n");
    EXPECT_EQ(fileMode(tokenDir()), 0755);
    EXPECT_EQ(listDir(tokenDir()), std::set<std::string>{"token"});

    // The next run stores its token, which requires 0700, so the mode is put back first. Giving
    // =false must then behave as if the flag were absent.
    chmod(tokenDir().c_str(), 0700);
    r = runKavrel({"session", "create", "--show-token=false"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kSavedNotice);
    EXPECT_NE(readFileText(tokenFile()), "old\n");
    expectTokenNotShown(r);
}

TEST_F(Session, ResponseMembersPassThroughSorted) {
    // The service's own token_saved, "no", must give way to the program's true. "Token" is an
    // ordinary member and is passed on, placed before "a" because upper-case letters sort first by
    // byte value. Objects inside are sorted as well, while the array keeps its order. The number
    // 1e21 is printed as 1e+21, so values are decoded and written anew here.
    sandbox.route({{"path", "/v1/sessions"},
                   {"body", "{\"token\":\"  padded-tok \\n\",\"z\":null,\"token_saved\":\"no\","
                            "\"a\":{\"y\":1,\"x\":[true,0.25,\"<&>\"]},\"Token\":\"other\",\"n\":1e21}"}});
    auto r = runKavrel({"session", "create"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n"
              "  \"Token\": \"other\",\n"
              "  \"a\": {\n"
              "    \"x\": [\n"
              "      true,\n"
              "      0.25,\n"
              "      \"<&>\"\n"
              "    ],\n"
              "    \"y\": 1\n"
              "  },\n"
              "  \"n\": 1e+21,\n"
              "  \"token_file\": \"" + tokenFile() + "\",\n"
              "  \"token_saved\": true,\n"
              "  \"z\": null\n"
              "}\n");
    EXPECT_EQ(readFileText(tokenFile()), "padded-tok\n");
    EXPECT_EQ(r.out.find("padded-tok"), std::string::npos);
}

// The directory is checked before the request because a session costs its amount as soon as the
// service grants it; a token that could not be stored afterwards would be paid for and lost.
TEST_F(Session, UnusableTokenDirectoryStopsBeforeBuying) {
    struct Case {
        std::string name;
        std::function<std::string(const std::string& home)> prepare;  // gives the token file path
        std::string want;  // the whole error line, or empty: any error naming the directory
    };
    const Case cases[] = {
        {"group may enter",
         [](const std::string& h) {
             mkdir((h + "/tok").c_str(), 0750);
             // mkdir applies the umask, so chmod sets the bits again. With umask 077 the directory
             // would otherwise end up as 0700, which is acceptable, and the case would test
             // nothing.
             chmod((h + "/tok").c_str(), 0750);
             return h + "/tok/token";
         },
         "state directory {home}/tok is too permissive; require mode 0700"},
        {"others may enter",
         [](const std::string& h) {
             mkdir((h + "/tok").c_str(), 0701);
             chmod((h + "/tok").c_str(), 0701);
             return h + "/tok/token";
         },
         "state directory {home}/tok is too permissive; require mode 0700"},
        {"a file in the directory's place",
         [](const std::string& h) {
             writeFileText(h + "/tok", "not a directory");
             return h + "/tok/token";
         },
         ""},
        {"a file above the directory",
         [](const std::string& h) {
             writeFileText(h + "/tok", "not a directory");
             return h + "/tok/sub/token";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = c.prepare(dir.path());
        // The listing taken before the run is compared with the one after it, so files or
        // directories created along the way are noticed.
        auto before = listDir(dir.path());
        Env e = env();
        e["KAVREL_TOKEN_FILE"] = file;
        auto r = runKavrel({"session", "create"}, e);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (!c.want.empty()) {
            std::string want = c.want;
            // The placeholder {home} has 6 characters and stands for this case's own directory,
            // not for the fixture's home. The path is known only at run time and therefore cannot
            // be part of the table.
            want.replace(want.find("{home}"), 6, dir.path());
            EXPECT_EQ(r.err, "kavrel: " + want + "\n");
        } else {
            EXPECT_NE(r.err.find(dir.path() + "/tok"), std::string::npos) << r.err;
        }
        EXPECT_EQ(sandbox.requests().size(), 0u) << "a session was bought";
        EXPECT_EQ(listDir(dir.path()), before);
    }
    EXPECT_EQ(sandbox.sessions().size(), 0u);
}

TEST_F(Session, FailedStoreKeepsTheOldTokenAndPrintsNothing) {
    writeOldToken();
    // Declared outside the block so that the result outlives the limit. The checks then run with
    // the normal file size limit back in force.
    RunResult r;
    {
        // Room for the old token, not for a new one of 64 hex digits.
        FileSizeLimit limit(16);
        r = runKavrel({"session", "create"}, env());
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kavrel: ", 0), 0u);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find("saved"), std::string::npos) << r.err;
    // The purchase went through before the store failed, so one session exists although the run
    // reports an error. The old token must still be intact, and no partly written file may remain
    // beside it.
    EXPECT_EQ(sandbox.sessions().size(), 1u) << "the session was bought";
    expectTokenNotShown(r);
    EXPECT_EQ(readFileText(tokenFile()), "old\n");
    EXPECT_EQ(fileMode(tokenFile()), 0600);
    EXPECT_EQ(listDir(tokenDir()), std::set<std::string>{"token"});

    // A directory where the token file belongs: the rename fails.
    const std::string file = home.path() + "/tokdir/token";
    // This creates the token path itself as a directory. Its parent gets 0700 and so passes the
    // check made before buying, which lets the run get as far as storing.
    std::filesystem::create_directories(file);
    chmod((home.path() + "/tokdir").c_str(), 0700);
    Env e = env();
    e["KAVREL_TOKEN_FILE"] = file;
    r = runKavrel({"session", "create"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("saved"), std::string::npos) << r.err;
    // The sandbox was not reset, so the count includes the session from the first part.
    EXPECT_EQ(sandbox.sessions().size(), 2u);
    expectTokenNotShown(r);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // The listing contains the directory "token" alone, so the file that was to be renamed has
    // been removed.
    EXPECT_EQ(listDir(home.path() + "/tokdir"), std::set<std::string>{"token"});
}

}  // namespace
