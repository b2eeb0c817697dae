#include "os/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "files.h"
#include "support/fakes.h"

namespace {

using namespace testing_support;

using platform::cleanPath;
using platform::dirName;
using platform::joinPath;

TEST(Paths, CleanJoinAndDirBehaveLikeGo) {
    const struct {
        std::string_view in, want;
    } clean[] = {
        {"", "."},          {"/", "/"},          {"//", "/"},        {"a//b", "a/b"},
        {"a/./b/", "a/b"},  {"a/b/../c", "a/c"}, {"/../a", "/a"},    {"../../a", "../../a"},
        {"a/../..", ".."},  {"./", "."},         {"/a/b/..", "/a"},  {"a/../b/../c/./", "c"},
    };
    for (const auto& c : clean) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanPath(c.in), c.want);
    }

    EXPECT_EQ(joinPath("/state/", "usage.json"), "/state/usage.json");
    EXPECT_EQ(joinPath("state", "usage.lock"), "state/usage.lock");
    EXPECT_EQ(joinPath("/home/u", ".local", "state"), "/home/u/.local/state");
    EXPECT_EQ(joinPath("", "usage.json"), "usage.json");
    EXPECT_EQ(joinPath("a", ""), "a");
    EXPECT_EQ(joinPath("", ""), "");
    EXPECT_EQ(joinPath("a/b", "../c"), "a/c");

    const struct {
        std::string_view in, want;
    } dir[] = {
        {"usage.json", "."}, {"/usage.json", "/"}, {"/s/usage.json", "/s"}, {"s//x", "s"},
        {"a/b/", "a/b"},     {"", "."},            {"./x", "."},            {"/", "/"},
    };
    for (const auto& c : dir) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(dirName(c.in), c.want);
    }
}

TEST(Files, ReadFileTellsMissingFromOtherFailures) {
    TempDir d;
    auto missing = platform::readFile(d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::isNotExist(missing.error()));
    EXPECT_EQ(missing.error().message(), "open " + (d / "nope") + ": No such file or directory");

    auto dirRead = platform::readFile(d.path());
    ASSERT_FALSE(dirRead);
    EXPECT_FALSE(platform::isNotExist(dirRead.error()));
    EXPECT_EQ(dirRead.error().message(), "read " + d.path() + ": Is a directory");

    std::string big(100000, 'x');
    big[5] = '\0';
    writeFileText(d / "big", big);
    auto got = platform::readFile(d / "big");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, big);
}

TEST(Files, MkdirAllCreatesParentsAndRefusesAFileInTheWay) {
    TempDir d;
    Umask mask(022);
    ASSERT_TRUE(platform::mkdirAll(d / "a/b/c/", 0700));
    EXPECT_EQ(fileMode(d / "a"), 0700);
    EXPECT_EQ(fileMode(d / "a/b/c"), 0700);
    EXPECT_TRUE(platform::mkdirAll(d / "a/b", 0700));  // existing: fine

    writeFileText(d / "file", "x");
    auto r = platform::mkdirAll(d / "file/sub", 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mkdir " + (d / "file") + ": Not a directory");
    auto r2 = platform::mkdirAll(d / "file", 0700);
    ASSERT_FALSE(r2);
    EXPECT_EQ(platform::osErrno(r2.error()), ENOTDIR);
}

TEST(Files, LockIsExclusiveUntilReleasedAndCreatesWithoutTruncating) {
    TempDir d;
    writeFileText(d / "l", "keep");
    {
        auto lock = platform::FileLock::acquire(d / "l", 0600);
        ASSERT_TRUE(lock);
        // A second open file description is refused while the first holds it.
        int other = ::open((d / "l").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    int other = ::open((d / "l").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    EXPECT_EQ(readFileText(d / "l"), "keep");

    auto bad = platform::FileLock::acquire(d / "missing/l", 0600);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "open " + (d / "missing/l") + ": No such file or directory");
}

// Ends the test program (SIGALRM) if the scope takes longer than `seconds`: a
// call that waits for ever fails the test instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    ~Watchdog() { ::alarm(0); }
};

TEST(Files, OpenRegularFileRefusesAtOnceWhatIsNotARegularFile) {
    TempDir d;
    writeFileText(d / "plain", "text");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((d / "plain").c_str(), (d / "link").c_str()), 0);
    ASSERT_EQ(::symlink((d / "fifo").c_str(), (d / "link-to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (d / "link-to-device").c_str()), 0);
    ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = d / "sock";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    sockPath.copy(addr.sun_path, sockPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    using platform::Links;
    const std::string notRegular = " is not a regular file", link = " is a symbolic link";
    const struct {
        std::string name;
        int flags;
        Links links;
        std::string want;  // the content, or the error's text after "state file <path>"
    } cases[] = {
        {"plain", O_RDONLY, Links::Refuse, "text"},
        {"fifo", O_RDONLY, Links::Refuse, notRegular},
        {"fifo", O_RDWR, Links::Refuse, notRegular},
        {"fifo", O_WRONLY, Links::Refuse, notRegular},  // no reader: ENXIO
        {"link", O_RDONLY, Links::Refuse, link},
        {"link", O_RDONLY, Links::Follow, "text"},
        {"link-to-fifo", O_RDONLY, Links::Follow, notRegular},
        {"link-to-fifo", O_RDONLY, Links::Refuse, link},
        {"link-to-device", O_RDONLY, Links::Follow, notRegular},
        {"link-to-device", O_RDWR | O_CREAT, Links::Refuse, link},
        {"dangling", O_RDWR | O_CREAT, Links::Refuse, link},
        {"sock", O_RDONLY, Links::Refuse, notRegular},
    };
    Watchdog guard(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " flags " + std::to_string(c.flags));
        auto fd = platform::openRegularFile(d / c.name, c.flags, "state file", c.links, 0600);
        if (c.want == notRegular || c.want == link) {
            ASSERT_FALSE(fd);
            EXPECT_EQ(fd.error().message(), "state file " + (d / c.name) + c.want);
            ASSERT_NE(fd.error().find<platform::NotRegularFile>(), nullptr);
            EXPECT_EQ(fd.error().find<platform::NotRegularFile>()->link, c.want == link);
            continue;
        }
        ASSERT_TRUE(fd) << fd.error().message();
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
        EXPECT_EQ(platform::readOpenFile(fd->get(), c.name).value(), c.want);
    }
    ::close(sock);
    EXPECT_FALSE(exists(d / "nowhere")) << "a dangling link made a file elsewhere";

    // Without a name for the file the message starts with the path; a missing file
    // and a directory keep the platform's words.
    auto fifo = platform::readRegularFile(d / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), (d / "fifo") + notRegular);
    auto missing = platform::readRegularFile(d / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::isNotExist(missing.error()));
    auto dir = platform::readRegularFile(d / "dir", "state file");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "read " + (d / "dir") + ": Is a directory");

    // A lock file is opened the same way: a FIFO or a link in its place is refused
    // at once, and nothing is created through a link.
    auto fifoLock = platform::FileLock::acquire(d / "fifo", 0600);
    ASSERT_FALSE(fifoLock);
    EXPECT_EQ(fifoLock.error().message(), "lock file " + (d / "fifo") + notRegular);
    auto linkLock = platform::FileLock::acquire(d / "dangling", 0600);
    ASSERT_FALSE(linkLock);
    EXPECT_EQ(linkLock.error().message(), "lock file " + (d / "dangling") + link);
    EXPECT_FALSE(exists(d / "nowhere"));
}

TEST(Files, InterruptedCallsAreMadeAgainAndOtherFailuresReported) {
    TempDir d;
    const std::string path = d / "f";
    writeFileText(path, "0123456789");
    auto opened = platform::openFile(path, O_RDWR);
    ASSERT_TRUE(opened);
    const int fd = opened->get();
    char buf[4];
    auto done = [](auto&& r) { return r ? platform::Result<void>{} : platform::Result<void>(platform::fail(r.error())); };
    // Each step's call number `at` is the one that fails.
    const struct {
        platform::FsCall call;
        int at;
        std::function<platform::Result<void>()> step;
        std::string failure;  // the error's text with EIO
    } steps[] = {
        {platform::FsCall::Open, 1, [&] { return done(platform::openFile(path, O_RDONLY)); }, "open " + path},
        {platform::FsCall::Stat, 1, [&] { return done(platform::statPath(path)); }, "stat " + path},
        {platform::FsCall::Stat, 1, [&] { return done(platform::statOpenFile(fd, path)); }, "fstat " + path},
        {platform::FsCall::Read, 1, [&] { return done(platform::readAt(fd, buf, sizeof buf, 2, path)); }, "read " + path},
        {platform::FsCall::Write, 1, [&] { return platform::writeAll(fd, "ab", path); }, "write " + path},
        {platform::FsCall::Chmod, 1, [&] { return platform::setMode(fd, 0600, path); }, "chmod " + path},
        {platform::FsCall::Truncate, 1, [&] { return platform::truncateFile(fd, 4, path); }, "truncate " + path},
        {platform::FsCall::Sync, 1, [&] { return platform::syncFile(fd, path); }, "sync " + path},
        {platform::FsCall::Open, 1, [&] { return platform::syncDir(d.path()); }, "open " + d.path()},
        {platform::FsCall::Rename, 1, [&] { return platform::renamePath(path, path); }, "rename " + path + " " + path},
        {platform::FsCall::Lock, 2, [&] { return done(platform::TempFile::create(d / ".tmp-")); }, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.failure);
        {
            platform::FailingFs interrupted(s.at, EINTR);
            EXPECT_TRUE(s.step()) << "an interruption is not a failure";
            EXPECT_EQ(interrupted.failed(), s.call);
        }
        if (s.failure.empty()) continue;
        platform::FailingFs broken(s.at, EIO);
        auto r = s.step();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), s.failure + ": Input/output error");
        EXPECT_EQ(platform::osErrno(r.error()), EIO);
    }
    EXPECT_EQ(platform::readFile(path).value(), "ab23");
}

TEST(TempFile, PrivateUnderARandomNameAndGoneUnlessKept) {
    TempDir d;
    Umask mask(0);
    std::string kept;
    {
        auto a = platform::TempFile::create(d / ".request-body-", ".json");
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_TRUE(std::regex_match(a->path(), std::regex(d.path() + "/\\.request-body-[0-9]+\\.json")))
            << a->path();
        EXPECT_EQ(fileMode(a->path()), 0600);
        platform::TempFile moved = std::move(*a);  // the name is removed once, by the new owner
        ASSERT_TRUE(platform::writeAll(moved.fd(), "body", moved.path()));
        ASSERT_TRUE(moved.close());

        auto b = platform::TempFile::create(d / ".tmp-");
        ASSERT_TRUE(b);
        EXPECT_NE(b->path(), moved.path());
        kept = b->path();
        b->keep();
        EXPECT_EQ(listDir(d.path()).size(), 2u);
    }
    EXPECT_EQ(listDir(d.path()), std::set<std::string>{kept.substr(d.path().size() + 1)});

    auto missing = platform::TempFile::create(d / "missing/.tmp-");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("open " + (d / "missing/.tmp-"), 0), 0u);
}

TEST(Random, DrawsDifferentValues) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; ++i) {
        auto v = platform::randomU32();
        ASSERT_TRUE(v);
        seen.insert(*v);
    }
    // 64 draws from 2^32 values collide with probability below 1e-6.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
