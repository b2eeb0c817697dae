#include "os/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "files.h"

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
