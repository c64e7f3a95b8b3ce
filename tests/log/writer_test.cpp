// The writer: new files, blocks flushed in place, records across blocks and splits,
// records larger than the buffer, continuing files, and the faults it must not make.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "grindel_support.h"
#include "log/grindel/io.h"
#include "log/grindel/lz4.h"
#include "log/grindel/output.h"

using namespace Grindel;
using namespace GrindelTest;

namespace {

Settings const small(1064, 1024);
Settings const large(10485760, 1048576);
// one split with room for many blocks of 1 KiB
Settings const wide(65536, 1024);

// record number i: a mix of every kind, compressible or not
Record sample(int i, size_t text = 40) {
    std::mt19937 random{unsigned(i)};
    std::string bytes(text, '\0');
    bool noise = i % 3 == 0 || text > 500;
    for (size_t k = 0; k < text; ++k) bytes[k] = noise ? char(random()) : char('a' + (k + i) % 7);
    Record record(1000 + uint32_t(i % 4));
    record.add(Scalar(int32_t(i))).add(Scalar(int64_t(i) * 1000003)).add(Scalar(bytes.data(), bytes.size()));
    record.add(Scalar(i / 3.0)).add(Scalar());
    return record;
}

// the part of a line after the identifier, the kind and the removed flag
std::string body(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t position = 0;
    for (int field = 0; field < 4 && position != std::string::npos; ++field) {
        position = line.find(' ', position);
        if (position != std::string::npos) ++position;
    }
    return position == std::string::npos ? std::string() : line.substr(position);
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> result;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        result.push_back(text.substr(position, end - position));
        position = end + 1;
    }
    return result;
}

// the record lines of a dump, without the "splits" line
std::vector<std::string> records(std::string const& text) {
    auto all = lines(text);
    std::vector<std::string> result;
    for (auto const& l : all)
        if (l.rfind("splits ", 0) != 0 && l != "eof") result.push_back(l);
    return result;
}

// the bodies that the records should read back as
std::vector<std::string> bodies(std::vector<Record> const& written) {
    std::vector<std::string> result;
    for (auto const& record : written) result.push_back(body(line(record)));
    return result;
}

std::vector<std::string> bodies(std::string const& text) {
    std::vector<std::string> result;
    for (auto const& l : records(text)) result.push_back(body(l));
    return result;
}

// reader and decoder agree, the decoder finds no fault, and the records are these
void agree(std::string const& path, std::vector<Record> const& written) {
    std::string mine = ours(path), independent = theirs(path);
    EXPECT_EQ(mine, independent);
    EXPECT_EQ(independent.find("error"), std::string::npos) << independent.substr(0, 2000);
    EXPECT_EQ(bodies(mine), bodies(written));
}

struct Block {
    uint64_t offset;
    uint32_t word;
};

// the blocks of the split at an offset
std::vector<Block> blocksOf(std::string const& file, uint64_t split = 0) {
    std::vector<Block> result;
    uint64_t position = split + 24;
    while (position + 4 <= file.size()) {
        uint32_t word = rle32(file, position);
        if (word == 0xFFFFFFFFu) break;
        result.push_back({position, word});
        position += 8 + (word & 0x7FFFFFFFu);
    }
    return result;
}

} // namespace

TEST(GrindelWriter, SettingsAreClamped) {
    Settings tiny(100, 5000);
    EXPECT_EQ(tiny.splitsize(), 1064u);
    EXPECT_EQ(tiny.buffersize(), 1024u);
    EXPECT_EQ(large.splitsize(), 10485760u);
    EXPECT_EQ(large.buffersize(), 1048576u);
}

TEST(GrindelWriter, NewFileIsHeaderAndEndMarker) {
    Testing::TempDir dir;
    std::string path = dir.file("new.grn");
    { Output output(path.c_str(), large, false); }
    std::string file = Testing::readFile(path);
    std::string header = std::string("\0GRN", 4) + le32(lz4version()) + le64(10485760) + le32(1048576);
    uint32_t checksum = zcrc(header);
    EXPECT_EQ(file, header + le32(checksum) + le32(0xFFFFFFFFu) + le32(checksum));
    EXPECT_EQ(theirs(path), "splits 1\n");
}

TEST(GrindelWriter, FlushRewritesTheOpenBlockInPlace) {
    Testing::TempDir dir;
    std::string path = dir.file("flush.grn");
    std::vector<Record> written;
    Output output(path.c_str(), large, true);
    for (int i = 1; i <= 3; ++i) output << (written.emplace_back(sample(i)), written.back());
    ASSERT_TRUE(output.flush());
    agree(path, written);
    for (int i = 4; i <= 9; ++i) output << (written.emplace_back(sample(i)), written.back());
    ASSERT_TRUE(output.flush());
    std::string file = Testing::readFile(path);
    auto blocks = blocksOf(file);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].offset, 24u);
    // the end marker follows it and ends the file
    EXPECT_EQ(file.size(), 24 + 8 + (blocks[0].word & 0x7FFFFFFFu) + 8);
    agree(path, written);
    EXPECT_FALSE(output.failed());
}

TEST(GrindelWriter, EveryScalarKindRoundTrips) {
    Testing::TempDir dir;
    std::vector<Record> written;
    Record extremes(1);
    extremes.add(Scalar(std::numeric_limits<int32_t>::min())).add(Scalar(std::numeric_limits<int32_t>::max()));
    extremes.add(Scalar(std::numeric_limits<int64_t>::min())).add(Scalar(std::numeric_limits<int64_t>::max()));
    written.push_back(extremes);
    Record texts(2);
    texts.add(Scalar("", 0)).add(Scalar("a\0b", 3)).add(Scalar("\xff\xfe\x80 not utf-8", 14)).add(Scalar());
    written.push_back(texts);
    Record doubles(3);
    double payload;
    uint64_t bits = 0x7ff8000000000123ull;
    std::memcpy(&payload, &bits, 8);
    doubles.add(Scalar(-0.0)).add(Scalar(HUGE_VAL)).add(Scalar(-HUGE_VAL)).add(Scalar(payload)).add(Scalar(1.0));
    written.push_back(doubles);
    written.emplace_back(4);  // no scalars
    for (Settings const* settings : {&small, &large}) {
        std::string path = dir.file("kinds.grn");
        {
            Output output(path.c_str(), *settings, true);
            for (auto const& record : written) ASSERT_TRUE(output.add(record));
        }
        agree(path, written);
        // a NaN keeps its payload, bit for bit
        EXPECT_NE(ours(path).find("dbl:7ff8000000000123"), std::string::npos);
    }
}

TEST(GrindelWriter, RecordsAcrossBlocksAndSplits) {
    Testing::TempDir dir;
    std::string path = dir.file("many.grn");
    std::vector<Record> written;
    {
        Output output(path.c_str(), small, true);
        for (int i = 0; i < 400; ++i) {
            written.push_back(sample(i, i % 10 == 5 ? 900 : size_t(i % 150)));
            ASSERT_TRUE(output.add(written.back())) << i;
            if (i % 37 == 0) {
                ASSERT_TRUE(output.flush());
            }
        }
    }
    EXPECT_GT(Metadata(path.c_str()).splits(), 10u);
    agree(path, written);
    // both kinds of block occur
    std::string file = Testing::readFile(path);
    bool stored = false, packed = false;
    for (uint64_t split = 0; split < file.size(); split += 1064) {
        for (auto const& block : blocksOf(file, split)) {
            if (block.word & 0x80000000u) stored = true;
            else packed = true;
        }
    }
    EXPECT_TRUE(stored);
    EXPECT_TRUE(packed);
}

TEST(GrindelWriter, RecordLargerThanTheBuffer) {
    Testing::TempDir dir;
    std::string path = dir.file("large.grn");
    std::mt19937 random(3);
    std::string text(3145728, '\0');
    for (auto& c : text) c = char(random());
    std::vector<Record> written;
    written.push_back(sample(1));
    written.emplace_back(7).add(Scalar(text.data(), text.size()));
    written.push_back(sample(2));
    {
        Output output(path.c_str(), large, true);
        for (auto const& record : written) ASSERT_TRUE(output.add(record));
    }
    std::string file = Testing::readFile(path);
    auto blocks = blocksOf(file);
    // the first record's block, the four pieces (stored: random bytes), the last record's
    ASSERT_EQ(blocks.size(), 6u);
    uint32_t const pieces[] = {1048576, 1048576, 1048576, 21};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(blocks[1 + i].word, 0x80000000u | pieces[i]) << i;
    agree(path, written);

    // a record larger than a split cannot be stored, and the writer refuses more
    std::string huge(20 << 20, '\0');
    for (auto& c : huge) c = char(random());
    Output output(dir.file("huge.grn").c_str(), large, true);
    Record record(8);
    record.add(Scalar(huge.data(), huge.size()));
    EXPECT_FALSE(output.add(record));
    EXPECT_TRUE(output.failed());
    EXPECT_FALSE(output.add(sample(1)));
    EXPECT_FALSE(output.flush());
}

TEST(GrindelWriter, ReopenContinuesTheLastSplitAndBlock) {
    Testing::TempDir dir;
    std::string path = dir.file("reopen.grn");
    std::vector<Record> written;
    Record small_record = sample(100, 0);
    // records over several splits, as many as leave room in the last block for one more
    for (int count = 40; count < 80; ++count) {
        written.clear();
        {
            Output output(path.c_str(), small, true);
            for (int i = 0; i < count; ++i) output << (written.emplace_back(sample(i)), written.back());
        }
        Output probe(path.c_str(), small, false);
        if (probe.raw().buffered() > 0 && probe.raw().buffered() + small_record.size() + 4 <= 1024) break;
    }
    ASSERT_GT(Metadata(path.c_str()).splits(), 2u);
    std::string before = Testing::readFile(path);
    uint64_t last = (Metadata(path.c_str()).splits() - 1) * 1064;
    auto blocks = blocksOf(before, last);
    ASSERT_FALSE(blocks.empty());
    {
        // other settings: the file's own split and buffer sizes go on
        Output output(path.c_str(), large, false);
        EXPECT_EQ(output.raw().splitsize(), 1064u);
        EXPECT_EQ(output.raw().buffersize(), 1024u);
        written.push_back(small_record);
        ASSERT_TRUE(output.add(written.back()));
        ASSERT_TRUE(output.flush());
        // the last block was rewritten at its place, with the old records and the new
        auto after = blocksOf(Testing::readFile(path), last);
        ASSERT_EQ(after.size(), blocks.size());
        EXPECT_EQ(after.back().offset, blocks.back().offset);
    }
    agree(path, written);
    // with the truncate flag the content goes
    { Output output(path.c_str(), small, true); }
    EXPECT_EQ(filesize(path), 32u);
}

TEST(GrindelWriter, CutLastBlockReadsAndContinues) {
    Testing::TempDir dir;
    std::string path = dir.file("cut.grn");
    {
        // one split of several blocks
        Output output(path.c_str(), wide, true);
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(output.add(sample(i % 3 == 0 ? i + 1 : i, 30)));
    }
    std::string complete = Testing::readFile(path);
    auto blocks = blocksOf(complete);
    ASSERT_GE(blocks.size(), 2u);
    Block last = blocks.back();
    ASSERT_EQ(last.word & 0x80000000u, 0u) << "the last block is compressed";
    uint32_t length = last.word & 0x7FFFFFFFu;
    // the records of the complete blocks before the last one
    std::vector<std::string> whole = bodies(ours(path));
    std::string copy = dir.file("copy.grn");
    size_t before = 0;
    {
        writeFile(copy, complete.substr(0, last.offset));
        before = bodies(ours(copy)).size();
        ASSERT_LT(before, whole.size());
    }
    for (uint64_t cut = last.offset; cut < last.offset + 8 + length + 8; ++cut) {
        writeFile(copy, complete.substr(0, cut));
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of a block at " + std::to_string(last.offset) + "+" + std::to_string(length));
        auto read = bodies(ours(copy));
        // a payload cut short does not decompress, or only its first records do
        bool incomplete = cut < last.offset + 4 + length;
        if (incomplete) {
            ASSERT_GE(read.size(), before);
            ASSERT_LT(read.size(), whole.size());
        } else {
            ASSERT_EQ(read.size(), whole.size());
        }
        EXPECT_TRUE(std::equal(read.begin(), read.end(), whole.begin()));
        // the writer takes a block as complete only with its checksum
        size_t expected = cut < last.offset + 8 + length ? before : whole.size();
        // the writer continues after the last complete block, and the result is sound
        std::vector<Record> more;
        {
            Output output(copy.c_str(), large, false);
            more.push_back(sample(999, 3));
            ASSERT_TRUE(output.add(more.back()));
        }
        std::string independent = theirs(copy);
        ASSERT_EQ(independent.find("error"), std::string::npos) << "cut at " << cut << "\n" << independent;
        auto after = bodies(ours(copy));
        ASSERT_EQ(after.size(), expected + 1);
        EXPECT_TRUE(std::equal(after.begin(), after.end() - 1, whole.begin()));
        EXPECT_EQ(after.back(), body(line(more.back())));
    }
}

TEST(GrindelWriter, TornLastBlockIsNotSealedAgain) {
    Testing::TempDir dir;
    std::string path = dir.file("torn.grn");
    std::vector<Record> kept;
    {
        Output output(path.c_str(), wide, true);
        // final blocks of records that stay, and the last one
        for (int i = 0; i < 30; ++i) {
            kept.push_back(sample(3 * i, 40));
            ASSERT_TRUE(output.add(kept.back()));
        }
    }
    std::string file = Testing::readFile(path);
    size_t records = bodies(ours(path)).size();
    auto blocks = blocksOf(file);
    ASSERT_GE(blocks.size(), 2u);
    // the last block was being rewritten when the machine stopped: one byte of its
    // payload differs from what its checksum covers
    Block last = blocks.back();
    file[last.offset + 4 + (last.word & 0x7FFFFFFFu) / 2] ^= 0x40;
    writeFile(path, file);
    std::vector<Record> more;
    {
        Output output(path.c_str(), wide, false);
        more.push_back(sample(1000, 4));
        ASSERT_TRUE(output.add(more.back()));
    }
    // every checksum of the file holds: the torn block was written over, not re-sealed
    std::string independent = theirs(path);
    EXPECT_EQ(independent.find("error"), std::string::npos) << independent;
    auto read = bodies(ours(path));
    ASSERT_LE(read.size(), records);
    EXPECT_EQ(read.back(), body(line(more.back())));
}

TEST(GrindelWriter, ContinuingAFileWithoutRecordChecksums) {
    Testing::TempDir dir;
    std::string path = dir.file("plain.grn");
    std::vector<Record> written;
    written.push_back(sample(1, 20));
    written.push_back(sample(2, 20));
    for (std::string magic : {std::string("\x01GRN", 4), std::string("SLZ4")}) {
        writeFile(path, SplitBuilder(magic, 1064, 1024).stored(encode(written[0], false) + encode(written[1], false)).str());
        std::vector<Record> all = written;
        {
            Output output(path.c_str(), small, false);
            EXPECT_FALSE(output.raw().checksums());
            // enough to reach further splits
            for (int i = 0; i < 60; ++i) {
                all.push_back(sample(i, 60));
                ASSERT_TRUE(output.add(all.back()));
            }
        }
        ASSERT_GT(Metadata(path.c_str()).splits(), 2u);
        agree(path, all);
        // the new splits say that their records have no checksum
        std::string file = Testing::readFile(path);
        for (uint64_t split = 1064; split < file.size(); split += 1064) EXPECT_EQ(file[split], '\x01') << split;
    }
}

TEST(GrindelWriter, CloseCutsStaleBytesAndKeepsTheTrailer) {
    Testing::TempDir dir;
    std::string path = dir.file("stale.grn");
    {
        Output output(path.c_str(), wide, true);
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(output.add(sample(3 * i, 40)));
    }
    // a torn last block, then a trailer of one identifier
    std::string file = Testing::readFile(path);
    Block last = blocksOf(file).back();
    file[last.offset + 10] ^= 0x01;
    writeFile(path, file);
    {
        FILE* stream = std::fopen(path.c_str(), "r+");
        RawRemoved trailer(stream);
        ASSERT_TRUE(trailer.add(stream, Identifier(0u, 1u)));
        std::fclose(stream);
    }
    // reopened and closed without records: the torn bytes and the old trailer go
    { Output output(path.c_str(), wide, false); }
    std::string independent = theirs(path);
    EXPECT_EQ(independent.find("error"), std::string::npos) << independent;
    std::string mine = ours(path);
    EXPECT_EQ(mine, independent);
    // the second record is listed as removed
    auto read = records(mine);
    ASSERT_GT(read.size(), 2u);
    EXPECT_EQ(read[1].substr(0, 4), "0 1 ");
    EXPECT_EQ(read[1].substr(read[1].find(' ', 4), 3), " 1 ");
    EXPECT_EQ(read[2].substr(read[2].find(' ', 4), 3), " 0 ");
    // the file ends with the trailer right after the end marker
    std::string after = Testing::readFile(path);
    EXPECT_EQ(after.substr(after.size() - 4), std::string("\x00\x94\x5e\x13", 4));
    EXPECT_EQ(rle32(after, last.offset), 0xFFFFFFFFu);
    EXPECT_EQ(after.size(), last.offset + 8 + 24);
}

TEST(GrindelWriter, NextSplitOutOfReachKeepsTheRecords) {
    // a stream on which nothing beyond 1,000 bytes can be reached
    struct Memory {
        std::string bytes;
        off64_t position = 0;
    } memory;
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* data, size_t size) -> ssize_t {
        auto* m = static_cast<Memory*>(cookie);
        size_t count = m->position >= off64_t(m->bytes.size()) ? 0 : std::min(size, m->bytes.size() - size_t(m->position));
        std::memcpy(data, m->bytes.data() + m->position, count);
        m->position += off64_t(count);
        return ssize_t(count);
    };
    functions.write = [](void* cookie, char const* data, size_t size) -> ssize_t {
        auto* m = static_cast<Memory*>(cookie);
        if (m->bytes.size() < size_t(m->position) + size) m->bytes.resize(size_t(m->position) + size);
        std::memcpy(m->bytes.data() + m->position, data, size);
        m->position += off64_t(size);
        return ssize_t(size);
    };
    functions.seek = [](void* cookie, off64_t* offset, int whence) -> int {
        auto* m = static_cast<Memory*>(cookie);
        off64_t target = whence == SEEK_SET ? *offset : whence == SEEK_CUR ? m->position + *offset : off64_t(m->bytes.size()) + *offset;
        if (target < 0 || target > 1000) {
            errno = EINVAL;
            return -1;
        }
        *offset = m->position = target;
        return 0;
    };
    FILE* stream = fopencookie(&memory, "w+", functions);
    ASSERT_NE(stream, nullptr);
    RawOutput output(stream, small);
    long added = 0;
    int count = 0;
    while (count < 200 && (added = output.add(sample(3 * count, 60))) > 0) ++count;
    // the split is full and the next one cannot be reached: a failure, not a success
    // that drops the buffered records
    EXPECT_EQ(added, -1);
    EXPECT_GT(count, 3);
    EXPECT_GT(output.buffered(), 0u);
}
