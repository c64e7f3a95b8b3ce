// The reader: ranges of splits, identifiers and removed flags, damaged and untrusted
// files.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include "grindel_support.h"
#include "log/grindel/input.h"
#include "log/grindel/output.h"

using namespace Grindel;
using namespace GrindelTest;

namespace {

Record numbered(uint32_t split, uint32_t index) {
    Record record(500);
    record.add(Scalar(int32_t(split))).add(Scalar(int32_t(index)));
    return record;
}

// three splits built by hand, three records in each (the middle split's records
// without checksums)
std::string threeSplits() {
    std::string file;
    for (uint32_t split = 0; split < 3; ++split) {
        bool checksums = split != 1;
        std::string content;
        for (uint32_t index = 0; index < 3; ++index) content += encode(numbered(split, index), checksums);
        std::string part = SplitBuilder(checksums ? std::string("\0GRN", 4) : std::string("SLZ4"), 1064, 1024)
                               .stored(content.substr(0, 20))
                               .stored(content.substr(20))
                               .str();
        if (split < 2) part.resize(1064, '\0');
        file += part;
    }
    return file;
}

template <typename Error>
std::string failure(std::function<void()> const& call) {
    try {
        call();
    } catch (Error const& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

TEST(GrindelReader, RangesIdentifiersAndRemovedFlags) {
    Testing::TempDir dir;
    std::string path = dir.file("three.grn");
    writeFile(path, threeSplits());
    EXPECT_EQ(Metadata(path.c_str()).splits(), 3u);
    {
        FILE* stream = std::fopen(path.c_str(), "r+");
        RawRemoved trailer(stream);
        ASSERT_TRUE(trailer.add(stream, Identifier(2, 2)));
        RawRemoved again(stream);
        ASSERT_TRUE(again.add(stream, Identifier(1, 0)));
        std::fclose(stream);
    }
    EXPECT_EQ(Metadata(path.c_str()).splits(), 3u);
    std::string all = ours(path);
    EXPECT_EQ(all, theirs(path));
    // every record knows where it is; the listed ones are flagged and still returned
    for (uint32_t split = 0; split < 3; ++split) {
        for (uint32_t index = 0; index < 3; ++index) {
            bool removed = (split == 2 && index == 2) || (split == 1 && index == 0);
            std::string expected = std::to_string(split) + " " + std::to_string(index) + " 500 " + (removed ? "1" : "0") +
                                   " i32:" + std::to_string(split) + " i32:" + std::to_string(index) + "\n";
            EXPECT_NE(all.find(expected), std::string::npos) << expected;
        }
    }
    // one split of the range only
    Input first(path, 0, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Record(first).identifier().split(), 0u);
    EXPECT_THROW(Record{first}, Eof);
    Input middle(path, 1, 1);
    Record record(middle);
    EXPECT_EQ(record.identifier().split(), 1u);
    EXPECT_TRUE(record.removed());
    EXPECT_EQ(record.checksum(), 0u);
    EXPECT_EQ(middle.seek(), 2u);
    // checksums are kept for verification, not checked while reading
    Input last(path, 2, 5);
    EXPECT_TRUE(Record(last).verify());
}

TEST(GrindelReader, EmptyRangesAndFiles) {
    Testing::TempDir dir;
    std::string path = dir.file("empty.grn");
    { Output output(path.c_str(), Settings(1064, 1024), true); }
    EXPECT_EQ(failure<EofError>([&] { Input input(path, 0, 0); }), "unexpected EOF");
    EXPECT_EQ(failure<EofError>([&] { Input input(path, 1, 1); }), "unexpected EOF");
    Input input(path, 0, 1);
    EXPECT_EQ(failure<Eof>([&] { Record record(input); }), "EOF");
    EXPECT_EQ(failure<OpenError>([&] { Input missing(dir.file("missing"), 0, 1); }),
              "failed to open file " + dir.file("missing") + " in r mode: No such file or directory");
}

TEST(GrindelReader, DamagedFiles) {
    Testing::TempDir dir;
    std::string path = dir.file("damaged.grn");
    std::string a = encode(numbered(0, 0), true), b = encode(numbered(0, 1), true), c = encode(numbered(0, 2), true);

    // a compressed block that does not decompress is skipped
    writeFile(path, SplitBuilder(std::string("\0GRN", 4), 1064, 1024).stored(a).block(40, std::string(40, '\xff')).stored(c).str());
    auto read = ours(path);
    EXPECT_NE(read.find("i32:0 i32:0"), std::string::npos);
    EXPECT_NE(read.find("i32:0 i32:2"), std::string::npos);
    EXPECT_EQ(read.find("i32:0 i32:1"), std::string::npos);

    // a stored block cut short gives its whole records, then the cut one fails
    std::string file = SplitBuilder(std::string("\0GRN", 4), 1064, 1024).stored(a + b).str();
    writeFile(path, file.substr(0, 24 + 4 + a.size() + 3));
    Input cut(path, 0, 1);
    EXPECT_EQ(Record(cut).kind(), 500u);
    EXPECT_EQ(failure<EofError>([&] { Record record(cut); }), "unexpected EOF");

    // implausible counts and lengths are refused before anything is allocated for them
    std::string many = be32(500) + be32(2000000);
    writeFile(path, SplitBuilder(std::string("\0GRN", 4), 1064, 1024).stored(many).str());
    Input counted(path, 0, 1);
    EXPECT_EQ(failure<InvalidError>([&] { Record record(counted); }), "invalid input data");
    std::string longer = be32(500) + be32(1) + std::string("\x02\x00\x00\x00\x00\x10\x00\x00\x00", 9);
    writeFile(path, SplitBuilder(std::string("\0GRN", 4), 1064, 1024).stored(longer).str());
    Input stringed(path, 0, 1);
    EXPECT_EQ(failure<InvalidError>([&] { Record record(stringed); }), "invalid input data");
    // a block that claims more than the file holds
    std::string claim = SplitBuilder(std::string("\0GRN", 4), 1064, 1024).stored(a).str();
    claim.resize(claim.size() - 8);
    claim += le32(0x7FFFFFF0u) + "xyz";
    writeFile(path, claim);
    EXPECT_EQ(ours(path), "splits 1\n0 0 500 0 i32:0 i32:0\n");
    // a type byte above 4 is a one-byte null
    std::string odd = be32(9) + be32(2) + "\x07" + std::string("\x00\x00\x00\x00\x05", 5);
    writeFile(path, SplitBuilder(std::string("\x01GRN", 4), 1064, 1024).stored(odd).str());
    EXPECT_EQ(ours(path), "splits 1\n0 0 9 0 null i32:5\n");

    // headers
    writeFile(path, std::string("XGRX") + std::string(40, '\0'));
    EXPECT_EQ(failure<HeaderError>([&] { Metadata metadata(path.c_str()); }), "invalid or malformed grindel header");
    EXPECT_EQ(failure<HeaderError>([&] { Input input(path, 0, 1); }), "invalid or malformed grindel header");
    writeFile(path, file.substr(0, 10));
    EXPECT_EQ(failure<EofError>([&] { Input input(path, 0, 1); }), "unexpected EOF");
}

// Split sizes that add up to 2^64 would bring the walk back to the first split: the
// walks end, the reader with an error after the records of the good split. Each is
// run in a thread of its own and must be done well within the limit.
TEST(GrindelReader, SplitSizesThatWrapTheOffsetEndTheWalks) {
    Testing::TempDir dir;
    std::string path = dir.file("wrapped.grn");
    std::string first = SplitBuilder(std::string("\0GRN", 4), 0, 1024).stored(encode(numbered(0, 0), true)).str();
    uint64_t size = first.size();
    first = SplitBuilder(std::string("\0GRN", 4), size, 1024).stored(encode(numbered(0, 0), true)).str();
    std::string second = SplitBuilder(std::string("\0GRN", 4), uint64_t(0) - size, 1024).str();
    std::string file = first + second;
    file.resize(std::max<size_t>(file.size(), 100), '\0');
    writeFile(path, file);

    auto bounded = [](std::function<void()> const& walk) {
        std::packaged_task<void()> task(walk);
        auto done = task.get_future();
        std::thread thread(std::move(task));
        bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!finished) {
            thread.detach();  // the process is ending with a failure anyway
            return false;
        }
        thread.join();
        done.get();
        return true;
    };
    unsigned long splits = 0;
    ASSERT_TRUE(bounded([&] { splits = Metadata(path.c_str()).splits(); }));
    EXPECT_EQ(splits, 2u);
    unsigned long skipped = 0;
    bool failed = false;
    ASSERT_TRUE(bounded([&] {
        Input input(path, 0, ~0ul);
        skipped = input.seek();
        failed = input.failed();
    }));
    EXPECT_EQ(skipped, 1u);
    EXPECT_TRUE(failed);
    // a range that starts at the wrapping split is refused
    EXPECT_EQ(failure<HeaderError>([&] { Input input(path, 2, 1); }), "invalid or malformed grindel header");
}
