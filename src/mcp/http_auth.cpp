#include "mcp/http_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "base/text.h"
#include "client/oauth_issuer.h"
#include "json/json.h"
#include "os/crypto.h"
#include "os/fs.h"

namespace mcp {

namespace {

constexpr std::string_view kTokensVar = "KAVREL_MCP_HTTP_TOKENS_FILE";
constexpr size_t kMinTokenBytes = 16;
constexpr size_t kMaxTokensFileBytes = 1 << 20;

bool validName(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '@' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool visibleASCII(std::string_view s) {
    for (char c : s) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

std::string normalOrigin(std::string_view s) {
    s = platform::trimBlanks(s);
    while (s.ends_with('/')) s.remove_suffix(1);
    return platform::lowerASCII(s);
}

}  // namespace

platform::Result<HttpClients> HttpClients::parse(std::string_view text, std::string_view where) {
    HttpClients out;
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        line = platform::trimBlanks(line);
        if (line.ends_with('\r')) line = platform::trimBlanks(line.substr(0, line.size() - 1));
        if (line.empty() || line.starts_with('#')) continue;
        auto bad = [&](std::string_view why) {
            return platform::fail(std::string(where) + " line " + platform::itoa(int64_t(lineNo)) + ": " +
                                  std::string(why));
        };
        size_t gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) return bad("want a client name and a token");
        std::string_view name = line.substr(0, gap);
        std::string_view secret = platform::trimBlanks(line.substr(gap));
        if (secret.find_first_of(" \t") != std::string_view::npos) return bad("want a client name and a token");
        if (!validName(name)) return bad("a client name is 1 to 64 of A-Z a-z 0-9 . _ @ -");
        entry e{std::string(name), {}};
        if (secret.starts_with("sha256:")) {
            auto digest = platform::parseHexDigest(secret.substr(7));
            if (!digest) return bad("sha256: takes 64 hex digits");
            e.digest = *digest;
        } else {
            if (secret.size() < kMinTokenBytes || !visibleASCII(secret))
                return bad("a token is at least 16 visible ASCII characters");
            e.digest = platform::sha256(secret);
        }
        for (const entry& other : out.entries_) {
            if (other.digest == e.digest && other.name != e.name)
                return bad("the same token is listed for " + other.name);
        }
        out.entries_.push_back(std::move(e));
    }
    if (out.entries_.empty()) return platform::fail(std::string(where) + " lists no client");
    return out;
}

platform::Result<HttpClients> HttpClients::load(const platform::Env& env) {
    const std::string path(platform::trimSpace(env(kTokensVar)));
    if (path.empty()) return HttpClients{};
    const std::string where = std::string(kTokensVar) + " " + path;
    // Opened without waiting: a FIFO in its place is refused below, not waited on.
    auto fd = platform::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return platform::failWrap(std::string(kTokensVar), fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return platform::failWrap(std::string(kTokensVar), platform::osError("fstat", path, errno));
    if (!S_ISREG(st.st_mode)) return platform::fail(where + " is not a regular file");
    // Root may own it too: a service manager hands credentials over that way.
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 077) != 0)
        return platform::fail(where + " must be private to its owner (chmod 600)");
    platform::FdReader in(fd->get(), path);
    auto text = platform::readAll(in, kMaxTokensFileBytes + 1);
    if (!text) return platform::failWrap(std::string(kTokensVar), text.error());
    if (text->size() > kMaxTokensFileBytes) return platform::fail(where + " is larger than 1 MiB");
    auto clients = parse(*text, where);
    if (!clients) return clients;
    auto key = platform::hmacSha256(*text, "kavrel mcp session ids");
    if (!key) return platform::fail(key.error());
    clients->sharedKey_ = std::move(*key);
    return clients;
}

size_t HttpClients::clientCount() const {
    std::vector<std::string_view> names;
    for (const entry& e : entries_) {
        if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
    }
    return names.size();
}

std::optional<std::string> HttpClients::authenticate(std::optional<std::string_view> authorization) const {
    if (!authorization || entries_.empty()) return std::nullopt;
    std::string_view value = platform::trimBlanks(*authorization);
    if (value.size() < 7 || !platform::equalFoldASCII(value.substr(0, 7), "bearer ")) return std::nullopt;
    const platform::Sha256Digest digest = platform::sha256(platform::trimBlanks(value.substr(7)));
    const entry* found = nullptr;
    for (const entry& e : entries_) {
        if (platform::equalConstantTime(e.digest, digest)) found = &e;
    }
    if (found == nullptr) return std::nullopt;
    return found->name;
}

std::string_view HttpClients::refusal(std::optional<std::string_view> authorization) {
    if (!authorization) return "missing_token";
    std::string_view value = platform::trimBlanks(*authorization);
    if (value.size() < 7 || !platform::equalFoldASCII(value.substr(0, 7), "bearer ")) return "not_bearer";
    return "unknown_token";
}

OriginPolicy::OriginPolicy(std::string_view ownOrigin, std::string_view configured) {
    if (std::string own = normalOrigin(ownOrigin); !own.empty()) allowed_.push_back(std::move(own));
    while (!configured.empty()) {
        size_t comma = configured.find(',');
        std::string o = normalOrigin(configured.substr(0, comma));
        if (!o.empty()) allowed_.push_back(std::move(o));
        configured = comma == std::string_view::npos ? std::string_view() : configured.substr(comma + 1);
    }
}

bool OriginPolicy::allows(std::optional<std::string_view> origin) const {
    if (!origin) return true;
    const std::string o = normalOrigin(*origin);
    for (const std::string& a : allowed_) {
        if (a == o) return true;
    }
    return false;
}

}  // namespace mcp

namespace mcp {

namespace {

constexpr std::string_view kIssuerVar = "KAVREL_MCP_OAUTH_ISSUER";
constexpr std::string_view kPublicURLVar = "KAVREL_MCP_PUBLIC_URL";
constexpr std::string_view kScopesVar = "KAVREL_MCP_OAUTH_SCOPES";
constexpr std::string_view kMetadataPath = "/.well-known/oauth-protected-resource";
constexpr std::string_view kLocalEndpoint = "/mcp";
constexpr auto kFetchTimeout = std::chrono::seconds(10);

// scope-token of RFC 6749: %x21 / %x23-5B / %x5D-7E.
bool validScope(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

platform::Result<void> checkResourceURL(std::string_view url, std::string_view var) {
    auto ok = client::checkIssuerURL(url, var);
    if (!ok) return ok;
    if (url.find_first_of("?#") != std::string_view::npos)
        return platform::fail(std::string(var) + " must be an https URL (http only on loopback) without a query");
    return {};
}

std::string bearerToken(std::string_view authorization) {
    std::string_view value = platform::trimBlanks(authorization);
    if (value.size() < 7 || !platform::equalFoldASCII(value.substr(0, 7), "bearer ")) return std::string();
    return std::string(platform::trimBlanks(value.substr(7)));
}

}  // namespace

platform::Result<std::shared_ptr<const HttpAuth>> HttpAuth::load(const platform::Env& env, AccessTokens::Note note) {
    auto clients = HttpClients::load(env);
    if (!clients) return platform::fail(clients.error());
    const std::string issuer(platform::trimSpace(env(kIssuerVar)));
    std::string resource(platform::trimSpace(env(kPublicURLVar)));
    if (issuer.empty() && resource.empty()) return make(std::move(*clients), nullptr);
    if (issuer.empty())
        return platform::fail(std::string(kPublicURLVar) + " is set without " + std::string(kIssuerVar));
    if (resource.empty())
        return platform::fail(std::string(kIssuerVar) + " needs " + std::string(kPublicURLVar) +
                              " (the URL hosts use, such as https://mcp.example.com/mcp)");
    if (auto ok = checkResourceURL(issuer, kIssuerVar); !ok) return platform::fail(ok.error());
    if (auto ok = checkResourceURL(resource, kPublicURLVar); !ok) return platform::fail(ok.error());

    AccessTokenSettings settings{issuer, resource, {}};
    const std::string scopesText = env(kScopesVar);
    std::string_view scopes = platform::trimSpace(scopesText);
    if (scopes.empty()) scopes = "kavrel";
    while (!scopes.empty()) {
        size_t sp = scopes.find(' ');
        std::string_view one = scopes.substr(0, sp);
        scopes = sp == std::string_view::npos ? std::string_view() : platform::trimSpace(scopes.substr(sp + 1));
        if (!validScope(one))
            return platform::fail(std::string(kScopesVar) + " holds " + std::string(one) +
                                  ", which is not an OAuth scope");
        if (std::find(settings.scopes.begin(), settings.scopes.end(), one) == settings.scopes.end())
            settings.scopes.emplace_back(one);
    }
    auto documents = std::make_shared<client::IssuerDocuments>(issuer, kFetchTimeout, env);
    auto fetch = [documents](std::stop_token stop) -> platform::Result<KeySetText> {
        auto got = documents->fetchKeySet(stop);
        if (!got) return platform::fail(got.error());
        return KeySetText{std::move(got->body), got->maxAge};
    };
    return make(std::move(*clients), std::make_shared<AccessTokens>(std::move(settings), std::move(fetch), std::move(note)));
}

platform::Result<std::shared_ptr<const HttpAuth>> HttpAuth::withClientsReloaded(const platform::Env& env) const {
    auto clients = HttpClients::load(env);
    if (!clients) return platform::fail(clients.error());
    return make(std::move(*clients), tokens_);
}

std::shared_ptr<const HttpAuth> HttpAuth::make(HttpClients clients, std::shared_ptr<AccessTokens> tokens) {
    auto out = std::make_shared<HttpAuth>();
    out->clients_ = std::move(clients);
    out->tokens_ = std::move(tokens);
    if (!out->tokens_) return out;
    const AccessTokenSettings& s = out->tokens_->settings();
    const size_t authority = s.resource.find("://") + 3;
    const size_t slash = s.resource.find('/', authority);
    const std::string origin = s.resource.substr(0, slash);
    out->publicPath_ = slash == std::string::npos ? std::string() : s.resource.substr(slash);
    while (out->publicPath_.ends_with('/')) out->publicPath_.pop_back();
    out->metadataURL_ = origin + std::string(kMetadataPath) + out->publicPath_;
    for (const std::string& scope : s.scopes) out->scopes_ += (out->scopes_.empty() ? "" : " ") + scope;

    json::Array servers{json::Value(s.issuer)}, scopes, methods{json::Value("header")};
    for (const std::string& scope : s.scopes) scopes.emplace_back(scope);
    json::Object doc;
    doc.set("resource", json::Value(s.resource));
    doc.set("authorization_servers", json::Value(std::move(servers)));
    doc.set("scopes_supported", json::Value(std::move(scopes)));
    doc.set("bearer_methods_supported", json::Value(std::move(methods)));
    out->metadata_ = json::encode(json::Value(std::move(doc)), json::WriteOptions{});
    return out;
}

bool HttpAuth::whenKeysFetched(std::function<void()> then) const {
    if (!tokens_) {
        then();
        return true;
    }
    return tokens_->whenFetched(std::move(then));
}

HttpAuth::Judged HttpAuth::authenticate(std::optional<std::string_view> authorization, bool final) const {
    if (!required()) return Judged{Outcome::Allowed, {}};
    if (!authorization) return Judged{Outcome::NoCredentials, {}, "missing_token"};
    if (tokens_) {
        const std::string token = bearerToken(*authorization);
        if (!token.empty()) {
            AccessTokens::Checked got = tokens_->check(token, final);
            switch (got.verdict) {
                case AccessTokens::Verdict::Valid: return Judged{Outcome::Allowed, std::move(got.who)};
                case AccessTokens::Verdict::InsufficientScope:
                    return Judged{Outcome::InsufficientScope, std::move(got.who), "insufficient_scope"};
                case AccessTokens::Verdict::Invalid:
                    return Judged{Outcome::InvalidToken, {},
                                  got.why.find("expired") != std::string::npos ? "expired_token" : "invalid_token"};
                case AccessTokens::Verdict::KeysUnavailable:
                    return Judged{Outcome::Unavailable, {}, "keys_unavailable"};
                case AccessTokens::Verdict::Pending: return Judged{Outcome::Pending, {}, "keys_unavailable"};
                case AccessTokens::Verdict::NotOurs: break;
            }
        }
    }
    if (auto name = clients_.authenticate(authorization)) return Judged{Outcome::Allowed, Identity{*name, "", false}};
    return Judged{Outcome::InvalidToken, {}, std::string(HttpClients::refusal(authorization))};
}

std::string HttpAuth::challenge(Outcome outcome) const {
    std::string out = tokens_ ? "Bearer resource_metadata=\"" + metadataURL_ + "\", scope=\"" + scopes_ + "\""
                              : std::string(R"(Bearer realm="kavrel")");
    if (outcome == Outcome::InvalidToken) out += R"(, error="invalid_token")";
    if (outcome == Outcome::InsufficientScope) out += R"(, error="insufficient_scope")";
    return out;
}

std::optional<std::string> HttpAuth::metadataFor(std::string_view path) const {
    if (!tokens_ || !path.starts_with(kMetadataPath)) return std::nullopt;
    std::string_view rest = path.substr(kMetadataPath.size());
    if (rest.empty() || rest == "/" || rest == publicPath_ || rest == kLocalEndpoint) return metadata_;
    return std::nullopt;
}

}  // namespace mcp
