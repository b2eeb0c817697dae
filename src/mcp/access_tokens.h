// access_tokens.h
// OAuth access tokens as a resource server checks them: JWTs in the profile of
// RFC 9068, signed by a key of the issuer's key set (a JWK Set fetched and
// kept here), for this resource, with the scopes it requires.
//
// A token is the issuer's when it is a JWT whose payload names the issuer in
// `iss`; any other text is not judged here (it may be a static token). The
// issuer's token is valid only with: `alg` RS256, PS256, ES256 or EdDSA (never
// "none", never an HMAC) and a key of the key set that fits it, chosen by
// `kid` (every fitting key when the token names none); no `crit`; `typ`, when
// present, "at+jwt" or "application/at+jwt"; `exp` (required), `nbf` and `iat`
// within 60 s of clock skew; `aud` (a string or an array) holding the resource
// exactly; a non-empty `sub`. A key the token names itself (`jku`, `x5u`,
// `jwk`, `x5c`) is ignored and never fetched. Scopes come from `scope` (space
// separated) or else `scp` (an array of strings); every required one must be
// there.
//
// The key set is fetched by a thread of this object's own, never by a caller
// of check(): first when it is made, then again once it is older than its
// Cache-Control max-age (60 s to 24 h; 10 min without one), the keys kept
// meanwhile serving until the new ones come. A `kid` not in the kept set
// fetches it again at most once per 30 s, so a rotated key is taken within a
// minute and a flood of unknown kids costs one fetch. When fetches fail, the
// keys last fetched serve for up to 24 h after their fetch; with none, every
// token of the issuer is refused as KeysUnavailable (fail closed). A failed
// fetch is not tried again for 5 s.
//
// Valid tokens are remembered by their SHA-256 (up to 10,000, forgotten when
// the key set changes) until their `exp` and while the keys that checked them
// serve, so a client that sends one token on every request has its signature
// checked once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sha256.h"
#include "os/crypto.h"

namespace mcp {

// Who a request authenticated as: a static token's client name, or an access
// token's `sub` with the OAuth client it was issued to (`client_id`, else
// `azp`; empty when it names none).
struct Identity {
    std::string name;
    std::string clientId;
    bool oauth = false;  // from an access token
};

struct AccessTokenSettings {
    std::string issuer;                // `iss`, exactly
    std::string resource;              // in `aud`, exactly
    std::vector<std::string> scopes;   // each required
};

struct KeySetText {
    std::string body;
    std::chrono::seconds maxAge{0};  // 0: none given
};

class AccessTokens {
public:
    // Fetches the key set; called by one thread at a time, ending early once
    // `stop` is requested.
    using FetchKeySet = std::function<platform::Result<KeySetText>(std::stop_token stop)>;
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
    using WallNow = std::function<std::chrono::system_clock::time_point()>;
    // Told, in one line, of each failed fetch and of the first success after
    // a failure or at start ("the key set of ISSUER: N keys"); on the fetching
    // thread.
    using Note = std::function<void(const std::string& line)>;

    // Starts the fetching thread, which fetches the key set at once.
    AccessTokens(AccessTokenSettings settings, FetchKeySet fetch, Note note = {}, SteadyNow steady = {},
                 WallNow wall = {});
    // Stops the fetching thread, ending the fetch under way; whatever waits in
    // whenFetched is dropped without running.
    ~AccessTokens();
    AccessTokens(const AccessTokens&) = delete;
    AccessTokens& operator=(const AccessTokens&) = delete;

    enum class Verdict {
        Valid,
        NotOurs,            // not a JWT of the issuer
        Invalid,            // the issuer's, refused
        InsufficientScope,  // valid, without a required scope
        KeysUnavailable,    // the key set cannot be had
        Pending,            // judged once the key set fetch under way ends
    };
    struct Checked {
        Verdict verdict = Verdict::NotOurs;
        Identity who;       // for Valid and InsufficientScope
        std::string why;    // for Invalid, KeysUnavailable: one line
    };
    // Thread-safe and never waits for the network. Pending when the token's
    // key may come with a fetch under way (no key set yet, or an unknown kid
    // that may fetch); `final` (after whenFetched) never answers Pending nor
    // asks for a fetch.
    Checked check(std::string_view token, bool final = false) const;
    // Runs `then` once the fetch asked for or under way has ended (at once,
    // on this thread, when none is), else on the fetching thread; false, and
    // `then` dropped, when 1024 are waiting already.
    bool whenFetched(std::function<void()> then) const;

    const AccessTokenSettings& settings() const { return settings_; }
    // Key set fetches tried so far.
    uint64_t keySetFetches() const;

private:
    struct Key {
        std::string kid;
        std::string alg;  // empty: any that fits
        platform::PublicKey key;
    };
    struct KeySet {
        std::vector<Key> keys;
        std::chrono::steady_clock::time_point fetched;
        std::chrono::steady_clock::time_point expires;
    };
    struct Remembered {
        Identity who;
        bool scoped = false;
        std::chrono::system_clock::time_point expires;
    };

    // The keys to judge a token of `kid` by (empty kid: no kid), asking for a
    // fetch as the rules say; null with `pending` when a fetch may bring them,
    // null alone when there are none.
    std::shared_ptr<const KeySet> keysFor(std::string_view kid, bool final, bool* pending) const;
    void wantFetch() const REQUIRES(mu_);
    void fetchLoop(std::stop_token stop);
    // The key set in `text`, or nothing (and `why`).
    std::shared_ptr<KeySet> readKeySet(const KeySetText& text, std::string* why) const;

    const AccessTokenSettings settings_;
    const FetchKeySet fetch_;
    const Note note_;
    const SteadyNow steady_;
    const WallNow wall_;

    mutable platform::Mutex mu_;
    mutable std::condition_variable_any wake_;
    mutable std::shared_ptr<const KeySet> keys_ GUARDED_BY(mu_);
    mutable std::map<platform::Sha256Digest, Remembered> remembered_ GUARDED_BY(mu_);
    mutable bool wanted_ GUARDED_BY(mu_) = true;  // the first fetch, at once
    mutable bool inFlight_ GUARDED_BY(mu_) = false;
    mutable std::vector<std::function<void()>> waiting_ GUARDED_BY(mu_);
    mutable uint64_t fetchesTried_ GUARDED_BY(mu_) = 0;
    mutable std::chrono::steady_clock::time_point lastUnknownKid_ GUARDED_BY(mu_){};
    mutable bool triedUnknownKid_ GUARDED_BY(mu_) = false;
    mutable std::chrono::steady_clock::time_point lastFailure_ GUARDED_BY(mu_){};
    mutable bool failedOnce_ GUARDED_BY(mu_) = false;
    std::jthread fetcher_;  // last: stopped and joined first
};

}  // namespace mcp
