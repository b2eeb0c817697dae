// Readers that name what they read, writers: parts written as one piece of data,
// and the pipe-size hint.
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace {

// Closes both ends of a pipe on every way out of a test.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void closeWriteEnd() {
        ::close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

class RecordingWriter final : public platform::Writer {
public:
    platform::Result<void> write(std::string_view data) override {
        writes.emplace_back(data);
        return {};
    }
    std::vector<std::string> writes;
};

TEST(FdReader, FailuresNameWhatWasRead) {
    testing_support::TempDir d;
    const int dir = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (const std::string& name : {std::string("standard input"), d.path()}) {
        platform::FdReader in(dir, name);
        char buf[8];
        auto r = in.read(buf, sizeof buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "read " + name + ": Is a directory");
    }
    ::close(dir);
}

TEST(WriteParts, GoesOutWholeAndInOrder) {
    const std::string big((size_t{1} << 20) + 7, 'x');
    // Through a pipe far smaller than the data: the kernel takes it in pieces,
    // cutting parts short, while a reader drains it.
    Pipe p;
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(p.fd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    platform::FdWriter out(p.fd[1], "pipe");
    ASSERT_TRUE(out.writeParts({"{\"head\":", "", big, "}\n"}));
    p.closeWriteEnd();
    reader.join();
    EXPECT_EQ(got, "{\"head\":" + big + "}\n");

    // A sink of its own gets the parts joined, in one write.
    RecordingWriter rec;
    ASSERT_TRUE(rec.writeParts({"a", "", "bc"}));
    EXPECT_EQ(rec.writes, std::vector<std::string>{"abc"});
}

TEST(ExpectWrites, GrowsAPipeAndLeavesOtherDescriptorsAlone) {
    Pipe p;
    const int before = ::fcntl(p.fd[1], F_GETPIPE_SZ);
    platform::FdWriter out(p.fd[1], "pipe");
    out.expectWrites(size_t{1} << 20);
    // The system may refuse (a lowered limit); it never shrinks.
    EXPECT_GE(::fcntl(p.fd[1], F_GETPIPE_SZ), before);
    if (::fcntl(p.fd[1], F_GETPIPE_SZ) != before) {
        EXPECT_EQ(::fcntl(p.fd[1], F_GETPIPE_SZ), 1 << 20);
    }
    out.expectWrites(4096);
    EXPECT_GE(::fcntl(p.fd[1], F_GETPIPE_SZ), before);

    testing_support::TempDir dir;
    int file = ::open(dir.file("f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    platform::FdWriter regular(file, "file");
    regular.expectWrites(size_t{1} << 20);
    EXPECT_TRUE(regular.write("still writes"));
    ::close(file);
}

}  // namespace
