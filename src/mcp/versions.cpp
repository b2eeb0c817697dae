#include "mcp/versions.h"

#include <utility>

namespace mcp {

namespace {

constexpr std::pair<ProtocolVersion, std::string_view> kVersions[] = {
    {ProtocolVersion::v2024_11_05, "2024-11-05"},
    {ProtocolVersion::v2025_03_26, "2025-03-26"},
    {ProtocolVersion::v2025_06_18, "2025-06-18"},
    {ProtocolVersion::v2025_11_25, "2025-11-25"},
    {ProtocolVersion::v2026_07_28, "2026-07-28"},
};

}  // namespace

std::string_view versionName(ProtocolVersion v) {
    for (const auto& [version, name] : kVersions)
        if (version == v) return name;
    return {};
}

std::optional<ProtocolVersion> supportedVersion(std::string_view requested) {
    for (const auto& [version, name] : kVersions)
        if (name == requested) return version;
    return std::nullopt;
}

const std::vector<std::string_view>& versionNames() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& entry : kVersions) out.insert(out.begin(), entry.second);
        return out;
    }();
    return names;
}

ProtocolVersion negotiateVersion(std::optional<std::string_view> requested) {
    if (requested) {
        if (auto v = supportedVersion(*requested); v && !isStateless(*v)) return *v;
    }
    return kLatestProtocolVersion;
}

}  // namespace mcp
