// document_cache.h
// The service's public documents (the catalog, the OpenAPI document) as a client
// last received them, kept by the rules of HTTP caching for a private cache
// (freshness.h): while a copy is fresh it is the answer and nothing is sent;
// once stale it is asked about with a conditional request (If-None-Match with
// its ETag, else If-Modified-Since with its Last-Modified) and a 304 answer
// stands for the copy, its freshness renewed from the 304's headers. A copy
// marked no-store is never kept; one marked no-cache, or without freshness
// information, is asked about at every use; one with neither a validator nor
// a freshness lifetime is dropped (it could only be downloaded again).
//
// Copies are kept apart by the service's base URL and by the credential the
// client calls with: a copy is never served to a client of another service or
// another credential. Only a digest of the credential is kept, never the
// credential. Copies live as long as the cache (at most 32 of them, the one
// fetched longest ago making room) and are shared, never copied, with the
// callers. Thread-safe (several clients may share one cache): the lock
// guards the copies only, never an exchange.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "client/freshness.h"
#include "client/service.h"

namespace client {

class DocumentCache {
public:
    // The document at `path` of `service` (a GET without credentials) as of
    // now, for a client calling with `credential` (the token, or whatever tells
    // its credential from another's; only its digest is kept). Returns the
    // fresh copy held, without a request; else the answer to a request,
    // conditional when a copy with a validator is held. Errors as
    // Service::conditionalGet's (a status outside 200-299 and 304; "request
    // failed: %w"); "unexpected HTTP 304 for %s" when the request named no copy,
    // or "HTTP 304 for %s names ETag %s, not the copy's" when the 304 names
    // another copy: nothing is kept or returned then.
    platform::Result<std::shared_ptr<const std::string>> get(Service& service, const std::string& path,
                                                             std::string_view credential = {},
                                                             std::stop_token stop = {});

private:
    struct Copy {
        std::shared_ptr<const std::string> body;
        // The headers that decide its freshness and validation: Cache-Control,
        // Expires, ETag and Last-Modified, as last received or updated by a 304.
        Headers headers;
        bool revalidate = true;
        std::chrono::steady_clock::time_point freshUntil{};
        std::chrono::steady_clock::time_point asked{};  // when the request that brought it went out
    };

    platform::Mutex mu_;
    std::map<std::string, Copy, std::less<>> copies_ GUARDED_BY(mu_);
};

}  // namespace client
