#include "state/private_files.h"

#include "platform/fs.h"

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

Result<void> atomicWrite(const std::string& path, std::string_view data, uint32_t perm) {
    const std::string dir = platform::dirName(path);
    if (auto ok = ensurePrivateDir(dir); !ok) return ok;

    std::string prefix = dir;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    auto tmp = platform::TempFile::create(prefix + ".tmp-");
    if (!tmp) return platform::fail(tmp.error());
    // Every way out from here removes the temporary name, except a successful
    // rename, after which the name may already belong to another writer.
    int fd = tmp->fd();
    if (auto ok = platform::setMode(fd, static_cast<mode_t>(perm), tmp->path()); !ok) return ok;
    if (auto ok = platform::writeAll(fd, data, tmp->path()); !ok) return ok;
    if (auto ok = platform::syncFile(fd, tmp->path()); !ok) return ok;
    if (auto ok = tmp->close(); !ok) return ok;
    if (auto ok = platform::renamePath(tmp->path(), path); !ok) return ok;
    tmp->keep();
    return {};
}

}  // namespace state
