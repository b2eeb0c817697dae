// The program as a user runs it: dispatch, usage, version, configuration errors,
// config show / set-token, the token file on disk.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "support.h"

using testing_support::fileMode;
using testing_support::readFileText;
using testing_support::runKavrel;
using testing_support::TempDir;

namespace {

// The help text byte for byte, compared whole by the tests for the bare program and for the help
// names. A change to the program's usage text must be repeated here, trailing newline included,
// and in the length checked in the first test.
const std::string kUsage =
    "Kavrel official agent client\n"
    "\n"
    "Usage:\n"
    "  kavrel catalog\n"
    "  kavrel session create [--amount 500]\n"
    "  kavrel balance\n"
    "  kavrel call TOOL [--data JSON|@file|@-] [--query key=value]\n"
    "  kavrel tools search QUERY [--limit N]\n"
    "  kavrel usage [--since DATE] [--until DATE] [--by KEY[,KEY]] [--tool PATTERN] [--format json|csv|table]\n"
    "  kavrel pause [--reason TEXT]\n"
    "  kavrel resume\n"
    "  kavrel policy show|history\n"
    "  kavrel policy set KEY VALUE\n"
    "  kavrel policy unset KEY\n"
    "  kavrel config set-token < token-file\n"
    "  kavrel config show\n"
    "  kavrel mcp serve [--listen HOST:PORT]\n"
    "  kavrel version\n"
    "\n"
    "Authentication is selected with KAVREL_AUTH=bearer|qel402. Bearer tokens are\n"
    "read from KAVREL_TOKEN or a private token file and are never accepted as a\n"
    "command-line flag. Qel-402 automatic payments are disabled unless explicitly\n"
    "enabled with --auto-pay or KAVREL_QEL402_AUTO_PAY=1.\n"
    "\n"
    "Policy keys, kept in the ledger for every client that shares it (the stricter\n"
    "of a key and its environment variable applies): daily_budget_sats,\n"
    "max_call_sats, qel402_daily_topup_budget_sats, qel402_max_topup_sats,\n"
    "tool_budgets, client_budgets, mcp_confirm_above_sats.\n";

// GoogleTest builds a new fixture for each test, so each one runs with its own temporary HOME, and
// a token or state directory written by one test is not seen by the next.
class CLI : public ::testing::Test {
protected:
    // Returns a new map at each call, so a test can add or erase settings in its copy without
    // touching another run. It holds no token and no token path: the program then works out its
    // paths from HOME, such as .config/kavrel/token and .local/state/kavrel. The base URL is a
    // loopback address; a test that needs answers puts a sandbox's URL in its place.
    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"},
                {"KAVREL_BASE_URL", "http://127.0.0.1:9"}};
    }
    TempDir home;
};

// With no arguments the usage is printed without the settings being checked: a timeout of 0, which
// makes even `help` fail further down, still gives status 0 here. HOME is not passed either.
TEST_F(CLI, BareProgramPrintsUsageEvenWithInvalidEnvironment) {
    auto r = runKavrel({}, {{"KAVREL_TIMEOUT_SECONDS", "0"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    // The length is held apart from the text, so an edit made to both the program and kUsage still
    // fails until this number is changed on purpose.
    EXPECT_EQ(r.out.size(), 1119u);
    EXPECT_EQ(r.err, "");
}

TEST_F(CLI, HelpAndVersionNames) {
    for (const char* name : {"help", "-h", "--help"}) {
        auto r = runKavrel({name}, env());
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, kUsage) << name;
    }
    for (const char* name : {"version", "--version", "-V"}) {
        // The surplus argument is ignored: the output stays the one version line and the status 0.
        auto r = runKavrel({name, "extra"}, env());
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, "kavrel client 0.1.0\n") << name;
    }
}

// Once a command is named, settings are checked before it runs, even for `help` and `version`,
// which need none of them. The error goes to stderr and stdout stays empty, so a script reading
// the output never takes an error for a result.
TEST_F(CLI, ConfigurationErrorFailsEveryCommand) {
    auto e = env();
    e["KAVREL_TIMEOUT_SECONDS"] = "0";
    for (const char* cmd : {"help", "version", "usage"}) {
        auto r = runKavrel({cmd}, e);
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.out, "") << cmd;
        EXPECT_EQ(r.err, "kavrel: KAVREL_TIMEOUT_SECONDS must be positive\n") << cmd;
    }
}

TEST_F(CLI, UnknownCommandsAreQuoted) {
    // Names match exactly, by case and by dashes, and an empty argument counts as an unknown
    // command, unlike no argument at all. The quoted form is escaped: x, newline, y is printed as
    // "x\ny" with a backslash and an n, which keeps the error on one line.
    const std::pair<std::string, std::string> cases[] = {
        {"Help", "\"Help\""}, {"-help", "\"-help\""}, {"--v", "\"--v\""}, {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"x\ny", "\"x\\ny\""},
    };
    for (const auto& [arg, quoted] : cases) {
        auto r = runKavrel({arg}, env());
        EXPECT_EQ(r.status, 1) << arg;
        EXPECT_EQ(r.err, "kavrel: unknown command " + quoted + " (run `kavrel help`)\n") << arg;
    }
}

TEST_F(CLI, McpRefusesOtherSubcommands) {
    auto r = runKavrel({"mcp", "start"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrel: usage: kavrel mcp [serve]\n");
    // The first element spells out its type because a bare braced list gives the compiler nothing
    // to deduce the loop's element type from; the later ones then convert to it. `mcp` alone
    // behaves as `mcp serve`, and a further argument is ignored. With no input the server ends
    // normally, its closing notice on stderr, since stdout carries protocol messages.
    for (std::vector<std::string> args : {std::vector<std::string>{"mcp"},
                                          {"mcp", "serve"}, {"mcp", "serve", "extra"}}) {
        auto s = runKavrel(args, env());
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err, "kavrel MCP stdio closed\n");
    }
}

// Compares the whole output, so a new key, a changed default or another order fails here. Keys are
// sorted at both levels. In the policy block a limit set neither in the environment nor in the
// ledger shows null for both and the default as effective, for example 100 for daily_budget_sats;
// one without a default shows null there too.
TEST_F(CLI, ConfigShowPrintsEveryKeyWithoutSecret) {
    auto e = env();
    e["KAVREL_TOKEN"] = "secret-token";
    auto r = runKavrel({"config", "show", "extra"}, e);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n"
              "  \"auth\": \"bearer\",\n"
              "  \"base_url\": \"http://127.0.0.1:9\",\n"
              "  \"daily_budget_sats\": 100,\n"
              "  \"max_call_sats\": 25,\n"
              "  \"policy\": {\n"
              "    \"client_budgets\": {\n"
              "      \"effective\": null,\n"
              "      \"environment\": null,\n"
              "      \"ledger\": null\n"
              "    },\n"
              "    \"daily_budget_sats\": {\n"
              "      \"effective\": 100,\n"
              "      \"environment\": null,\n"
              "      \"ledger\": null\n"
              "    },\n"
              "    \"max_call_sats\": {\n"
              "      \"effective\": 25,\n"
              "      \"environment\": null,\n"
              "      \"ledger\": null\n"
              "    },\n"
              "    \"mcp_confirm_above_sats\": {\n"
              "      \"effective\": null,\n"
              "      \"environment\": null,\n"
              "      \"ledger\": null\n"
              "    },\n"
              "    \"qel402_daily_topup_budget_sats\": {\n"
              "      \"effective\": 500,\n"
              "      \"environment\": null,\n"
              "      \"ledger\": null\n"
              "    },\n"
              "    \"qel402_max_topup_sats\": {\n"
              "      \"effective\": 100,\n"
              "      \"environment\": null,\n"
              "      \"ledger\": null\n"
              "    },\n"
              "    \"tool_budgets\": {\n"
              "      \"effective\": null,\n"
              "      \"environment\": null,\n"
              "      \"ledger\": null\n"
              "    }\n"
              "  },\n"
              "  \"qel402_auto_pay\": false,\n"
              "  \"qel402_daily_topup_budget_sats\": 500,\n"
              "  \"qel402_max_topup_sats\": 100,\n"
              "  \"state_dir\": \"" + home.path() + "/.local/state/kavrel\",\n"
              "  \"timeout_seconds\": 120,\n"
              "  \"token_configured\": true,\n"
              "  \"token_file\": \"" + home.path() + "/.config/kavrel/token\",\n"
              "  \"token_source\": \"KAVREL_TOKEN\"\n"
              "}\n");
    // The comparison above does not stop the test when it fails, so this still reports a leaked
    // token by itself when the layout has changed as well.
    EXPECT_EQ(r.out.find("secret-token"), std::string::npos);

    // Now nothing supplies a token: the variable is gone and no token file was written under HOME.
    // The token_source key is then left out altogether, not printed as null.
    e.erase("KAVREL_TOKEN");
    r = runKavrel({"config", "show"}, e);
    EXPECT_NE(r.out.find("\"token_configured\": false"), std::string::npos);
    EXPECT_EQ(r.out.find("token_source"), std::string::npos);

    // A service's credential comes before the token file.
    std::filesystem::create_directories(home.path() + "/credentials");
    testing_support::writeFileText(home.path() + "/credentials/kavrel-token", "credential-token\n", 0400);
    // This is the variable systemd sets for a service that is given credentials. The output names
    // the source by the full path of its file, while the content must not appear.
    e["CREDENTIALS_DIRECTORY"] = home.path() + "/credentials";
    r = runKavrel({"config", "show"}, e);
    EXPECT_NE(r.out.find("\"token_source\": \"credential " + home.path() + "/credentials/kavrel-token\""),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("credential-token"), std::string::npos);
}

TEST_F(CLI, ConfigShowNamesMCPToolsOnlyWhenSet) {
    auto e = env();
    auto unset = runKavrel({"config", "show"}, e);
    ASSERT_EQ(unset.status, 0) << unset.err;
    EXPECT_EQ(unset.out.find("mcp_tools"), std::string::npos);

    // Blank is unset, as for every setting: every tool, and the same output.
    e["KAVREL_MCP_TOOLS"] = " \t ";
    EXPECT_EQ(runKavrel({"config", "show"}, e).out, unset.out);

    // The value as given, in its place among the sorted keys.
    e["KAVREL_MCP_TOOLS"] = " kavrel_dns_*,\t!kavrel_dns_admin ";
    auto set = runKavrel({"config", "show"}, e);
    ASSERT_EQ(set.status, 0) << set.err;
    // The match needs the value 25 on the same line, so it finds the top-level key and not the one
    // inside the policy block, whose line ends in an opening brace. In sorted order mcp_tools
    // comes right after it. Blanks around the value are kept as given, and the tab is printed as
    // the JSON escape \t.
    const std::string before = "  \"max_call_sats\": 25,\n";
    std::string want = unset.out;
    want.insert(want.find(before) + before.size(), "  \"mcp_tools\": \" kavrel_dns_*,\\t!kavrel_dns_admin \",\n");
    EXPECT_EQ(set.out, want);
}

// A malformed KAVREL_MCP_TOOLS fails every command, as any invalid setting does;
// earlier settings keep their precedence.
TEST_F(CLI, MalformedMCPToolsFailsEveryCommand) {
    // Patterns are trimmed before they are judged, so a blank after the last comma is an empty
    // pattern, and "!" with blanks around it is a lone one. In the last case the hex escape ends
    // at the x, which is no hex digit: the value holds byte 1 and then a letter x.
    const std::pair<std::string, std::string> cases[] = {
        {"kavrel_echo,,kavrel_sum", "empty pattern between commas"},
        {"kavrel_echo, ", "empty pattern between commas"},
        {",", "empty pattern between commas"},
        {"kavrel_echo, ! ", "lone \"!\" without a pattern"},
        {"kavrel_\x01x", "control character in pattern \"kavrel_\\x01x\""},
    };
    for (const auto& [value, cause] : cases) {
        auto e = env();
        e["KAVREL_MCP_TOOLS"] = value;
        for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"config", "show"},
                                              {"mcp", "serve"}, {"call", "echo", "--dry-run"}}) {
            SCOPED_TRACE(value + " / " + args[0]);
            // The request on stdin gives `mcp serve` something to answer, so the empty stdout
            // shows that it stopped before serving.
            auto r = runKavrel(args, e, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kavrel: invalid KAVREL_MCP_TOOLS: " + cause + "\n");
        }
    }
    // With two bad settings one error is printed, that of KAVREL_AUTH, so it is judged before the
    // tool patterns.
    auto e = env();
    e["KAVREL_MCP_TOOLS"] = ",";
    e["KAVREL_AUTH"] = "token";
    EXPECT_EQ(runKavrel({"version"}, e).err, "kavrel: KAVREL_AUTH must be bearer or qel402\n");
}

// A person's search prints the ranking of kavrel_search_tools, one line a tool;
// bad arguments are one error line each, before any request.
TEST_F(CLI, ToolsSearchPrintsTheRankingForAPerson) {
    testing_support::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    auto e = env();
    e["KAVREL_BASE_URL"] = sb.url();
    // The words of the query need no shell quotes: the arguments that are not options form it
    // together. The row expected below, score included, rests on the sandbox's own catalog, as
    // none is set here; a change to that catalog or to the scoring changes it.
    auto r = runKavrel({"tools", "search", "count", "the", "words", "of", "my", "essay", "--limit", "1"}, e);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "RANK SCORE   TOOL               SATS  METHOD  DESCRIPTION\n"
              "1    4.963   kavrel_word_count  10    POST    Count the words, lines and bytes of a text.\n");
    EXPECT_EQ(r.err, "");
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"tools"}, "kavrel: usage: kavrel tools search QUERY [--limit N]\n"},
        {{"tools", "find", "x"}, "kavrel: usage: kavrel tools search QUERY [--limit N]\n"},
        {{"tools", "search"}, "kavrel: usage: kavrel tools search QUERY [--limit N]: missing query\n"},
        {{"tools", "search", "x", "--limit", "0"}, "kavrel: --limit must be from 1 to 50\n"},
        {{"tools", "search", "--limit", "51", "x"}, "kavrel: --limit must be from 1 to 50\n"},
    };
    // Forgets the requests made by the search above, so the empty list checked at the end speaks
    // for the bad arguments alone.
    sb.reset();
    for (const auto& [args, want] : bad) {
        auto b = runKavrel(args, e);
        EXPECT_EQ(b.status, 1);
        EXPECT_EQ(b.out, "");
        EXPECT_EQ(b.err, want);
    }
    EXPECT_TRUE(sb.requests().empty());
}

TEST_F(CLI, ConfigUsage) {
    // Unlike `mcp`, `config` has no default subcommand: alone it is an error, the same as with an
    // unknown one.
    for (std::vector<std::string> args : {std::vector<std::string>{"config"}, {"config", "list"}}) {
        auto r = runKavrel(args, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kavrel: usage: kavrel config set-token|show\n");
    }
}

TEST_F(CLI, SetTokenStoresTrimmedTokenPrivately) {
    // Blanks and line ends are cut from both ends, and exactly one newline is written after the
    // token. The directory does not exist yet, so the program creates it, with mode 0700.
    auto r = runKavrel({"config", "set-token"}, env(), "  abc-123 \r\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = home.path() + "/.config/kavrel/token";
    EXPECT_EQ(r.out, "token saved to " + file + " with mode 0600\n");
    EXPECT_EQ(r.out.find("abc-123"), std::string::npos);
    EXPECT_EQ(readFileText(file), "abc-123\n");
    EXPECT_EQ(fileMode(file), 0600);
    EXPECT_EQ(fileMode(home.path() + "/.config/kavrel"), 0700);

    auto shown = runKavrel({"config", "show"}, env());
    EXPECT_NE(shown.out.find("\"token_configured\": true"), std::string::npos);
}

TEST_F(CLI, SetTokenRefusesBadInputAndKeepsOldToken) {
    ASSERT_EQ(runKavrel({"config", "set-token"}, env(), "old").status, 0);
    std::string file = home.path() + "/.config/kavrel/token";
    // The limit is 4096 bytes of input: 4097 are refused here and 4096 accepted after the loop.
    // The file is read back after each refusal to show that the earlier token was not truncated or
    // replaced.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(4097, 'a'), "kavrel: token input is too large\n"},
        {" \n\t ", "kavrel: read an empty token from stdin\n"},
        {"", "kavrel: read an empty token from stdin\n"},
    };
    for (const auto& [input, want] : cases) {
        auto r = runKavrel({"config", "set-token"}, env(), input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(readFileText(file), "old\n");
    }
    auto r = runKavrel({"config", "set-token"}, env(), std::string(4096, 'b'));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFileText(file), std::string(4096, 'b') + "\n");
}

TEST_F(CLI, SetTokenRefusesPermissiveDirectory) {
    std::string dir = home.path() + "/tok";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The umask can take bits away from the mode given to mkdir: under 077 the directory would be
    // 0700 and nothing would be refused. chmod sets the mode regardless of it.
    chmod(dir.c_str(), 0755);
    auto e = env();
    e["KAVREL_TOKEN_FILE"] = dir + "/token";
    auto r = runKavrel({"config", "set-token"}, e, "abc");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrel: state directory " + dir + " is too permissive; require mode 0700\n");
    EXPECT_FALSE(testing_support::exists(dir + "/token"));
    // The program refuses the directory but does not tighten it: the mode is left as the user set
    // it.
    EXPECT_EQ(fileMode(dir), 0755);
}

TEST_F(CLI, ErrorLineStaysOneInertLine) {
    // A path with control characters reaches the error text unquoted.
    std::string dir = home.path() + "/a\nb\x1b[2J";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    chmod(dir.c_str(), 0755);
    auto e = env();
    e["KAVREL_STATE_DIR"] = dir;
    auto r = runKavrel({"usage"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrel: state directory " + home.path() +
                         "/a\\nb\\x1b[2J is too permissive; require mode 0700\n");
}

TEST_F(CLI, UsageOnFreshStateShowsTodayWithZeroCounters) {
    auto r = runKavrel({"usage"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    // Matches the end of the output, closing brace included, so a field added after these counters
    // fails here. The check below ties the date to the start but leaves its value open, as that
    // changes with the day.
    EXPECT_NE(r.out.find("\"api_sats\": 0,\n  \"successful_calls\": 0,\n  \"qel402_topup_sats\": 0\n}\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.rfind("{\n  \"date_utc\": \"", 0), 0u);
}

}  // namespace
