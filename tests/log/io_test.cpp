// File access: retries, the error log and its safety, and the removal trailer.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "grindel_support.h"
#include "log/grindel/io.h"
#include "log/grindel/output.h"

using namespace Grindel;
using namespace GrindelTest;

namespace {

// a stream whose every read and write fails with the given error
FILE* failing(int* error) {
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char*, size_t) -> ssize_t {
        errno = *static_cast<int*>(cookie);
        return -1;
    };
    functions.write = [](void* cookie, char const*, size_t) -> ssize_t {
        errno = *static_cast<int*>(cookie);
        return -1;
    };
    return fopencookie(error, "r+", functions);
}

// the error log in a test directory, with short pauses
class Policy {
public:
    explicit Policy(std::string const& errors) : saved_(iopolicy()) {
        iopolicy().errors = errors;
        iopolicy().pause = 1000;
    }
    ~Policy() { iopolicy() = saved_; }

private:
    IoPolicy saved_;
};

} // namespace

TEST(GrindelIo, RetriesThenNotesTheFailure) {
    Testing::TempDir dir;
    Policy policy(dir.file("errors.txt"));
    int error = EIO;
    FILE* stream = failing(&error);
    char buffer[10];
    EXPECT_EQ(ioread(stream, buffer, 10), 0u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Testing::readFile(dir.file("errors.txt")), "failed to read 10 bytes from file descriptor -1\n");
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("errors.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // another error fails at once and notes nothing
    error = EBADF;
    std::clearerr(stream);
    EXPECT_EQ(ioread(stream, buffer, 10), 0u);
    // writes are buffered: the failure shows when the stream is flushed
    EXPECT_EQ(iowrite(stream, buffer, 4), 4u);
    EXPECT_EQ(ioflush(stream), -1);
    // an interrupted flush is not tried again: the stream has dropped its bytes, and a
    // second flush would report success for them
    error = EINTR;
    std::clearerr(stream);
    EXPECT_EQ(iowrite(stream, buffer, 4), 4u);
    EXPECT_EQ(ioflush(stream), -1);
    EXPECT_EQ(errno, EINTR);
    error = EBADF;
    std::fclose(stream);
    EXPECT_EQ(Testing::readFile(dir.file("errors.txt")),
              "failed to read 10 bytes from file descriptor -1\nfailed to flush file with descriptor -1\n");
    // a missing file opened for update fails at once, so the writer can create it
    errno = 0;
    EXPECT_EQ(ioopen(dir.file("missing").c_str(), "r+"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    { Output output(dir.file("missing").c_str(), Settings(1064, 1024), false); }
    EXPECT_EQ(filesize(dir.file("missing")), 32u);
}

TEST(GrindelIo, ErrorLogIsNeverFollowedOrTakenOver) {
    Testing::TempDir dir;
    int error = EIO;
    char buffer[4];
    // a symbolic link in place of the error log: its target stays untouched
    writeFile(dir.file("target"), "");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    {
        Policy policy(dir.file("link"));
        FILE* stream = failing(&error);
        EXPECT_EQ(ioread(stream, buffer, 4), 0u);
        std::fclose(stream);
    }
    EXPECT_EQ(Testing::readFile(dir.file("target")), "");
    // a log that somebody else owns is not written
    writeFile(dir.file("foreign"), "");
    ASSERT_EQ(::chown(dir.file("foreign").c_str(), 65534, 65534), 0) << "the test runs as root";
    {
        Policy policy(dir.file("foreign"));
        FILE* stream = failing(&error);
        EXPECT_EQ(ioread(stream, buffer, 4), 0u);
        std::fclose(stream);
    }
    EXPECT_EQ(Testing::readFile(dir.file("foreign")), "");
}

TEST(GrindelIo, RemovalTrailer) {
    Testing::TempDir dir;
    std::string path = dir.file("trailer");
    // too short for a trailer, whatever it holds
    writeFile(path, std::string("\x00\x94\x5e\x13\0\0\0\0\x00\x94", 10));
    FILE* stream = std::fopen(path.c_str(), "r+");
    RawRemoved none(stream);
    EXPECT_EQ(none.size(), 10u);
    EXPECT_EQ(none.trailer(), 0u);
    std::fclose(stream);

    writeFile(path, "0123456789abcdef");
    stream = std::fopen(path.c_str(), "r+");
    RawRemoved trailer(stream);
    EXPECT_EQ(trailer.trailer(), 0u);
    ASSERT_TRUE(trailer.add(stream, Identifier(1, 2)));
    std::fflush(stream);
    std::string marker("\x00\x94\x5e\x13", 4);
    EXPECT_EQ(Testing::readFile(path), "0123456789abcdef" + marker + be32(1) + be32(1) + be32(2) + be32(1) + marker);
    ASSERT_TRUE(trailer.add(stream, Identifier(3, 4)));
    std::fflush(stream);
    RawRemoved two(stream);
    EXPECT_EQ(two.size(), 16u);
    EXPECT_EQ(two.trailer(), 32u);
    EXPECT_EQ(two.identifiers(), 2u);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    EXPECT_EQ(two.traverse(stream, [&](Identifier const& id) { seen.emplace_back(id.split(), id.index()); }), 2);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {3, 4}}));
    std::fclose(stream);

    // counts that differ: no trailer, all of it is data
    std::string file = Testing::readFile(path);
    file[16 + 7] = 9;
    writeFile(path, file);
    stream = std::fopen(path.c_str(), "r");
    RawRemoved broken(stream);
    EXPECT_EQ(broken.trailer(), 0u);
    EXPECT_EQ(broken.size(), file.size());
    std::fclose(stream);
}
