/*
 * Builds small archives with the zip command, opens them through Zip::ZipFile from memory or from
 * a path, and checks what the entries yield. Reads go into a receiver that gathers the text, or
 * into one that also notes how it was cut into pieces. Around opens from memory the tests compare
 * listings of /dev/shm and counts of open descriptors, because such an archive is backed by a
 * shared-memory object that must vanish with its ZipFile. Refused reads and failed opens are
 * expected as std::runtime_error, mostly with a known text.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include "dynamic/zip.h"
#include "fixture.h"
#include "mime/filter/result.h"
#include "mime/filter/sinks.h"

using namespace Tavolen;

namespace {

// records the size of every append and collects the bytes
class Pieces : public Filter::Result {
public:
    using Result::append;
    // Reports the full size as taken. The flag is sticky: one persistent append marks the whole
    // read.
    std::size_t append(char const* data, std::size_t size, bool persistent) override {
        bytes.append(data, size);
        sizes.push_back(size);
        if (persistent) anyPersistent = true;
        return size;
    }
    std::string bytes;
    std::vector<std::size_t> sizes;
    bool anyPersistent = false;
};

// The temporary stream is closed at the end of the statement, so the content is on disk before a
// command reads it.
void writeFile(std::string const& path, std::string const& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Counts upwards so that a lost, repeated or swapped piece changes the text: size 5 builds
// "0,1,2," and cuts it to "0,1,2".
std::string pattern(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
    text.resize(size);
    return text;
}

// an archive of the given entries (name, content), made with the zip command
std::string makeArchive(Testing::TempDir const& dir, std::vector<std::pair<std::string, std::string>> const& entries) {
    std::string names;
    for (auto const& [name, content] : entries) {
        writeFile(dir.file(name), content);
        // The names go unquoted into a shell command, so they must hold no spaces or shell
        // characters. Their order here is the entry order the tests rely on.
        names += " " + name;
    }
    int status = -1;
    Testing::capture("cd " + dir.path() + " && zip -q -X archive.zip" + names, &status);
    // A failed command marks the test as failed but does not stop it; the path is returned all the
    // same.
    EXPECT_EQ(status, 0);
    return dir.file("archive.zip");
}

// the shared-memory objects of the archive reader that carry our process id
std::set<std::string> ourObjects() {
    std::set<std::string> names;
    std::string pid = std::to_string(getpid());
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The length test comes first because the subtraction in the compare would wrap around
            // for a name shorter than the process id.
            if (name.rfind("libtavolen_zip.", 0) == 0 && name.size() > pid.size() &&
                name.compare(name.size() - pid.size(), pid.size(), pid) == 0)
                names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

std::size_t openDescriptors() {
    // The count includes "." and ".." and the descriptor opendir itself holds. These are the same
    // in each call, so compare two counts and never read one as an absolute number.
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

} // namespace

TEST(Zip, OneEntryFromMemoryLeavesNoSharedMemory) {
    Testing::TempDir dir;
    std::string content = "<feedback>aggregate report</feedback>\n";
    std::string archive = Testing::readFile(makeArchive(dir, {{"report.xml", content}}));

    // Both baselines are taken after the archive is made and read back, so that work cannot show
    // up in the comparison.
    auto before = ourObjects();
    auto descriptors = openDescriptors();
    std::string object;
    {
        Zip::ZipFile zip(archive.data(), archive.size());
        auto during = ourObjects();
        ASSERT_EQ(during.size(), before.size() + 1);
        // Picks out the one new object by name, so that its removal can be checked on its own once
        // the scope has destroyed the ZipFile.
        for (auto const& name : during)
            if (!before.count(name)) object = name;

        EXPECT_EQ(zip.size(), 1u);
        EXPECT_EQ(zip.fileNames(), std::vector<std::string>{"report.xml"});
        auto file = zip.file(0);
        EXPECT_EQ(file.name(), "report.xml");
        std::string collected;
        Filter::String sink(&collected);
        file.read(sink, 1 << 20);
        EXPECT_EQ(collected, content);
    }
    // Guards the next check: with an empty name the count would be 0 whatever happened to the
    // object.
    EXPECT_FALSE(object.empty());
    EXPECT_EQ(ourObjects().count(object), 0u);
    EXPECT_EQ(ourObjects(), before);
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(Zip, FromPathEntriesInOrderAndLargeEntryInPieces) {
    Testing::TempDir dir;
    std::string large = pattern(20000);
    auto path = makeArchive(dir, {{"a.txt", large}, {"empty.txt", ""}, {"c.txt", "third"}});

    Zip::ZipFile zip(path.c_str());
    ASSERT_EQ(zip.size(), 3u);
    EXPECT_EQ(zip.fileNames(), (std::vector<std::string>{"a.txt", "empty.txt", "c.txt"}));

    auto files = zip.files();
    ASSERT_EQ(files.size(), 3u);
    Pieces pieces;
    files[0].read(pieces, large.size());  // a limit of exactly the entry's size is enough
    EXPECT_EQ(pieces.bytes, large);
    // With at most 8192 bytes per append, 20000 bytes need three or more: 8192 + 8192 + 3616.
    EXPECT_GE(pieces.sizes.size(), 3u);
    for (auto size : pieces.sizes) EXPECT_LE(size, 8192u);
    EXPECT_FALSE(pieces.anyPersistent);  // the reader's buffer is reused: receivers must copy

    Pieces none;
    files[1].read(none, 100);
    // An empty entry causes no append at all, not one of size 0.
    EXPECT_TRUE(none.sizes.empty());

    // a moved entry reads on; the moved-from one is empty and closes nothing
    Zip::File moved(std::move(files[2]));
    EXPECT_TRUE(files[2].name().empty());
    Pieces third;
    moved.read(third, 100);
    EXPECT_EQ(third.bytes, "third");

    auto shared = zip.sharedFile(2);
    EXPECT_EQ(shared->name(), "c.txt");
}

TEST(Zip, ReadLimitRefusesOversizedEntry) {
    Testing::TempDir dir;
    std::string content(100000, 'z');  // compresses to almost nothing
    auto path = makeArchive(dir, {{"bomb.txt", content}});
    Zip::ZipFile zip(path.c_str());
    auto file = zip.file(0);
    Pieces pieces;
    try {
        // The limit is one byte below the entry's size, the closest value that must still be
        // refused.
        file.read(pieces, 99999);
        FAIL() << "read past the limit";
    } catch (std::runtime_error const& e) {
        // The message has to name the limit that was exceeded.
        EXPECT_NE(std::string(e.what()).find("99999"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(pieces.sizes.empty());  // refused before a byte was passed on
}

TEST(Zip, ReadLimitHoldsWhenRecordedSizeLies) {
    Testing::TempDir dir;
    std::string content(100000, 'z');
    std::string archive = Testing::readFile(makeArchive(dir, {{"bomb.txt", content}}));
    // claim 1000 bytes in the local and the central header
    auto claim = [&](char const* signature, std::size_t offset) {
        // The explicit length of 4 searches for exactly the signature bytes. With a single entry
        // in the archive, the first match is the header wanted.
        auto at = archive.find(signature, 0, 4);
        ASSERT_NE(at, std::string::npos);
        // The size is stored in four bytes, lowest first: 1000 is 0x03e8, so e8 03 00 00.
        archive[at + offset] = static_cast<char>(1000 & 0xff);
        archive[at + offset + 1] = static_cast<char>(1000 >> 8);
        archive[at + offset + 2] = archive[at + offset + 3] = 0;
    };
    // The uncompressed size sits at byte 22 of a local header and at byte 24 of a central one, so
    // the two records need different offsets.
    claim("PK\3\4", 22);
    claim("PK\1\2", 24);

    Zip::ZipFile zip(archive.data(), archive.size());
    auto file = zip.file(0);
    Pieces pieces;
    // the recorded size passes the limit; the bytes that come out do not
    try {
        file.read(pieces, 5000);
        FAIL() << "read past the limit";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("5000"), std::string::npos) << e.what();
    }
    // Unlike the refusal by recorded size, this one may come after some pieces were passed on, but
    // never more than the limit in total.
    EXPECT_LE(pieces.bytes.size(), 5000u);
}

TEST(Zip, ErrorsCarryLibzipText) {
    auto before = ourObjects();
    auto descriptors = openDescriptors();
    std::string garbage = "this is certainly not a zip archive, just some text";
    try {
        Zip::ZipFile zip(garbage.data(), garbage.size());
        FAIL() << "opened garbage";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Not a zip archive") << e.what();
    }
    EXPECT_EQ(ourObjects(), before);

    EXPECT_THROW(Zip::ZipFile zip("", 0), std::runtime_error);
    EXPECT_EQ(ourObjects(), before);
    // Covers both failed opens above: a constructor that throws gets no destructor call, so it has
    // to release what it acquired itself.
    EXPECT_EQ(openDescriptors(), descriptors);

    try {
        Zip::ZipFile zip("/nonexistent/postvane/archive.zip");
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }

    Testing::TempDir dir;
    auto path = makeArchive(dir, {{"one.txt", "1"}});
    Zip::ZipFile zip(path.c_str());
    try {
        // The archive has one entry, so index 1 is the first one past the end.
        zip.file(zip.size());
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid argument");
    }
}

TEST(Zip, MissingLibraryNamesFirstFunction) {
    char const* names[] = {"libpostvane-no-such-zip.so", nullptr};
    try {
        Zip::Library library(names);
        FAIL();
    } catch (std::runtime_error const& e) {
        // rfind at position 0 is a prefix test; the rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Method zip_open not found ", 0), 0u) << e.what();
    }
}
