#include "base/io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <new>

namespace platform {

Result<size_t> FdReader::read(char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        return fail(systemError("read", name_, errno));
    }
}

Result<void> FdWriter::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t put = ::write(fd_, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("write", name_, errno));
        }
        data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
}

Result<void> Writer::writeParts(std::initializer_list<std::string_view> parts) {
    if (parts.size() == 1) return write(*parts.begin());
    std::string joined;
    size_t bytes = 0;
    for (std::string_view p : parts) bytes += p.size();
    joined.reserve(bytes);
    for (std::string_view p : parts) joined += p;
    return write(joined);
}

Result<void> FdWriter::writeParts(std::initializer_list<std::string_view> parts) {
    constexpr size_t kMaxParts = 8;
    if (parts.size() > kMaxParts) return Writer::writeParts(parts);
    iovec iov[kMaxParts];
    int count = 0;
    for (std::string_view p : parts)
        if (!p.empty()) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    int first = 0;
    while (first < count) {
        ssize_t put = ::writev(fd_, iov + first, count - first);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("write", name_, errno));
        }
        // Skip what went out; a part cut short continues where it stopped.
        auto left = static_cast<size_t>(put);
        while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return {};
}

bool FdWriter::isTerminal() const { return ::isatty(fd_) == 1; }

void FdWriter::expectWrites(size_t bytes) {
    constexpr size_t kMostPipeBytes = size_t{1} << 20;
    const int current = ::fcntl(fd_, F_GETPIPE_SZ);
    if (current < 0 || static_cast<size_t>(current) >= bytes) return;
    (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(std::min(bytes, kMostPipeBytes)));
}

Result<std::string> readAll(Reader& in, size_t limit) {
    std::string out;
    char buf[65536];
    try {
        while (out.size() < limit) {
            size_t want = std::min(sizeof buf, limit - out.size());
            auto got = in.read(buf, want);
            if (!got) return fail(got.error());
            if (*got == 0) break;
            out.append(buf, *got);
        }
    } catch (const std::bad_alloc&) {
        std::string().swap(out);  // give the memory back before building the error
        return fail(systemError("read", in.name(), ENOMEM));
    }
    return out;
}

}  // namespace platform
