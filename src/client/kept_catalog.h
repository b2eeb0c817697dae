// kept_catalog.h
// The catalog as a client keeps it between calls: the bytes the service sent
// (document_cache.h decides how long they stand), decoded once and with its
// tool names derived once, so that a call resolves its tool without decoding
// the catalog again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "client/catalog.h"
#include "client/tool_names.h"

namespace client {

struct KeptCatalog {
    KeptCatalog(std::shared_ptr<const std::string> bytes, std::vector<CatalogEndpoint> endpoints);

    std::shared_ptr<const std::string> bytes;
    std::vector<CatalogEndpoint> endpoints;  // in the service's order; none when it sent none
    ToolNames names;                         // of `endpoints`
};

// The last catalog decoded, reused while the bytes are the same. Thread-safe.
class CatalogMemo {
public:
    // `bytes` decoded, or the catalog decoded from the same bytes before.
    // Errors: "catalog response was invalid: %w".
    platform::Result<std::shared_ptr<const KeptCatalog>> of(std::shared_ptr<const std::string> bytes);

private:
    platform::Mutex mu_;
    std::shared_ptr<const KeptCatalog> last_ GUARDED_BY(mu_);
};

}  // namespace client
