#include "client/document_cache.h"

#include <utility>

#include "base/text.h"

namespace client {

using platform::fail;
using platform::Result;

Result<std::shared_ptr<const std::string>> DocumentCache::get(Service& service, const std::string& path) {
    Copy held;
    {
        platform::MutexLock lock(mu_);
        if (auto it = copies_.find(path); it != copies_.end()) held = it->second;
    }
    Headers conditions;
    if (held.body && !held.etag.empty()) conditions.emplace_back("If-None-Match", held.etag);
    else if (held.body && !held.lastModified.empty()) conditions.emplace_back("If-Modified-Since", held.lastModified);

    auto resp = service.conditionalGet(path, conditions);
    if (!resp) return fail(resp.error());
    if (resp->status == 304) {
        if (conditions.empty()) return fail("unexpected HTTP 304 for " + path);
        return held.body;
    }
    Copy fresh;
    fresh.body = std::make_shared<const std::string>(std::move(resp->body));
    if (const std::string* v = findHeader(resp->headers, "ETag")) fresh.etag = std::string(platform::trimBlanks(*v));
    if (const std::string* v = findHeader(resp->headers, "Last-Modified"))
        fresh.lastModified = std::string(platform::trimBlanks(*v));
    platform::MutexLock lock(mu_);
    if (fresh.etag.empty() && fresh.lastModified.empty()) copies_.erase(path);
    else copies_.insert_or_assign(path, fresh);
    return fresh.body;
}

}  // namespace client
