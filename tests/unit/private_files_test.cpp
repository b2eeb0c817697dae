#include "state/private_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "files.h"
#include "os/fs.h"
#include "support/fakes.h"

namespace {

using namespace testing_support;

using state::atomicWrite;
using state::ensurePrivateDir;

std::string tooPermissive(const std::string& path) {
    return "state directory " + path + " is too permissive; require mode 0700";
}

bool hasTempFiles(const std::string& dir) {
    for (const auto& name : listDir(dir)) {
        if (name.rfind(".tmp-", 0) == 0) return true;
    }
    return false;
}

TEST(EnsurePrivateDir, CreatesMissingParentsAs0700UnderAnyUmask) {
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        TempDir d;
        Umask um(mask);
        const std::string target = d / "a/b/state";
        ASSERT_TRUE(ensurePrivateDir(target));
        EXPECT_EQ(fileMode(d / "a"), 0700);
        EXPECT_EQ(fileMode(d / "a/b"), 0700);
        EXPECT_EQ(fileMode(target), 0700);
    }
}

TEST(EnsurePrivateDir, RefusesGroupOrOtherBitsAndNeverRepairs) {
    for (mode_t mode : {0755, 0750, 0701, 0710, 0702, 0770}) {
        SCOPED_TRACE(mode);
        TempDir d;
        const std::string dir = d / "state";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);

        auto r = ensurePrivateDir(dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tooPermissive(dir));
        EXPECT_EQ(fileMode(dir), static_cast<int>(mode));

        auto w = atomicWrite(dir + "/usage.json", "x", 0600);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), tooPermissive(dir));
        EXPECT_TRUE(listDir(dir).empty());
    }
}

TEST(EnsurePrivateDir, ChecksWhatASymlinkPointsTo) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "private").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((d / "open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((d / "open").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("private", (d / "to-private").c_str()), 0);
    ASSERT_EQ(::symlink("open", (d / "to-open").c_str()), 0);

    EXPECT_TRUE(ensurePrivateDir(d / "to-private"));
    auto r = ensurePrivateDir(d / "to-open");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tooPermissive(d / "to-open"));
}

TEST(EnsurePrivateDir, PassesPathTextThroughUnchangedAndFailsOnAFile) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "s").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((d / "s").c_str(), 0777), 0);
    const std::string odd = d.path() + "//s/./";
    auto r = ensurePrivateDir(odd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tooPermissive(odd));

    writeFileText(d / "file", "x");
    auto f = ensurePrivateDir(d / "file");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "mkdir " + (d / "file") + ": Not a directory");
}

TEST(EnsurePrivateDir, OwnerOnlyReadableDirPassesButCannotBeWritten) {
    TempDir d;
    const std::string dir = d / "ro";
    ASSERT_EQ(::mkdir(dir.c_str(), 0500), 0);
    EXPECT_TRUE(ensurePrivateDir(dir));
    EXPECT_EQ(fileMode(dir), 0500);
    if (::geteuid() == 0) return;  // root may write into it regardless of the mode
    auto w = atomicWrite(dir + "/usage.json", "x", 0600);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message().rfind("open " + dir + "/.tmp-", 0), 0u) << w.error().message();
    EXPECT_NE(w.error().message().find("Permission denied"), std::string::npos);
}

TEST(AtomicWrite, EndsWithExactContentAndModeWhateverTheUmaskAndOldMode) {
    const struct {
        mode_t mask;
        uint32_t perm;
        std::string data;
    } cases[] = {
        {0000, 0600, "{\"a\":1}\n"},
        {0077, 0600, std::string("bin\0ary", 7)},
        {0022, 0640, ""},
        {0277, 0600, std::string(1 << 20, 'z')},  // even a mask that hides owner write
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        TempDir d;
        Umask um(c.mask);
        const std::string target = d / "usage.json";
        writeFileText(target, "old content that is longer", 0644);

        ASSERT_TRUE(atomicWrite(target, c.data, c.perm));
        EXPECT_EQ(readFileText(target), c.data);
        EXPECT_EQ(fileMode(target), static_cast<int>(c.perm));
        EXPECT_EQ(listDir(d.path()), std::set<std::string>{"usage.json"});
    }
}

TEST(AtomicWrite, CreatesMissingPrivateParents) {
    TempDir d;
    Umask um(022);
    const std::string target = d / "x/y/token";
    ASSERT_TRUE(atomicWrite(target, "t\n", 0600));
    EXPECT_EQ(readFileText(target), "t\n");
    EXPECT_EQ(fileMode(d / "x"), 0700);
    EXPECT_EQ(fileMode(d / "x/y"), 0700);
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TempDir d;
    const std::string target = d / "usage.json";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    writeFileText(target + "/inside", "keep");

    auto r = atomicWrite(target, "new", 0600);
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    EXPECT_EQ(msg.rfind("rename " + d.path() + "/.tmp-", 0), 0u) << msg;
    EXPECT_NE(msg.find(" " + target + ": Is a directory"), std::string::npos) << msg;
    EXPECT_EQ(listDir(d.path()), std::set<std::string>{"usage.json"});
    EXPECT_EQ(readFileText(target + "/inside"), "keep");
}

TEST(AtomicWrite, FailedWriteLeavesTargetAndNoTemporaryFile) {
    TempDir d;
    const std::string target = d / "usage.json";
    writeFileText(target, "old", 0600);

    // A file-size limit makes the write itself fail part way (EFBIG).
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ign{}, oldAct{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &oldAct), 0);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = atomicWrite(target, std::string(10000, 'n'), 0600);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &oldAct, nullptr);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("write " + d.path() + "/.tmp-", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("File too large"), std::string::npos) << r.error().message();
    EXPECT_EQ(readFileText(target), "old");
    EXPECT_EQ(listDir(d.path()), std::set<std::string>{"usage.json"});
}

// The replacement survives a power loss: the content is flushed before the
// rename, the directory after it. A directory that cannot be flushed fails the
// write, with the target already replaced and saying so.
TEST(AtomicWrite, FlushesTheDirectoryAfterTheRename) {
    TempDir d;
    const std::string target = d / "usage.json";
    writeFileText(target, "old", 0600);
    std::vector<platform::FsCall> seen;
    {
        platform::FailingFs recording;
        ASSERT_TRUE(atomicWrite(target, "new", 0600));
        seen = recording.seen();
    }
    using platform::FsCall;
    const std::vector<FsCall> tail = {FsCall::Sync, FsCall::Rename, FsCall::Open, FsCall::Sync};
    ASSERT_GE(seen.size(), tail.size());
    EXPECT_EQ(std::vector<FsCall>(seen.end() - 4, seen.end()), tail);

    platform::FailingFs failing(static_cast<int>(seen.size()), EIO);
    auto r = atomicWrite(target, "newer", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync " + d.path() + ": Input/output error");
    EXPECT_NE(r.error().find<state::ReplacedUnsynced>(), nullptr);
    EXPECT_EQ(readFileText(target), "newer");
    EXPECT_FALSE(hasTempFiles(d.path()));
}

TEST(AtomicWrite, PathWithoutDirectoryUsesTheCurrentDirectory) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "cwd").c_str(), 0700), 0);
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir((d / "cwd").c_str()), 0);
    auto ok = atomicWrite("plain", "p", 0600);
    ASSERT_EQ(::chmod(".", 0755), 0);
    auto refused = atomicWrite("plain", "q", 0600);
    ASSERT_EQ(::chdir(old), 0);

    ASSERT_TRUE(ok);
    EXPECT_EQ(readFileText(d / "cwd/plain"), "p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), tooPermissive("."));
    EXPECT_FALSE(hasTempFiles(d / "cwd"));
}

// What a sweep of the state directory does to each kind of entry.
TEST(RemoveOrphanedFiles, TakesOnlyUnheldTemporaryFilesOfTheExactNames) {
    TempDir d;
    const std::string dir = d / "state";
    ASSERT_TRUE(ensurePrivateDir(dir));
    writeFileText(d / "outside", "target");
    const struct {
        std::string name;
        bool removed;
    } files[] = {
        {".tmp-0", true},
        {".tmp-4294967295", true},
        {".request-body-17.json", true},
        {".tmp-", false},
        {".tmp-12345678901", false},
        {".tmp-12a", false},
        {".tmp-1.json", false},
        {".request-body-.json", false},
        {".request-body-17.json.x", false},
        {".request-body-17", false},
        {"usage.json", false},
        {"usage.lock", false},
        {"qel402-client.json", false},
    };
    for (const auto& f : files) writeFileText(dir + "/" + f.name, "x");
    // Entries under a sweepable name that are not plain files nobody holds.
    ASSERT_EQ(::symlink((d / "outside").c_str(), (dir + "/.tmp-1").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/.tmp-2").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "/.tmp-3").c_str(), 0600), 0);
    auto held = state::createRequestBodyFile(dir);  // removes unheld body files first
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(exists(dir + "/.request-body-17.json"));
    auto heldTemp = platform::TempFile::create(dir + "/.tmp-");
    ASSERT_TRUE(heldTemp);

    EXPECT_EQ(state::removeOrphanedFiles(dir), 2);

    std::set<std::string> want{".tmp-1", ".tmp-2", ".tmp-3"};
    for (const auto& f : files)
        if (!f.removed) want.insert(f.name);
    want.insert(held->path().substr(dir.size() + 1));
    want.insert(heldTemp->path().substr(dir.size() + 1));
    EXPECT_EQ(listDir(dir), want);
    EXPECT_EQ(readFileText(d / "outside"), "target");
}

}  // namespace
