#include "mcp/http_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"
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
