#include "client/bearer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "files.h"
#include "support/fakes.h"

namespace {

struct TokenCase {
    std::string name;
    std::string envToken;                 // KAVREL_TOKEN
    bool credentialsDir = false;          // CREDENTIALS_DIRECTORY set
    std::optional<std::string> credential;  // the kavrel-token file in it
    int credentialMode = 0400;
    std::optional<std::string> stored;    // the token file
    std::string origin;                   // "", "credential" or "file" + the path
    std::string want;                     // the token, or the error
};

TEST(BearerToken, TheEnvironmentThenTheCredentialThenTheStoredFile) {
    const TokenCase cases[] = {
        {"the environment first", "env-token", true, "cred-token\n", 0400, "file-token", "KAVREL_TOKEN", "env-token"},
        {"then the credential", "", true, " cred-token\n", 0400, "file-token", "credential", "cred-token"},
        {"a credential directory without it", "", true, std::nullopt, 0400, "file-token", "file", "file-token"},
        {"no credential directory", "", false, std::nullopt, 0400, "file-token", "file", "file-token"},
        {"a credential others may read", "", true, "cred-token", 0644, "file-token", "credential",
         "token file CRED is too permissive; require mode 0600"},
        {"an empty credential", "", true, "\n", 0400, "file-token", "credential", "bearer token file is empty"},
        {"nothing at all", "", true, std::nullopt, 0400, std::nullopt, "file",
         "no bearer token configured; pipe it to `kavrel config set-token` or set KAVREL_TOKEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const std::string creds = dir.file("credentials"), stored = dir.file("token");
        std::filesystem::create_directory(creds);
        if (c.credential) testing_support::writeFileText(creds + "/kavrel-token", *c.credential, c.credentialMode);
        if (c.stored) testing_support::writeFileText(stored, *c.stored, 0600);
        client::Config cfg;
        cfg.TokenFile = stored;
        auto env = platform::fakeEnv({{"KAVREL_TOKEN", c.envToken},
                                      {"CREDENTIALS_DIRECTORY", c.credentialsDir ? creds : ""}});
        const std::string credPath = creds + "/kavrel-token";
        const std::string wantOrigin = c.origin == "credential" ? "credential " + credPath
                                       : c.origin == "file"     ? "file " + stored
                                                                : c.origin;
        EXPECT_EQ(client::describeTokenOrigin(client::tokenOrigin(cfg, env)), wantOrigin);
        auto token = client::loadToken(cfg, env);
        std::string want = c.want;
        if (auto at = want.find("CRED"); at != std::string::npos) want.replace(at, 4, credPath);
        EXPECT_EQ(token ? *token : token.error().message(), want);
    }
}

}  // namespace
