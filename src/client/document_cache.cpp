#include "client/document_cache.h"

#include <algorithm>
#include <utility>

#include "base/sha256.h"
#include "base/text.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

// The headers a copy keeps; Date and Age belong to the message that carried
// them and are read from each answer alone.
// Copies of other credentials (a token file renewed while a server runs) are
// not kept for ever: past this many, the copy fetched longest ago goes.
constexpr size_t kMaxCopies = 32;

constexpr std::string_view kKept[] = {"cache-control", "expires", "etag", "last-modified"};

bool kept(std::string_view name) {
    const std::string lower = platform::lowerASCII(name);
    return std::find(std::begin(kKept), std::end(kKept), lower) != std::end(kKept);
}

Headers keptHeaders(const Headers& from) {
    Headers out;
    for (const auto& h : from)
        if (kept(h.first)) out.push_back(h);
    return out;
}

// `held` updated by a 304's headers: every kept field the 304 carries replaces
// the fields of that name.
Headers updated(const Headers& held, const Headers& fresh) {
    Headers out;
    for (const auto& h : held) {
        const std::string name = platform::lowerASCII(h.first);
        const bool replaced = std::any_of(fresh.begin(), fresh.end(), [&](const auto& f) {
            return platform::lowerASCII(f.first) == name;
        });
        if (!replaced) out.push_back(h);
    }
    for (const auto& h : fresh)
        if (kept(h.first)) out.push_back(h);
    return out;
}

std::string headerValue(const Headers& headers, std::string_view name) {
    const std::string* v = findHeader(headers, name);
    return v ? std::string(platform::trimBlanks(*v)) : std::string();
}

std::string cacheKey(const Service& service, std::string_view credential, std::string_view path) {
    // The credential's digest, salted so that it is no plain hash of the token.
    std::string salted = "kavrel document cache\n";
    salted += credential;
    return service.baseURL() + "\n" + platform::hexDigest(platform::sha256(salted)) + "\n" + std::string(path);
}

}  // namespace

Result<std::shared_ptr<const std::string>> DocumentCache::get(Service& service, const std::string& path,
                                                              std::string_view credential, std::stop_token stop) {
    using steady = std::chrono::steady_clock;
    const std::string key = cacheKey(service, credential, path);
    Copy held;
    {
        platform::MutexLock lock(mu_);
        if (auto it = copies_.find(key); it != copies_.end()) {
            if (!it->second.revalidate && steady::now() < it->second.freshUntil) return it->second.body;
            held = it->second;
        }
    }
    Headers conditions;
    const std::string etag = headerValue(held.headers, "ETag");
    const std::string lastModified = headerValue(held.headers, "Last-Modified");
    if (held.body && !etag.empty()) conditions.emplace_back("If-None-Match", etag);
    else if (held.body && !lastModified.empty()) conditions.emplace_back("If-Modified-Since", lastModified);

    const auto askedWall = WallClock::now();
    const auto asked = steady::now();
    auto resp = service.conditionalGet(path, conditions, std::move(stop));
    if (!resp) return fail(resp.error());
    const auto arrivedWall = WallClock::now();
    const auto arrived = steady::now();

    Copy next;
    if (resp->status == 304) {
        if (conditions.empty()) return fail("unexpected HTTP 304 for " + path);
        const std::string named = headerValue(resp->headers, "ETag");
        if (!named.empty() && !etag.empty() && !sameEntityTag(named, etag))
            return fail("HTTP 304 for " + path + " names ETag " + named + ", not the copy's");
        next.body = held.body;
        next.headers = updated(held.headers, resp->headers);
    } else {
        next.body = std::make_shared<const std::string>(std::move(resp->body));
        next.headers = keptHeaders(resp->headers);
    }
    // Freshness from the kept fields and this answer's own Date and Age.
    Headers judged = next.headers;
    for (const auto& h : resp->headers) {
        const std::string name = platform::lowerASCII(h.first);
        if (name == "date" || name == "age") judged.push_back(h);
    }
    const Freshness f = freshnessOf(judged, askedWall, arrivedWall);
    next.revalidate = f.revalidate;
    next.freshUntil = arrived + std::chrono::duration_cast<steady::duration>(f.remaining);
    next.asked = asked;
    const bool validated = !headerValue(next.headers, "ETag").empty() || !headerValue(next.headers, "Last-Modified").empty();
    const bool keep = f.store && (validated || (!f.revalidate && f.remaining > WallClock::duration::zero()));

    platform::MutexLock lock(mu_);
    auto it = copies_.find(key);
    // Of two answers in flight at once, the one asked for later stands.
    if (it != copies_.end() && it->second.asked > asked) return next.body;
    if (!keep) {
        if (it != copies_.end()) copies_.erase(it);
    } else {
        if (it == copies_.end() && copies_.size() >= kMaxCopies) {
            copies_.erase(std::min_element(copies_.begin(), copies_.end(), [](const auto& a, const auto& b) {
                return a.second.asked < b.second.asked;
            }));
        }
        copies_.insert_or_assign(key, std::move(next));
        return copies_.at(key).body;
    }
    return next.body;
}

}  // namespace client
