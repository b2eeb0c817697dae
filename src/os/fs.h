// fs.h
// Thin file-system services over POSIX: owned descriptors, directory creation,
// file status, whole-file reads, writes that flush, renames, advisory locks,
// path cleaning in the manner of Go's path/filepath, and random numbers from the
// kernel.
//
// Every failure of the operating system comes back in the platform's wording,
// "<op> <path>: <reason>" (for example "open /x/usage.json: Permission denied"),
// and carries its errno as an OsError payload, so a caller can ask isNotExist()
// instead of reading the text. Every descriptor opened here is close-on-exec, so
// a child process never inherits a lock or a half-written file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace platform {

// The errno behind an operating-system failure.
struct OsError {
    int err = 0;
};

// An error "<op> <path>: <strerror(err)>" carrying OsError{err}.
Error osError(std::string_view op, std::string_view path, int err);
// The errno of an operating-system failure anywhere in e's chain, else 0.
int osErrno(const Error& e);
// True when e (or its cause) is an operating-system "no such file or directory".
bool isNotExist(const Error& e);

// Owns one file descriptor; closes it on destruction (ignoring the result).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports the result ("close <path>: ..."); the descriptor is
    // gone afterwards whatever the result.
    Result<void> close(std::string_view path);

private:
    int fd_ = -1;
};

// A new private file under a random name: `prefix`, the decimal form of a random
// 32-bit value, then `suffix` (".tmp-123", "dir/.request-body-123.json"). It is
// created exclusively with mode 0600 (reduced by the umask), opened for reading
// and writing, and held under an exclusive flock(2) for as long as the object
// owns it, so removeUnlockedFiles never takes it while its owner lives. A name
// that is taken is never reused, another is drawn; so is one that a sweep removed
// between the creation and the lock. The file is removed by name when the object
// goes away, on every way out, before the lock is let go, unless keep() was
// called (after it was renamed into place); the removal's result is ignored.
// Errors: the platform's "open <path>: ..." (after a run of taken names, the
// last), "flock <path>: ..." or "fstat <path>: ...".
class TempFile {
public:
    static Result<TempFile> create(std::string_view prefix, std::string_view suffix = "");
    TempFile(TempFile&& o) noexcept
        : path_(std::move(o.path_)), fd_(std::move(o.fd_)), remove_(std::exchange(o.remove_, false)) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Closes the descriptor now, and so lets go of the lock, and reports the
    // result ("close <path>: ...").
    Result<void> close() { return fd_.close(path_); }
    // The name is left alone on destruction.
    void keep() { remove_ = false; }

private:
    TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    UniqueFd fd_;
    bool remove_ = true;
};

// Removes the files of `dir` whose names `match` accepts and that no process
// holds under a flock, as every live TempFile is held: each is opened without
// following a symbolic link and without blocking, must be a regular file, is
// locked without waiting, must still be the file under its name, and is then
// unlinked. Anything else (other names, links, directories, locked files, files
// that vanish or change meanwhile) is left alone. Best effort, never fails;
// returns how many files were removed.
int removeUnlockedFiles(const std::string& dir, bool (*match)(std::string_view name));

// open(2) with O_CLOEXEC added; "open <path>: ..." on failure.
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Whether openRegularFile follows a symbolic link in the last element of a path.
enum class Links { Refuse, Follow };

// The payload of a refusal of openRegularFile: what was found in place of a
// regular file.
struct NotRegularFile {
    bool link = false;  // a symbolic link (else a FIFO, device or socket)
};

// Opens a file that must be a regular one, and never waits doing so: the open
// adds O_NONBLOCK and O_NOCTTY (and O_NOFOLLOW unless `links` is Follow), the
// descriptor's type is checked, then O_NONBLOCK is cleared. A FIFO, device or
// socket in its place, or a symbolic link when refused, gives "<what> <path> is
// not a regular file" or "<what> <path> is a symbolic link" (`what` names the
// file for the user, "usage ledger"; without it the message starts with the
// path), carrying NotRegularFile. A directory gets the words reading it would,
// "read <path>: Is a directory" (EISDIR). Other failures are the platform's
// "open <path>: ..." (isNotExist() tells a missing file).
Result<UniqueFd> openRegularFile(const std::string& path, int flags, std::string_view what = "",
                                 Links links = Links::Refuse, mode_t mode = 0);
// The whole content of a regular file opened by openRegularFile, read as
// readOpenFile reads.
Result<std::string> readRegularFile(const std::string& path, std::string_view what = "",
                                    Links links = Links::Refuse);

struct FileInfo {
    mode_t mode = 0;  // st_mode: type and permission bits
    off_t size = 0;
    bool isDir() const;
    bool isRegular() const;
    uint32_t perm() const { return static_cast<uint32_t>(mode & 07777); }
};

// File status following symbolic links ("stat <path>: ...").
Result<FileInfo> statPath(const std::string& path);
// File status of the link itself ("lstat <path>: ...").
Result<FileInfo> lstatPath(const std::string& path);
// File status of an open file ("fstat <path>: ..."; `path` only names it in errors).
Result<FileInfo> statOpenFile(int fd, std::string_view path);

// Creates path and every missing parent with `mode` (reduced by the umask).
// Existing directories are left as they are; an existing non-directory gives
// "mkdir <path>: Not a directory".
Result<void> mkdirAll(const std::string& path, mode_t mode);

// The whole content of a file ("open"/"read <path>: ..."; isNotExist() tells a
// missing file). A content that does not fit in memory gives "read <path>: Cannot
// allocate memory" (errno ENOMEM).
Result<std::string> readFile(const std::string& path);
// The rest of an open file, read from its current offset, as readFile reads it
// ("read <path>: ..."; `path` only names it in errors).
Result<std::string> readOpenFile(int fd, std::string_view path);

// Reads up to n bytes at `offset` (pread), retrying after interruptions; fewer
// only at the end of the file ("read <path>: ...").
Result<size_t> readAt(int fd, char* buf, size_t n, off_t offset, std::string_view path);

// Writes all of data, retrying after interruptions and partial writes
// ("write <path>: ...").
Result<void> writeAll(int fd, std::string_view data, std::string_view path);
// fchmod: sets the permission bits exactly, whatever the umask ("chmod <path>: ...").
Result<void> setMode(int fd, mode_t mode, std::string_view path);
// ftruncate: cuts the file to `size` bytes ("truncate <path>: ...").
Result<void> truncateFile(int fd, off_t size, std::string_view path);
// fsync: flushes content to stable storage ("sync <path>: ...").
Result<void> syncFile(int fd, std::string_view path);
// Flushes a directory's entries to stable storage, so that a file created or
// renamed into it is still there after a power loss ("open <dir>: ..." or "sync
// <dir>: ..."). A file system that cannot sync a directory (EINVAL) has nothing
// more to give and counts as synced.
Result<void> syncDir(const std::string& dir);
// unlink(2) ("remove <path>: ..."; isNotExist() tells a missing file).
Result<void> removeFile(const std::string& path);
// rename(2), replacing any file at `to` ("rename <from> <to>: ...").
Result<void> renamePath(const std::string& from, const std::string& to);

// A whole-file exclusive advisory lock (flock) on a regular file opened (and
// created with `mode` if missing, never truncated) for reading and writing, as
// openRegularFile opens it: a symbolic link, FIFO or device in its place is
// refused ("lock file <path> is ..."). Acquiring blocks without a time limit.
// Destruction releases the lock and closes the file, ignoring both results.
class FileLock {
public:
    static Result<FileLock> acquire(const std::string& path, mode_t mode);
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock();

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// ---- paths, in the manner of Go's path/filepath ----

// The shortest equivalent path: repeated "/" collapse, "." elements go, ".."
// removes the element before it ("/.." stays "/"), no trailing "/"; "" is ".".
std::string cleanPath(std::string_view path);
// The non-empty parts joined by "/" and cleaned; "" when every part is empty.
std::string joinPathParts(std::initializer_list<std::string_view> parts);
template <class... Parts>
std::string joinPath(const Parts&... parts) {
    return joinPathParts({std::string_view(parts)...});
}
// Everything but the last element, cleaned; "." when there is no directory part.
std::string dirName(std::string_view path);

// ---- randomness ----

// A uniformly random 32-bit value from the kernel (getrandom).
Result<uint32_t> randomU32();

// ---- failures on demand, for tests ----

// The system calls behind the functions above that can fail: the opening of
// files and directories, status queries, reads, writes, mode changes,
// truncations, flushes, renames, removals, directory creation and locks. Calls
// whose failure changes nothing are not among them: the sweep of
// removeUnlockedFiles, the removals of TempFile, the size hint of readOpenFile,
// the look at what is in the way when openRegularFile fails; nor are fcntl and
// getrandom, which a file system does not make fail. Every call made is retried
// after EINTR.
enum class FsCall { Open, Stat, Read, Write, Chmod, Truncate, Sync, Rename, Remove, MakeDir, Lock };

// Decides, before each of those calls, whether it fails: 0 lets the call run,
// an errno fails it with that errno without making it.
class FsFaults {
public:
    virtual ~FsFaults() = default;
    virtual int before(FsCall call) = 0;
};

// Installs `faults` for every thread of the process (nullptr: none, the state a
// program starts in) and returns the one it replaces. Install and remove it
// while no other thread uses these functions; `faults` must outlive its use.
FsFaults* setFsFaults(FsFaults* faults);

}  // namespace platform
