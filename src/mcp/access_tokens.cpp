#include "mcp/access_tokens.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "json/json.h"

namespace mcp {

namespace {

using namespace std::chrono_literals;

constexpr auto kSkew = 60s;
constexpr auto kUnknownKidEvery = 30s;
constexpr auto kRetryAfterFailure = 5s;
constexpr auto kStaleLimit = 24h;
constexpr auto kDefaultMaxAge = std::chrono::seconds(600);
constexpr auto kMinMaxAge = std::chrono::seconds(60);
constexpr auto kMaxMaxAge = std::chrono::seconds(86400);
constexpr size_t kMaxRemembered = 10000;
constexpr size_t kMaxWaiting = 1024;
constexpr size_t kMaxSubBytes = 255;

int base64URLValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// base64url without padding, as JOSE writes it; nothing for any other text.
std::optional<std::string> decodeBase64URL(std::string_view s) {
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(s.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = base64URLValue(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over must be zero, so that one value has one spelling.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<platform::SignatureAlgorithm> algorithmNamed(std::string_view alg) {
    if (alg == "RS256") return platform::SignatureAlgorithm::RS256;
    if (alg == "PS256") return platform::SignatureAlgorithm::PS256;
    if (alg == "ES256") return platform::SignatureAlgorithm::ES256;
    if (alg == "EdDSA") return platform::SignatureAlgorithm::EdDSA;
    return std::nullopt;
}

const json::Node* member(const json::Node& obj, std::string_view key) { return obj.asObject().find(key); }

std::string stringMember(const json::Node& obj, std::string_view key) {
    const json::Node* n = member(obj, key);
    return n != nullptr && n->isString() ? std::string(n->asString()) : std::string();
}

std::optional<std::string> decodedMember(const json::Node& obj, std::string_view key) {
    const json::Node* n = member(obj, key);
    if (n == nullptr || !n->isString()) return std::nullopt;
    return decodeBase64URL(n->asString());
}

// One key of a JWK Set, or nothing for a key this server does not use (another
// type or curve, an encryption key, bad parameters).
std::optional<platform::PublicKey> publicKeyOf(const json::Node& jwk) {
    const std::string kty = stringMember(jwk, "kty");
    const std::string crv = stringMember(jwk, "crv");
    platform::Result<platform::PublicKey> key = platform::fail("unsupported key");
    if (kty == "RSA") {
        auto n = decodedMember(jwk, "n"), e = decodedMember(jwk, "e");
        if (n && e) key = platform::PublicKey::rsa(*n, *e);
    } else if (kty == "EC" && crv == "P-256") {
        auto x = decodedMember(jwk, "x"), y = decodedMember(jwk, "y");
        if (x && y) key = platform::PublicKey::p256(*x, *y);
    } else if (kty == "OKP" && crv == "Ed25519") {
        if (auto x = decodedMember(jwk, "x")) key = platform::PublicKey::ed25519(*x);
    }
    if (!key) return std::nullopt;
    return std::move(*key);
}

// A NumericDate claim as seconds since the epoch; nothing when absent, false
// in `ok` when present but not a number.
std::optional<double> dateClaim(const json::Node& payload, std::string_view key, bool& ok) {
    const json::Node* n = member(payload, key);
    if (n == nullptr) return std::nullopt;
    if (!n->isNumber()) {
        ok = false;
        return std::nullopt;
    }
    return n->asDouble();
}

bool visibleText(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

AccessTokens::AccessTokens(AccessTokenSettings settings, FetchKeySet fetch, Note note, SteadyNow steady,
                           WallNow wall)
    : settings_(std::move(settings)),
      fetch_(std::move(fetch)),
      note_(note ? std::move(note) : Note([](const std::string&) {})),
      steady_(steady ? std::move(steady) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      wall_(wall ? std::move(wall) : WallNow([] { return std::chrono::system_clock::now(); })),
      fetcher_([this](std::stop_token stop) { fetchLoop(stop); }) {}

AccessTokens::~AccessTokens() {
    fetcher_.request_stop();
    wake_.notify_all();
}

uint64_t AccessTokens::keySetFetches() const {
    platform::MutexLock lock(mu_);
    return fetchesTried_;
}

void AccessTokens::wantFetch() const {
    wanted_ = true;
    wake_.notify_all();
}

bool AccessTokens::whenFetched(std::function<void()> then) const {
    {
        platform::MutexLock lock(mu_);
        if (wanted_ || inFlight_) {
            if (waiting_.size() >= kMaxWaiting) return false;
            waiting_.push_back(std::move(then));
            return true;
        }
    }
    then();
    return true;
}

std::shared_ptr<AccessTokens::KeySet> AccessTokens::readKeySet(const KeySetText& text, std::string* why) const {
    auto doc = json::Document::parse(text.body);
    const json::Node* list = doc ? member(doc->root(), "keys") : nullptr;
    if (list == nullptr || !list->isArray()) {
        *why = "the issuer's key set is not a JWK Set";
        return nullptr;
    }
    auto made = std::make_shared<KeySet>();
    for (const json::Node& jwk : list->asArray()) {
        if (!jwk.isObject()) continue;
        if (const json::Node* use = member(jwk, "use"); use != nullptr && use->asString() != "sig") continue;
        const std::string alg = stringMember(jwk, "alg");
        if (!alg.empty() && !algorithmNamed(alg)) continue;
        auto key = publicKeyOf(jwk);
        if (!key) continue;
        made->keys.push_back(Key{stringMember(jwk, "kid"), alg, std::move(*key)});
    }
    if (made->keys.empty()) {
        *why = "the issuer's key set holds no key this server can use";
        return nullptr;
    }
    auto age = text.maxAge > std::chrono::seconds(0) ? text.maxAge : kDefaultMaxAge;
    age = std::clamp(age, kMinMaxAge, kMaxMaxAge);
    made->fetched = steady_();
    made->expires = made->fetched + age;
    return made;
}

void AccessTokens::fetchLoop(std::stop_token stop) {
    for (;;) {
        std::vector<std::function<void()>> ready;
        {
            platform::MutexLock lock(mu_);
            wake_.wait(lock.native(), stop, [&]() REQUIRES(mu_) { return wanted_; });
            if (stop.stop_requested()) {
                waiting_.clear();
                return;
            }
            wanted_ = false;
            inFlight_ = true;
        }
        std::string why;
        std::shared_ptr<KeySet> made;
        auto text = fetch_(stop);
        if (text) made = readKeySet(*text, &why);
        else why = text.error().message();
        bool told = false;
        {
            platform::MutexLock lock(mu_);
            ++fetchesTried_;
            inFlight_ = false;
            if (made) {
                told = keys_ == nullptr || failedOnce_;
                if (told) why = platform::itoa(int64_t(made->keys.size())) + (made->keys.size() == 1 ? " key" : " keys");
                keys_ = std::move(made);
                remembered_.clear();
                failedOnce_ = false;
            } else {
                told = true;
                failedOnce_ = true;
                lastFailure_ = steady_();
            }
            // Those that wait for a fetch asked for meanwhile wait on.
            if (!wanted_) {
                ready = std::move(waiting_);
                waiting_.clear();
            }
        }
        if (told && !stop.stop_requested()) note_("the key set of " + settings_.issuer + ": " + why);
        for (auto& then : ready) then();
    }
}

std::shared_ptr<const AccessTokens::KeySet> AccessTokens::keysFor(std::string_view kid, bool final,
                                                                  bool* pending) const {
    auto holds = [&](const KeySet& set) {
        if (kid.empty()) return true;
        return std::any_of(set.keys.begin(), set.keys.end(), [&](const Key& k) { return k.kid == kid; });
    };
    platform::MutexLock lock(mu_);
    const auto now = steady_();
    const bool coming = wanted_ || inFlight_;
    const bool failedLately = failedOnce_ && now - lastFailure_ < kRetryAfterFailure;
    std::shared_ptr<const KeySet> keys = keys_;
    if (keys && now - keys->fetched >= kStaleLimit) keys = nullptr;
    if (!keys) {
        if (final) return nullptr;
        if (!coming && !failedLately) wantFetch();
        *pending = coming || !failedLately;
        return nullptr;
    }
    // An old key set serves while the next one is fetched.
    if (now >= keys->expires && !coming && !failedLately) wantFetch();
    if (holds(*keys) || final) return keys;
    // An unknown kid: the key set may have been rotated.
    if (coming) {
        *pending = true;
        return nullptr;
    }
    if (triedUnknownKid_ && now - lastUnknownKid_ < kUnknownKidEvery) return keys;
    triedUnknownKid_ = true;
    lastUnknownKid_ = now;
    wantFetch();
    *pending = true;
    return nullptr;
}

AccessTokens::Checked AccessTokens::check(std::string_view token, bool final) const {
    Checked out;
    const size_t dot1 = token.find('.');
    const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return out;
    auto headerText = decodeBase64URL(token.substr(0, dot1));
    auto payloadText = decodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!headerText || !payloadText) return out;
    auto header = json::Document::parse(*headerText);
    auto payload = json::Document::parse(*payloadText);
    if (!header || !payload || !header->root().isObject() || !payload->root().isObject()) return out;
    const json::Node* iss = member(payload->root(), "iss");
    if (iss == nullptr || !iss->isString() || iss->asString() != settings_.issuer) return out;

    // The issuer's token from here on: refused, never tried as anything else.
    auto refuse = [&](std::string why) {
        out.verdict = Verdict::Invalid;
        out.why = std::move(why);
        return out;
    };
    const auto wall = wall_();
    const platform::Sha256Digest digest = platform::sha256(token);
    {
        platform::MutexLock lock(mu_);
        // Remembered only while the keys that checked it may still serve.
        const bool keysServe = keys_ && steady_() - keys_->fetched < kStaleLimit;
        if (auto it = remembered_.find(digest); keysServe && it != remembered_.end()) {
            if (wall <= it->second.expires) {
                out.verdict = it->second.scoped ? Verdict::Valid : Verdict::InsufficientScope;
                out.who = it->second.who;
                return out;
            }
            // Past its exp, or remembered a day: judged anew below.
            remembered_.erase(it);
        }
    }

    const json::Node& h = header->root();
    const json::Node& p = payload->root();
    const std::string algName = stringMember(h, "alg");
    auto alg = algorithmNamed(algName);
    if (!alg) return refuse("the token's algorithm " + (algName.empty() ? std::string("(none)") : algName) +
                            " is not accepted");
    if (member(h, "crit") != nullptr) return refuse("the token has critical header parameters");
    if (const json::Node* typ = member(h, "typ"); typ != nullptr) {
        const std::string t = platform::lowerASCII(typ->asString());
        if (!typ->isString() || (t != "at+jwt" && t != "application/at+jwt"))
            return refuse("the token's typ is not at+jwt");
    }
    const json::Node* kidNode = member(h, "kid");
    if (kidNode != nullptr && !kidNode->isString()) return refuse("the token's kid is not a string");
    const std::string kid = kidNode != nullptr ? std::string(kidNode->asString()) : std::string();
    auto signature = decodeBase64URL(token.substr(dot2 + 1));
    if (!signature) return refuse("the token's signature is not base64url");

    bool pending = false;
    auto keys = keysFor(kid, final, &pending);
    if (!keys) {
        out.verdict = pending ? Verdict::Pending : Verdict::KeysUnavailable;
        if (!pending) out.why = "the issuer's key set cannot be fetched";
        return out;
    }
    const std::string_view signedPart = token.substr(0, dot2);
    bool verified = false, known = false;
    for (const Key& k : keys->keys) {
        if (!kid.empty() && k.kid != kid) continue;
        known = true;
        if (!k.key.fits(*alg) || (!k.alg.empty() && k.alg != algName)) continue;
        auto ok = k.key.verify(*alg, signedPart, *signature);
        if (ok && *ok) {
            verified = true;
            break;
        }
    }
    if (!known) return refuse("the token's key " + kid + " is not in the issuer's key set");
    if (!verified) return refuse("the token's signature does not verify");

    bool datesOK = true;
    auto exp = dateClaim(p, "exp", datesOK);
    auto nbf = dateClaim(p, "nbf", datesOK);
    auto iat = dateClaim(p, "iat", datesOK);
    if (!datesOK) return refuse("the token's exp, nbf or iat is not a number");
    if (!exp) return refuse("the token has no exp");
    const double now = std::chrono::duration<double>(wall.time_since_epoch()).count();
    const double skew = std::chrono::duration<double>(kSkew).count();
    if (now > *exp + skew) return refuse("the token has expired");
    if (nbf && now + skew < *nbf) return refuse("the token is not valid yet");
    if (iat && now + skew < *iat) return refuse("the token was issued in the future");

    bool forUs = false;
    if (const json::Node* aud = member(p, "aud"); aud != nullptr) {
        if (aud->isString()) forUs = aud->asString() == settings_.resource;
        for (const json::Node& a : aud->asArray()) forUs = forUs || (a.isString() && a.asString() == settings_.resource);
    }
    if (!forUs) return refuse("the token is not for " + settings_.resource);

    const std::string sub = stringMember(p, "sub");
    if (sub.empty() || sub.size() > kMaxSubBytes || !visibleText(sub))
        return refuse("the token's sub is missing or not a name");
    out.who.name = sub;
    out.who.clientId = stringMember(p, "client_id");
    if (out.who.clientId.empty()) out.who.clientId = stringMember(p, "azp");
    if (!visibleText(out.who.clientId) || out.who.clientId.size() > kMaxSubBytes) out.who.clientId.clear();
    out.who.oauth = true;

    std::vector<std::string_view> granted;
    if (const json::Node* scope = member(p, "scope"); scope != nullptr && scope->isString()) {
        for (std::string_view rest = scope->asString(); !rest.empty();) {
            size_t sp = rest.find(' ');
            if (sp != 0) granted.push_back(rest.substr(0, sp));
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
    } else if (const json::Node* scp = member(p, "scp"); scp != nullptr) {
        for (const json::Node& s : scp->asArray()) {
            if (s.isString()) granted.push_back(s.asString());
        }
    }
    bool scoped = true;
    for (const std::string& need : settings_.scopes)
        scoped = scoped && std::find(granted.begin(), granted.end(), need) != granted.end();
    out.verdict = scoped ? Verdict::Valid : Verdict::InsufficientScope;

    platform::MutexLock lock(mu_);
    if (remembered_.size() >= kMaxRemembered) remembered_.clear();
    // Remembered a day at most, whatever far future its exp names.
    const double untilSeconds = std::min(*exp + skew, now + 86400.0);
    const auto until = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(untilSeconds)));
    remembered_[digest] = Remembered{out.who, scoped, until};
    return out;
}

}  // namespace mcp
