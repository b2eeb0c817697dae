#include "client/config.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/fakes.h"

using client::envBool;
using client::envInt;
using client::loadConfig;
using platform::fakeEnv;

struct EnvIntCase {
    std::string_view value;
    std::optional<int64_t> want;
};

TEST(EnvInt, AcceptsDecimalWithSignOnly) {
    const EnvIntCase cases[] = {
        {"+7", 7}, {"0", 0}, {" 42 ", 42}, {"", 25}, {"  ", 25}, {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-1", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
        {"abc", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt}, {"1.5", std::nullopt},
        {"9223372036854775808", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = envInt(fakeEnv({{"KAVREL_MAX_CALL_SATS", std::string(c.value)}}),
                          "KAVREL_MAX_CALL_SATS", 25);
        if (c.want) EXPECT_EQ(got.value(), *c.want);
        else EXPECT_EQ(got.error().message(), "KAVREL_MAX_CALL_SATS must be a non-negative integer");
    }
}

TEST(EnvBool, TrueWordsInAnyCaseElseFalse) {
    const std::pair<std::string_view, bool> cases[] = {
        {"1", true}, {"YES", true}, {" On ", true}, {"true", true},
        {"0", false}, {"2", false}, {"off", false}, {"maybe", false},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(envBool(fakeEnv({{"X", std::string(value)}}), "X", !want), want);
    }
    EXPECT_TRUE(envBool(fakeEnv({}), "X", true));
}

TEST(LoadConfig, DefaultsFromHome) {
    auto cfg = loadConfig(fakeEnv({{"HOME", "/home/u"}})).value();
    EXPECT_EQ(cfg.BaseURL, "https://api.kavrel.com");
    EXPECT_EQ(cfg.AuthMode, client::Auth::Bearer);
    EXPECT_EQ(cfg.TokenFile, "/home/u/.config/kavrel/token");
    EXPECT_EQ(cfg.StateDir, "/home/u/.local/state/kavrel");
    EXPECT_EQ(cfg.DailyBudgetSats, 100);
    EXPECT_EQ(cfg.MaxCallSats, 25);
    EXPECT_EQ(cfg.Qel402MaxTopupSats, 100);
    EXPECT_EQ(cfg.Qel402DailyTopupBudgetSats, 500);
    EXPECT_EQ(cfg.Qel402ClientPath, "qel402-client");
    EXPECT_FALSE(cfg.Qel402AutoPay);
    EXPECT_EQ(cfg.HTTPTimeout, std::chrono::seconds(120));
    EXPECT_EQ(cfg.MCPConcurrency, 4);
}

TEST(LoadConfig, DirectoriesFollowXdgRules) {
    auto cfg = loadConfig(fakeEnv({{"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}})).value();
    EXPECT_EQ(cfg.TokenFile, "/c/kavrel/token");
    EXPECT_EQ(cfg.StateDir, "/k/kavrel");  // no HOME: the cache directory

    cfg = loadConfig(fakeEnv({{"HOME", "/h"}, {"XDG_STATE_HOME", " rel//s/ "}})).value();
    EXPECT_EQ(cfg.StateDir, "rel/s/kavrel");

    cfg = loadConfig(fakeEnv({{"HOME", "/h"}, {"KAVREL_TOKEN_FILE", " ./t//x "},
                              {"KAVREL_STATE_DIR", "st/"}})).value();
    EXPECT_EQ(cfg.TokenFile, "./t//x");  // only trimmed, never cleaned
    EXPECT_EQ(cfg.StateDir, "st/");
}

struct ConfigErrorCase {
    std::map<std::string, std::string, std::less<>> env;
    std::string_view want;
};

TEST(LoadConfig, FirstInvalidSettingWins) {
    const ConfigErrorCase cases[] = {
        {{}, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
        {{{"KAVREL_TOKEN_FILE", "/t"}, {"KAVREL_STATE_DIR", "/s"}},
         "neither $XDG_CONFIG_HOME nor $HOME are defined"},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}}, "path in $XDG_CONFIG_HOME is relative"},
        {{{"XDG_CONFIG_HOME", "/c"}}, "neither $XDG_CACHE_HOME nor $HOME are defined"},
        {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "rel"}}, "path in $XDG_CACHE_HOME is relative"},
        {{{"HOME", "/h"}, {"KAVREL_DAILY_BUDGET_SATS", "x"}, {"KAVREL_AUTH", "nope"}},
         "KAVREL_DAILY_BUDGET_SATS must be a non-negative integer"},
        {{{"HOME", "/h"}, {"KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS", "-3"}},
         "KAVREL_QEL402_DAILY_TOPUP_BUDGET_SATS must be a non-negative integer"},
        {{{"HOME", "/h"}, {"KAVREL_TIMEOUT_SECONDS", "abc"}}, "KAVREL_TIMEOUT_SECONDS must be positive"},
        {{{"HOME", "/h"}, {"KAVREL_TIMEOUT_SECONDS", "-5"}}, "KAVREL_TIMEOUT_SECONDS must be positive"},
        {{{"HOME", "/h"}, {"KAVREL_TIMEOUT_SECONDS", "0"}}, "KAVREL_TIMEOUT_SECONDS must be positive"},
        {{{"HOME", "/h"}, {"KAVREL_TIMEOUT_SECONDS", "9223372037"}},
         "KAVREL_TIMEOUT_SECONDS must be at most 9223372036"},
        {{{"HOME", "/h"}, {"KAVREL_BASE_URL", "example.com"}},
         "KAVREL_BASE_URL must be an absolute HTTP(S) URL"},
        {{{"HOME", "/h"}, {"KAVREL_BASE_URL", "ftp://example.com"}},
         "KAVREL_BASE_URL must be an absolute HTTP(S) URL"},
        {{{"HOME", "/h"}, {"KAVREL_BASE_URL", "http:///path"}},
         "KAVREL_BASE_URL must be an absolute HTTP(S) URL"},
        {{{"HOME", "/h"}, {"KAVREL_BASE_URL", "http://127.0.0.1:8080/k?x=1"}},
         "KAVREL_BASE_URL must be an absolute HTTP(S) URL without a query or fragment"},
        {{{"HOME", "/h"}, {"KAVREL_BASE_URL", "http://127.0.0.1:8080#k"}},
         "KAVREL_BASE_URL must be an absolute HTTP(S) URL without a query or fragment"},
        {{{"HOME", "/h"}, {"KAVREL_AUTH", "token"}}, "KAVREL_AUTH must be bearer or qel402"},
        {{{"HOME", "/h"}, {"KAVREL_AUTH", "token"}, {"KAVREL_MCP_TOOLS", ","}}, "KAVREL_AUTH must be bearer or qel402"},
        {{{"HOME", "/h"}, {"KAVREL_MCP_TOOLS", "a, !"}}, "invalid KAVREL_MCP_TOOLS: lone \"!\" without a pattern"},
        {{{"HOME", "/h"}, {"KAVREL_MCP_TOOLS", "a, !"}, {"KAVREL_LEDGER_URL", "nonsense"}},
         "invalid KAVREL_MCP_TOOLS: lone \"!\" without a pattern"},
        {{{"HOME", "/h"}, {"KAVREL_MCP_CONCURRENCY", "four"}}, "KAVREL_MCP_CONCURRENCY must be positive"},
        {{{"HOME", "/h"}, {"KAVREL_MCP_CONCURRENCY", "-2"}}, "KAVREL_MCP_CONCURRENCY must be positive"},
        {{{"HOME", "/h"}, {"KAVREL_MCP_CONCURRENCY", "0"}}, "KAVREL_MCP_CONCURRENCY must be positive"},
        {{{"HOME", "/h"}, {"KAVREL_MCP_CONCURRENCY", "65"}}, "KAVREL_MCP_CONCURRENCY must be at most 64"},
        {{{"HOME", "/h"}, {"KAVREL_MCP_CONCURRENCY", "0"}, {"KAVREL_LEDGER_URL", "nonsense"}},
         "KAVREL_MCP_CONCURRENCY must be positive"},
        {{{"HOME", "/h"}, {"KAVREL_LEDGER_URL", "nonsense"}},
         "invalid KAVREL_LEDGER_URL: connection string is neither a postgresql:// URI nor key=value pairs"},
        {{{"HOME", "/h"}, {"KAVREL_LEDGER_URL", "mysql://u:s3cret@db/kavrel"}},
         "invalid KAVREL_LEDGER_URL: connection string is neither a postgresql:// URI nor key=value pairs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto got = loadConfig(fakeEnv(c.env));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.want);
    }
}

TEST(LoadConfig, NormalisesBaseURLAuthAndTimeout) {
    auto cfg = loadConfig(fakeEnv({{"HOME", "/h"},
                                   {"KAVREL_BASE_URL", " HTTP://127.0.0.1:8080/prefix/// "},
                                   {"KAVREL_AUTH", "  QEL402 "},
                                   {"KAVREL_TIMEOUT_SECONDS", "9223372036"},
                                   {"KAVREL_QEL402_AUTO_PAY", "YES"},
                                   {"KAVREL_QEL402_CLIENT", " /opt/helper "}}))
                   .value();
    EXPECT_EQ(cfg.BaseURL, "HTTP://127.0.0.1:8080/prefix");
    EXPECT_EQ(cfg.AuthMode, client::Auth::Qel402);
    EXPECT_EQ(cfg.HTTPTimeout, std::chrono::seconds(client::kMaxTimeoutSeconds));
    EXPECT_TRUE(cfg.Qel402AutoPay);
    EXPECT_EQ(cfg.Qel402ClientPath, "/opt/helper");

    cfg = loadConfig(fakeEnv({{"HOME", "/h"}, {"KAVREL_BASE_URL", "  ///  "}})).value();
    EXPECT_EQ(cfg.BaseURL, "https://api.kavrel.com");

    for (auto [text, want] : {std::pair{" 1 ", 1}, {"+64", 64}, {"", 4}, {" ", 4}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(loadConfig(fakeEnv({{"HOME", "/h"}, {"KAVREL_MCP_CONCURRENCY", text}})).value().MCPConcurrency, want);
    }
}

// The ledger's connection string is taken trimmed; blank means the file ledger.
// Whatever is wrong with a string, its password never shows in the error.
TEST(LoadConfig, LedgerURL) {
    EXPECT_EQ(loadConfig(fakeEnv({{"HOME", "/h"}})).value().LedgerURL, "");
    EXPECT_EQ(loadConfig(fakeEnv({{"HOME", "/h"}, {"KAVREL_LEDGER_URL", " \t "}})).value().LedgerURL, "");
    for (std::string url : {"postgresql://u:pw@db.example:5432/kavrel?sslmode=verify-full",
                            "postgres://db/kavrel", "host=db dbname=kavrel password='p w'"}) {
        EXPECT_EQ(loadConfig(fakeEnv({{"HOME", "/h"}, {"KAVREL_LEDGER_URL", " " + url + "\n"}})).value().LedgerURL,
                  url);
    }
    for (std::string url : {"postgresql://u:s3cret@db:54x2/kavrel", "postgresql://u:s3cret@db/k%zz",
                            "host=db password=s3cret port", "host=db password='s3cret"}) {
        SCOPED_TRACE(url);
        auto got = loadConfig(fakeEnv({{"HOME", "/h"}, {"KAVREL_LEDGER_URL", url}}));
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().message().starts_with("invalid KAVREL_LEDGER_URL: ")) << got.error().message();
        EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos) << got.error().message();
    }
}
