/*
 * Drives the zlib wrappers through whole streams and checks them against the gzip command in both
 * directions, so that a mistake shared by our deflate and inflate cannot hide. One helper does the
 * init, loop and end sequence for either direction; the window bits passed to it choose the
 * format, 31 for gzip and -15 for raw deflate. A last case feeds bytes that are no gzip data.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "dynamic/zlib.h"
#include "fixture.h"

namespace Zlib = Tavolen::Zlib;

namespace {

// the whole input through deflate or inflate, 4096 bytes of output at a time
std::string run(bool compress, std::string const& input, int windowBits) {
    // Zeroed members matter: null allocator pointers make zlib use its own.
    z_stream_s stream{};
    int status = compress ? Zlib::macroDeflateInit2(&stream, -1, 8, windowBits, 8, 0) : Zlib::macroInflateInit2(&stream, windowBits);
    EXPECT_EQ(status, 0);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    std::string output;
    char buffer[4096];
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        // All input is present from the start, so deflate is told to finish at once. Status 0
        // means it needs another round with fresh output space.
        status = compress ? Zlib::deflate(&stream, 4) : Zlib::inflate(&stream, 0);
        // Appends just what was written: with 1000 bytes left free, 3096 of the 4096.
        output.append(buffer, sizeof buffer - stream.avail_out);
    } while (status == 0);
    EXPECT_EQ(status, 1);  // the end of the stream
    EXPECT_EQ(compress ? Zlib::deflateEnd(&stream) : Zlib::inflateEnd(&stream), 0);
    return output;
}

std::string sample() {
    std::string text;
    // The numbers run 0, 919, 838 and repeat after 1000 lines, which keeps the text highly
    // compressible.
    for (int i = 0; i < 5000; ++i) text += "message " + std::to_string(i * 7919 % 1000) + " delivered\n";
    return text;
}

void write(std::string const& path, std::string const& data) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
}

} // namespace

TEST(Zlib, GzipStreamsMatchTheCommand) {
    ASSERT_TRUE(Zlib::valid());
    Testing::TempDir dir;
    std::string text = sample();

    std::string compressed = run(true, text, 31);
    EXPECT_LT(compressed.size(), text.size() / 4);
    write(dir.file("ours.gz"), compressed);
    EXPECT_EQ(Testing::capture("gzip -dc " + dir.file("ours.gz")), text);

    write(dir.file("plain"), text);
    int status = 0;
    Testing::capture("gzip -9 -c " + dir.file("plain") + " > " + dir.file("theirs.gz"), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(run(false, Testing::readFile(dir.file("theirs.gz")), 31), text);
}

TEST(Zlib, RawDeflateHasNoHeader) {
    std::string text = sample();
    std::string raw = run(true, text, -15);
    ASSERT_GE(raw.size(), 2u);
    // 1f 8b are the two bytes a gzip stream begins with.
    EXPECT_FALSE(static_cast<unsigned char>(raw[0]) == 0x1f && static_cast<unsigned char>(raw[1]) == 0x8b);
    EXPECT_EQ(run(false, raw, -15), text);
}

TEST(Zlib, CorruptInputIsReportedByZlib) {
    z_stream_s stream{};
    ASSERT_EQ(Zlib::macroInflateInit2(&stream, 31), 0);
    std::string junk = "this is not gzip data at all";
    char buffer[64];
    stream.next_in = reinterpret_cast<Bytef*>(junk.data());
    stream.avail_in = static_cast<uInt>(junk.size());
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    EXPECT_EQ(Zlib::inflate(&stream, 0), -3);  // a data error, passed on unchanged
    // The stream must be ended even after a data error, to free its state.
    EXPECT_EQ(Zlib::inflateEnd(&stream), 0);
}
