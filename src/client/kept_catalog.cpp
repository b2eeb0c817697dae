#include "client/kept_catalog.h"

#include <utility>

namespace client {

KeptCatalog::KeptCatalog(std::shared_ptr<const std::string> bytes, std::vector<CatalogEndpoint> endpoints)
    : bytes(std::move(bytes)), endpoints(std::move(endpoints)), names(this->endpoints) {}

platform::Result<std::shared_ptr<const KeptCatalog>> CatalogMemo::of(std::shared_ptr<const std::string> bytes) {
    {
        platform::MutexLock lock(mu_);
        if (last_ && (last_->bytes == bytes || *last_->bytes == *bytes)) return last_;
    }
    auto decoded = decodeCatalog(*bytes);
    if (!decoded) return platform::failWrap("catalog response was invalid", decoded.error());
    auto kept = std::make_shared<const KeptCatalog>(
        std::move(bytes), decoded->Endpoints ? std::move(*decoded->Endpoints) : std::vector<CatalogEndpoint>{});
    platform::MutexLock lock(mu_);
    last_ = kept;
    return kept;
}

}  // namespace client
