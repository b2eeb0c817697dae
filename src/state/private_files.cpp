#include "state/private_files.h"

#include "os/fs.h"

namespace state {

using platform::Result;

Result<void> ensurePrivateDir(const std::string& path) {
    if (auto made = platform::mkdirAll(path, 0700); !made) return made;
    auto info = platform::statPath(path);
    if (!info) return platform::fail(info.error());
    if (!info->isDir()) return platform::fail(path + " is not a directory");
    if ((info->perm() & 077) != 0) {
        return platform::fail("state directory " + path + " is too permissive; require mode 0700");
    }
    return {};
}

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kBodyPrefix = ".request-body-";
constexpr std::string_view kBodySuffix = ".json";

// The decimal form of a 32-bit value, as the random part of a name is written.
bool isRandomPart(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isBodyFileName(std::string_view name) {
    return name.starts_with(kBodyPrefix) && name.ends_with(kBodySuffix) &&
           name.size() > kBodyPrefix.size() + kBodySuffix.size() &&
           isRandomPart(name.substr(kBodyPrefix.size(), name.size() - kBodyPrefix.size() - kBodySuffix.size()));
}

bool isOrphanCandidate(std::string_view name) {
    return (name.starts_with(kTempPrefix) && isRandomPart(name.substr(kTempPrefix.size()))) ||
           isBodyFileName(name);
}

}  // namespace

Result<void> atomicWrite(const std::string& path, std::string_view data, uint32_t perm) {
    const std::string dir = platform::dirName(path);
    if (auto ok = ensurePrivateDir(dir); !ok) return ok;

    std::string prefix = dir;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    auto tmp = platform::TempFile::create(prefix + std::string(kTempPrefix));
    if (!tmp) return platform::fail(tmp.error());
    // Every way out from here removes the temporary name, except a successful
    // rename, after which the name may already belong to another writer. The file
    // stays open, and so locked, until it is renamed: a sweep never takes it. Its
    // content is on stable storage by then, so closing it has nothing to report.
    int fd = tmp->fd();
    if (auto ok = platform::setMode(fd, static_cast<mode_t>(perm), tmp->path()); !ok) return ok;
    if (auto ok = platform::writeAll(fd, data, tmp->path()); !ok) return ok;
    if (auto ok = platform::syncFile(fd, tmp->path()); !ok) return ok;
    if (auto ok = platform::renamePath(tmp->path(), path); !ok) return ok;
    tmp->keep();
    // Until the directory is flushed, the rename may be undone by a power loss.
    if (auto ok = platform::syncDir(dir); !ok)
        return std::unexpected(platform::Error::withPayload(ok.error().message(), ReplacedUnsynced{}));
    return {};
}

Result<platform::TempFile> createRequestBodyFile(const std::string& stateDir) {
    platform::removeUnlockedFiles(stateDir, isBodyFileName);
    return platform::TempFile::create(platform::joinPath(stateDir, kBodyPrefix), kBodySuffix);
}

int removeOrphanedFiles(const std::string& dir) { return platform::removeUnlockedFiles(dir, isOrphanCandidate); }

}  // namespace state
