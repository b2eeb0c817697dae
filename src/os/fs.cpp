#include "os/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace platform {

namespace {

std::atomic<FsFaults*> gFaults{nullptr};

// The errno a test wants `call` to fail with, set in errno; 0 when the call is
// to run. One relaxed load and a branch when no test is looking.
int injected(FsCall call) {
    FsFaults* f = gFaults.load(std::memory_order_acquire);
    if (f == nullptr) return 0;
    const int err = f->before(call);
    if (err != 0) errno = err;
    return err;
}

// Runs `sys` (a system call returning -1 and errno on failure) as `call`,
// again after every interruption; its result otherwise.
template <class Sys>
auto retried(FsCall call, Sys sys) -> decltype(sys()) {
    for (;;) {
        decltype(sys()) r = injected(call) != 0 ? -1 : sys();
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

FsFaults* setFsFaults(FsFaults* faults) { return gFaults.exchange(faults, std::memory_order_acq_rel); }

Error osError(std::string_view op, std::string_view path, int err) {
    return Error::withPayload(systemError(op, path, err).message(), OsError{err});
}

int osErrno(const Error& e) {
    const OsError* os = e.find<OsError>();
    return os ? os->err : 0;
}

bool isNotExist(const Error& e) { return osErrno(e) == ENOENT; }

void UniqueFd::reset(int fd) {
    // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> UniqueFd::close(std::string_view path) {
    int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0) return fail(osError("close", path, errno));
    return {};
}

namespace {

// Names are drawn until one is free; a long run of collisions would mean something
// other than chance is at work.
constexpr int kTempNameAttempts = 10000;

// Takes an exclusive flock, waiting for it.
Result<void> lockFile(int fd, std::string_view path) {
    if (retried(FsCall::Lock, [&] { return ::flock(fd, LOCK_EX); }) != 0) return fail(osError("flock", path, errno));
    return {};
}

}  // namespace

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix) {
    for (int attempt = 1;; ++attempt) {
        auto r = randomU32();
        if (!r) return fail(r.error());
        std::string name = std::string(prefix) + std::to_string(*r) + std::string(suffix);
        auto fd = openFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!fd) {
            if (osErrno(fd.error()) != EEXIST || attempt >= kTempNameAttempts) return fail(fd.error());
            continue;
        }
        // Until it is locked the new file looks abandoned: a sweep may have removed
        // it meanwhile, and then it has no name left.
        TempFile file(std::move(name), std::move(*fd));
        if (auto locked = lockFile(file.fd(), file.path()); !locked) return fail(locked.error());
        struct stat st{};
        if (retried(FsCall::Stat, [&] { return ::fstat(file.fd(), &st); }) != 0)
            return fail(osError("fstat", file.path(), errno));
        if (st.st_nlink > 0) return file;
        file.keep();  // the name is no longer this file's
        if (attempt >= kTempNameAttempts) return fail(osError("open", file.path(), ENOENT));
    }
}

TempFile::~TempFile() {
    // Removed while still locked, so no sweep can take the name in between.
    if (remove_) ::unlink(path_.c_str());
    fd_.reset();
}

int removeUnlockedFiles(const std::string& dir, bool (*match)(std::string_view name)) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return 0;
    const int dfd = ::dirfd(d.get());
    int removed = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream of the caller's own
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (!match(name)) continue;
        UniqueFd fd(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid()) continue;
        struct stat held{}, named{};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
        // The name may have been renamed away or reused since it was opened.
        if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino)
            continue;
        if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
    }
    return removed;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
    int fd = retried(FsCall::Open, [&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return fail(osError("open", path, errno));
    return UniqueFd(fd);
}

namespace {

Error notRegular(std::string_view what, const std::string& path, bool link) {
    std::string m = what.empty() ? path : std::string(what) + " " + path;
    m += link ? " is a symbolic link" : " is not a regular file";
    return Error::withPayload(std::move(m), NotRegularFile{link});
}

}  // namespace

Result<UniqueFd> openRegularFile(const std::string& path, int flags, std::string_view what, Links links,
                                 mode_t mode) {
    const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    auto fd = openFile(path, flags | O_NONBLOCK | O_NOCTTY | noFollow, mode);
    if (!fd) {
        // A refused link (ELOOP), a FIFO without a reader (ENXIO): say what is
        // in the way, not the errno.
        const int err = osErrno(fd.error());
        struct stat st{};
        if (err != ENOENT && ::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode) && links == Links::Refuse) return fail(notRegular(what, path, true));
            if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
                return fail(notRegular(what, path, false));
        }
        return fail(fd.error());
    }
    auto info = statOpenFile(fd->get(), path);
    if (!info) return fail(info.error());
    // A directory cannot make anyone wait: it gets the words reading it would.
    if (info->isDir()) return fail(osError("read", path, EISDIR));
    if (!info->isRegular()) return fail(notRegular(what, path, false));
    const int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(osError("fcntl", path, errno));
    return fd;
}

Result<std::string> readRegularFile(const std::string& path, std::string_view what, Links links) {
    auto fd = openRegularFile(path, O_RDONLY, what, links);
    if (!fd) return fail(fd.error());
    return readOpenFile(fd->get(), path);
}

bool FileInfo::isDir() const { return S_ISDIR(mode); }
bool FileInfo::isRegular() const { return S_ISREG(mode); }

namespace {

FileInfo infoOf(const struct stat& st) {
    FileInfo fi;
    fi.mode = st.st_mode;
    fi.size = st.st_size;
    return fi;
}

}  // namespace

Result<FileInfo> statPath(const std::string& path) {
    struct stat st{};
    if (retried(FsCall::Stat, [&] { return ::stat(path.c_str(), &st); }) != 0) return fail(osError("stat", path, errno));
    return infoOf(st);
}

Result<FileInfo> lstatPath(const std::string& path) {
    struct stat st{};
    if (retried(FsCall::Stat, [&] { return ::lstat(path.c_str(), &st); }) != 0)
        return fail(osError("lstat", path, errno));
    return infoOf(st);
}

Result<FileInfo> statOpenFile(int fd, std::string_view path) {
    struct stat st{};
    if (retried(FsCall::Stat, [&] { return ::fstat(fd, &st); }) != 0) return fail(osError("fstat", path, errno));
    return infoOf(st);
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
    if (auto st = statPath(path)) {
        if (st->isDir()) return {};
        return fail(osError("mkdir", path, ENOTDIR));
    }
    // Make sure the parent exists, then create this element.
    size_t i = path.size();
    while (i > 0 && path[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') --j;
    if (j > 1) {
        auto parent = mkdirAll(path.substr(0, j - 1), mode);
        if (!parent) return parent;
    }
    if (retried(FsCall::MakeDir, [&] { return ::mkdir(path.c_str(), mode); }) != 0) {
        int err = errno;
        // Another process may have created it meanwhile; "." and ".." also land here.
        if (auto st = lstatPath(path); st && st->isDir()) return {};
        return fail(osError("mkdir", path, err));
    }
    return {};
}

Result<std::string> readFile(const std::string& path) {
    auto fd = openFile(path, O_RDONLY);
    if (!fd) return fail(fd.error());
    return readOpenFile(fd->get(), path);
}

Result<std::string> readOpenFile(int fd, std::string_view path) {
    std::string out;
    // The file decides how much memory this takes: running out of it is a
    // failure to read that file, not the end of the program.
    try {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
        char buf[16384];
        for (;;) {
            ssize_t got = retried(FsCall::Read, [&] { return ::read(fd, buf, sizeof buf); });
            if (got < 0) return fail(osError("read", path, errno));
            if (got == 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
    } catch (const std::bad_alloc&) {
        std::string().swap(out);  // give the memory back before building the error
        return fail(osError("read", path, ENOMEM));
    }
    return out;
}

Result<size_t> readAt(int fd, char* buf, size_t n, off_t offset, std::string_view path) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = retried(FsCall::Read, [&] {
            return ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        });
        if (got < 0) return fail(osError("read", path, errno));
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        ssize_t put = retried(FsCall::Write, [&] { return ::write(fd, data.data(), data.size()); });
        if (put < 0) return fail(osError("write", path, errno));
        // A write that makes no progress would loop for ever; report it as full.
        if (put == 0) return fail(osError("write", path, ENOSPC));
        data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
}

Result<void> setMode(int fd, mode_t mode, std::string_view path) {
    if (retried(FsCall::Chmod, [&] { return ::fchmod(fd, mode); }) != 0) return fail(osError("chmod", path, errno));
    return {};
}

Result<void> truncateFile(int fd, off_t size, std::string_view path) {
    if (retried(FsCall::Truncate, [&] { return ::ftruncate(fd, size); }) != 0)
        return fail(osError("truncate", path, errno));
    return {};
}

Result<void> syncFile(int fd, std::string_view path) {
    if (retried(FsCall::Sync, [&] { return ::fsync(fd); }) != 0) return fail(osError("sync", path, errno));
    return {};
}

Result<void> syncDir(const std::string& dir) {
    auto fd = openFile(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(fd.error());
    if (retried(FsCall::Sync, [&] { return ::fsync(fd->get()); }) != 0 && errno != EINVAL)
        return fail(osError("sync", dir, errno));
    return {};
}

Result<void> removeFile(const std::string& path) {
    if (retried(FsCall::Remove, [&] { return ::unlink(path.c_str()); }) != 0)
        return fail(osError("remove", path, errno));
    return {};
}

Result<void> renamePath(const std::string& from, const std::string& to) {
    if (retried(FsCall::Rename, [&] { return ::rename(from.c_str(), to.c_str()); }) != 0)
        return fail(osError("rename", from + " " + to, errno));
    return {};
}

Result<FileLock> FileLock::acquire(const std::string& path, mode_t mode) {
    auto fd = openRegularFile(path, O_RDWR | O_CREAT, "lock file", Links::Refuse, mode);
    if (!fd) return fail(fd.error());
    if (auto locked = lockFile(fd->get(), path); !locked) return fail(locked.error());  // fd closes on return
    return FileLock(std::move(*fd));
}

FileLock::~FileLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> elems;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view e = path.substr(pos, next - pos);
        pos = next + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!elems.empty() && elems.back() != "..") {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);  // a relative path may climb above its start
            }
            continue;
        }
        elems.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < elems.size(); ++i) {
        if (i > 0) out += '/';
        out += elems[i];
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinPathParts(std::initializer_list<std::string_view> parts) {
    std::string joined;
    bool any = false;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (any) joined += '/';
        joined += p;
        any = true;
    }
    if (!any) return "";
    return cleanPath(joined);
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

Result<uint32_t> randomU32() {
    uint32_t v = 0;
    for (;;) {
        ssize_t got = ::getrandom(&v, sizeof v, 0);
        if (got == static_cast<ssize_t>(sizeof v)) return v;
        if (got < 0 && errno != EINTR) return fail(osError("getrandom", "", errno));
        // Interrupted or short (only possible for large requests): draw again.
    }
}

}  // namespace platform
