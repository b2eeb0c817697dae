#include "state/private_files.h"

#include <fcntl.h>

#include <cerrno>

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

namespace {

// Names are drawn until one is free; a handful of collisions in a row would mean
// something other than chance is at work.
constexpr int kTempNameAttempts = 10000;

struct TempFile {
    std::string path;
    platform::UniqueFd fd;
};

Result<TempFile> createTemp(const std::string& dir) {
    std::string prefix = dir;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    prefix += ".tmp-";
    for (int attempt = 0;; ++attempt) {
        auto r = platform::randomU32();
        if (!r) return platform::fail(r.error());
        std::string name = prefix + std::to_string(*r);
        auto fd = platform::openFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd) return TempFile{std::move(name), std::move(*fd)};
        if (platform::osErrno(fd.error()) != EEXIST || attempt + 1 >= kTempNameAttempts) {
            return platform::fail(fd.error());
        }
    }
}

}  // namespace

Result<void> atomicWrite(const std::string& path, std::string_view data, uint32_t perm) {
    const std::string dir = platform::dirName(path);
    if (auto ok = ensurePrivateDir(dir); !ok) return ok;

    auto tmp = createTemp(dir);
    if (!tmp) return platform::fail(tmp.error());
    // Every way out from here removes the temporary name, except a successful
    // rename, after which the name may already belong to another writer.
    platform::RemoveOnExit cleanup(tmp->path);

    int fd = tmp->fd.get();
    if (auto ok = platform::setMode(fd, static_cast<mode_t>(perm), tmp->path); !ok) return ok;
    if (auto ok = platform::writeAll(fd, data, tmp->path); !ok) return ok;
    if (auto ok = platform::syncFile(fd, tmp->path); !ok) return ok;
    if (auto ok = tmp->fd.close(tmp->path); !ok) return ok;
    if (auto ok = platform::renamePath(tmp->path, path); !ok) return ok;
    cleanup.disarm();
    return {};
}

}  // namespace state
