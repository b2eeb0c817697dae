// document_cache.h
// The service's public documents (the catalog, the OpenAPI document) as a client
// last received them, so that asking again costs a conditional request and, while
// a document is unchanged, no download: the request carries If-None-Match with the
// document's ETag, or If-Modified-Since with its Last-Modified when it has no ETag,
// and a 304 answer stands for the copy held. Copies live as long as the cache (the
// client's, so the MCP server's whole run) and are shared, never copied, with the
// callers. Thread-safe: the lock guards the copies only, never an exchange.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "client/service.h"

namespace client {

class DocumentCache {
public:
    // The document at `path` (a GET without credentials), current as of this call.
    // A 200 answer is returned and kept when it carries an ETag or Last-Modified
    // (a copy without either is dropped: it could only be downloaded again); a 304
    // answer returns the copy held. Errors as Service::request's: a status outside
    // 200-299, or "unexpected HTTP 304 for %s" when no copy was asked about.
    platform::Result<std::shared_ptr<const std::string>> get(Service& service, const std::string& path);

private:
    struct Copy {
        std::shared_ptr<const std::string> body;
        std::string etag;
        std::string lastModified;
    };

    platform::Mutex mu_;
    std::map<std::string, Copy, std::less<>> copies_ GUARDED_BY(mu_);
};

}  // namespace client
