/*
 * Drives a byte queue kept in chunks: append, reserve and readfrom add at the tail, shrink drops
 * read bytes at the front, and release takes back bytes at the end. The tests compare the unread
 * bytes with a plain string, since contents() copies them out without consuming them. Expected
 * chunk counts and capacities rest on small appends opening chunks of 1024 bytes, so a change of
 * that size or of the growth rule changes many numbers here. The last test mixes the operations at
 * random against a string that goes through the same changes.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include "network/tcp/buffer.h"

using Tavolen::Network::Buffer;

namespace {

std::string contents(Buffer const& buffer) {
    std::string out(buffer.size(), '\0');
    EXPECT_EQ(buffer.copyto(out.data()), buffer.size());
    return out;
}

// Steps of 7 share no factor with 26, so the letters repeat only after 26 bytes and a shifted or
// lost byte shows up. The seed moves the start: pattern(3) is "aho", pattern(3, 1) is "bip". Seeds
// 26 apart give the same text.
std::string pattern(std::size_t n, std::size_t seed = 0) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = char('a' + (i * 7 + seed) % 26);
    return out;
}

void append(Buffer& buffer, std::string const& data) { buffer.append(data.data(), data.size()); }

} // namespace

TEST(Buffer, LargeAppendGetsAnExactChunkAndGrowsTheChunkSize) {
    Buffer buffer;
    append(buffer, pattern(3000));
    EXPECT_EQ(buffer.chunks(), 1u);
    EXPECT_EQ(buffer.capacity(), 3000u);
    // Half of the 3000 bytes just appended becomes the size of the next chunk. The first chunk is
    // exactly full, so the following 100 bytes open one of 1500, and the capacity becomes 4500.
    EXPECT_EQ(buffer.chunksize(), 1500u);
    append(buffer, pattern(100, 1));
    EXPECT_EQ(buffer.chunks(), 2u);
    EXPECT_EQ(buffer.capacity(), 4500u);
    EXPECT_EQ(contents(buffer), pattern(3000) + pattern(100, 1));
}

TEST(Buffer, SmallAppendsFillChunksBeforeANewOne) {
    Buffer buffer;
    append(buffer, pattern(100));
    append(buffer, pattern(2000, 3));
    EXPECT_EQ(buffer.size(), 2100u);
    EXPECT_EQ(buffer.chunks(), 2u);
    // The first 100 bytes open a chunk of 1024. Of the next 2000, 924 fill it up and the other
    // 1076, more than a standard chunk holds, get a chunk of exactly their size.
    EXPECT_EQ(buffer.capacity(), 1024u + 1076u);
    EXPECT_EQ(buffer.contiguous(), 1024u);
    EXPECT_EQ(contents(buffer), pattern(100) + pattern(2000, 3));
}

TEST(Buffer, SliceAppendLeavesOutTheSkippedPrefix) {
    Buffer buffer;
    std::string a = pattern(10), b = pattern(3000, 1), c = pattern(5, 2);
    iovec slices[] = {{a.data(), a.size()}, {b.data(), b.size()}, {nullptr, 0}, {c.data(), c.size()}};
    // Skipping 12 bytes passes over all 10 of a and 2 of b, which leaves 2998 + 0 + 5 = 3003. The
    // empty slice with its null pointer adds nothing. A skip of 3015, the total of all slices,
    // leaves nothing to append.
    EXPECT_EQ(buffer.append(slices, 4, 12), 3003u);
    EXPECT_EQ(contents(buffer), (a + b + c).substr(12));
    EXPECT_EQ(buffer.append(slices, 4, 3015), 0u);
    EXPECT_EQ(buffer.size(), 3003u);
}

TEST(Buffer, ContiguousAccessJoinsChunksAndLaterAppendsLandBehind) {
    Buffer buffer;
    std::string data = pattern(1024) + pattern(1024, 5) + pattern(500, 9);
    append(buffer, data.substr(0, 1024));
    append(buffer, data.substr(1024, 1024));
    append(buffer, data.substr(2048));
    ASSERT_EQ(buffer.chunks(), 3u);
    buffer.shrink(10);
    // Asking for the whole range forces the three chunks into one block, and starting 10 bytes in
    // checks that the read position is respected. The join lasts: afterwards contiguous() covers
    // everything.
    char* all = buffer.buffer(0, buffer.size());
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::string(all, buffer.size()), data.substr(10));
    EXPECT_EQ(buffer.contiguous(), buffer.size());
    append(buffer, "tail");
    EXPECT_EQ(contents(buffer), data.substr(10) + "tail");

    Buffer small;
    append(small, "twelve bytes");
    // The buffer holds 12 bytes. Offset 5 with length 10 would end at 15 and gives null, while
    // length 7 ends exactly at 12 and is allowed.
    EXPECT_EQ(small.buffer(5, 10), nullptr);
    EXPECT_EQ(std::string(small.buffer(5, 7), 7), "e bytes");
}

TEST(Buffer, FindReturnsLogicalOffsetsOrNpos) {
    Buffer buffer;
    append(buffer, "abc");
    EXPECT_EQ(buffer.find('\n'), Buffer::npos);
    Buffer other;
    append(other, "ab\ncd");
    EXPECT_EQ(other.find('\n'), 2u);
    other.shrink(1);
    // Offsets count from the first unread byte, so dropping one byte moves the newline from 2 to
    // 1.
    EXPECT_EQ(other.find('\n'), 1u);
    EXPECT_EQ(other.find('\n', 2), Buffer::npos);
    EXPECT_EQ(other.find('d', 100), Buffer::npos);
}

TEST(Buffer, SequenceSearchCrossesChunkBoundaries) {
    Buffer buffer;
    // the header end straddles the first chunk's end
    std::string head = pattern(1022) + "\r\n";
    append(buffer, head);
    append(buffer, "\r\nbody\r\n");
    // The second argument is the start offset, the third the length of the sequence. The first
    // chunk ends after 1024 bytes, between the two CR LF pairs, so the match at 1022 has to
    // continue in the next chunk.
    EXPECT_EQ(buffer.find("\r\n\r\n", 4, 4), 1022u);
    EXPECT_EQ(buffer.find("\r\n", 2, 2), 1022u);
    // Offset 1023 is the LF of the first pair, so the next full CR LF begins at 1024.
    EXPECT_EQ(buffer.find("\r\n", 1023, 2), 1024u);
    // The sequence matches up to the last byte of the data and then needs one more, which must not
    // count as found.
    EXPECT_EQ(buffer.find("body\r\n!", 0, 7), Buffer::npos);
    EXPECT_EQ(buffer.find("xyz", 0, 3), Buffer::npos);
    // a partial match just before a full one
    Buffer partial;
    append(partial, "\r\n\r\r\n\r\n");
    // The attempt at 0 matches three bytes and fails on the CR at index 3. That same CR starts the
    // real match, so a search that resumed behind the mismatch would miss it.
    EXPECT_EQ(partial.find("\r\n\r\n", 0, 4), 3u);
}

TEST(Buffer, IteratorWalksTheBytesInOrder) {
    Buffer buffer;
    std::string data = pattern(1024) + pattern(3000, 4);
    append(buffer, data);
    buffer.shrink(17);
    std::string walked(buffer.begin(), buffer.end());
    EXPECT_EQ(walked, data.substr(17));
    Buffer empty;
    EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(Buffer, CopyToStopsAtTheRequestedLength) {
    Buffer buffer;
    append(buffer, pattern(1024));
    append(buffer, pattern(1024, 1));
    buffer.shrink(924);    // 100 unread bytes in the first chunk, 1024 in the second
    char out[256];
    // The copy takes the 100 unread bytes of the first chunk and 156 of the second.
    EXPECT_EQ(buffer.copyto(out, 0, 256), 256u);
    EXPECT_EQ(std::string(out, 256), (pattern(1024) + pattern(1024, 1)).substr(924, 256));
    EXPECT_EQ(buffer.copyto(out, buffer.size(), 10), 0u);
    EXPECT_EQ(buffer.copyto(out, buffer.size() - 3, 100), 3u);
}

TEST(Buffer, CopyToSlicesDescribesTheRange) {
    Buffer buffer;
    append(buffer, pattern(1000));
    append(buffer, pattern(1000, 1));
    append(buffer, pattern(1000, 2));
    ASSERT_EQ(buffer.chunks(), 3u);
    iovec slices[10];
    // A length of 0 sets no limit here: the slices cover the whole buffer. The three appends fill
    // two chunks of 1024 bytes and put the last 952 in a third.
    int count = buffer.copyto(slices, 10, 0, 0);
    EXPECT_EQ(count, 3);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += slices[i].iov_len;
    EXPECT_EQ(total, buffer.size());
    // the first contiguous block
    EXPECT_EQ(buffer.copyto(slices, 1), 1);
    EXPECT_EQ(slices[0].iov_len, buffer.contiguous());
    // a range inside
    std::string all = pattern(1000) + pattern(1000, 1) + pattern(1000, 2);
    count = buffer.copyto(slices, 10, 1024, 500);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(static_cast<char*>(slices[0].iov_base), 500), all.substr(1024, 500));
    // The range 1000 to 1500 has 24 bytes in the first chunk and 476 in the second, hence two
    // slices. The range from 1024 above lies wholly in the second.
    count = buffer.copyto(slices, 10, 1000, 500);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(slices[0].iov_len + slices[1].iov_len, 500u);
}

TEST(Buffer, ShrinkingEverythingKeepsChunksWithinTheSpareLimit) {
    Buffer buffer;
    for (int i = 0; i < 8; ++i) append(buffer, pattern(1024, i));
    EXPECT_EQ(buffer.chunks(), 8u);
    buffer.shrink(buffer.size());
    EXPECT_EQ(buffer.size(), 0u);
    // The 8192 bytes read leave eight empty chunks, of which at most 4096 bytes may stay for
    // reuse.
    EXPECT_LE(buffer.trailingempty(), 4096u);
    EXPECT_GE(buffer.chunks(), 1u);
    // the first kept chunk takes the next append
    append(buffer, "again");
    EXPECT_EQ(contents(buffer), "again");
}

TEST(Buffer, ShrinkRecyclesConsumedChunks) {
    Buffer buffer;
    std::string data;
    for (int i = 0; i < 5; ++i) {
        data += pattern(1024, i);
        append(buffer, pattern(1024, i));
    }
    ASSERT_EQ(buffer.chunks(), 5u);
    // This uses up two whole chunks and 10 bytes of the third.
    buffer.shrink(2048 + 10);
    EXPECT_EQ(contents(buffer), data.substr(2058));
    // the two consumed chunks wait behind the data for reuse
    EXPECT_EQ(buffer.chunks(), 5u);
    EXPECT_EQ(buffer.trailingempty(), 2048u);
    append(buffer, pattern(1500, 9));
    // The last data chunk is full, but the 1500 bytes fit into the 2048 recycled ones, so no chunk
    // is added.
    EXPECT_EQ(buffer.chunks(), 5u);
    EXPECT_EQ(contents(buffer), data.substr(2058) + pattern(1500, 9));
}

TEST(Buffer, ReservationsAndReleases) {
    Buffer buffer;
    append(buffer, "head");
    // Reserved space counts as content at once, so the caller has to fill it or give back the
    // unused end with release. Here 4 + 10 - 4 leaves 10 bytes.
    char* space = static_cast<char*>(buffer.reserve(10));
    EXPECT_EQ(std::string(space, 10), std::string(10, '\0'));
    std::memcpy(space, "0123456789", 10);
    buffer.release(4);
    EXPECT_EQ(contents(buffer), "head012345");
    // a reservation larger than the room left passes over the chunk
    space = static_cast<char*>(buffer.reserve(2000));
    std::memset(space, 'x', 2000);
    EXPECT_EQ(buffer.size(), 2010u);
    buffer.release(1000);
    append(buffer, "end");
    EXPECT_EQ(contents(buffer), "head012345" + std::string(1000, 'x') + "end");
    // Releasing more than the buffer holds empties it and does not wrap the size below zero.
    buffer.release(buffer.size() + 5);
    EXPECT_EQ(buffer.size(), 0u);

    iovec slices[4];
    // The space may be spread over several slices, so only their sum is compared with the 5000
    // requested.
    int count = buffer.reserve(slices, 4, 5000);
    std::size_t covered = 0;
    for (int i = 0; i < count; ++i) covered += slices[i].iov_len;
    EXPECT_EQ(covered, 5000u);
    EXPECT_EQ(buffer.size(), 5000u);
}

TEST(Buffer, ReadFromTakesOnlyWhatArrived) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    Buffer buffer;
    append(buffer, "x");
    EXPECT_EQ(buffer.readfrom(fds[0], 4096), 10);
    EXPECT_EQ(contents(buffer), "x0123456789");
    errno = 0;
    // The pipe is empty but its write end is open, so the non-blocking read fails with EAGAIN. The
    // size must stay at 11: room prepared for 4096 bytes may not remain as content.
    EXPECT_EQ(buffer.readfrom(fds[0], 4096), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(buffer.size(), 11u);
    append(buffer, "y");
    EXPECT_EQ(contents(buffer), "x0123456789y");
    close(fds[0]);
    close(fds[1]);
}

TEST(Buffer, SwapExchangesContents) {
    Buffer a, b;
    append(a, pattern(3000));
    append(b, "small");
    a.swap(b);
    // Appending after the swap checks that each buffer's write position moved along with its
    // chunks.
    append(a, "+");
    append(b, "+");
    EXPECT_EQ(contents(a), "small+");
    EXPECT_EQ(contents(b), pattern(3000) + "+");
}

// Random operations against a plain string as the model.
TEST(Buffer, RandomOperationsMatchAString) {
    Buffer buffer;
    std::string model;
    unsigned seed = 12345;
    // A fixed seed makes each run repeat the same steps. The unsigned multiplication may wrap, and
    // the low 8 bits are dropped because they repeat quickly in such a generator.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xffff;
    };
    for (int step = 0; step < 4000; ++step) {
        unsigned op = next() % 6;
        // Two of the six values append, so the buffer tends to grow between the removals.
        if (op <= 1) {
            std::string data = pattern(next() % 3000, step);
            append(buffer, data);
            model += data;
        } else if (op == 2) {
            // The + 1 lets n reach the full size, so emptying the buffer is among the cases.
            std::size_t n = model.empty() ? 0 : next() % (model.size() + 1);
            buffer.shrink(n);
            model.erase(0, n);
        } else if (op == 3 && !model.empty()) {
            std::size_t offset = next() % model.size();
            std::size_t n = next() % (model.size() - offset + 1);
            char* view = buffer.buffer(offset, n);
            ASSERT_NE(view, nullptr);
            ASSERT_EQ(std::string(view, n), model.substr(offset, n));
        } else if (op == 4) {
            std::size_t n = next() % 2000;
            char* space = static_cast<char*>(buffer.reserve(n));
            std::memset(space, 'r', n);
            model += std::string(n, 'r');
            std::size_t back = next() % (n + 1);
            buffer.release(back);
            model.erase(model.size() - back);
        } else if (op == 5 && !model.empty()) {
            char c = char('a' + next() % 26);
            std::size_t start = next() % model.size();
            auto expected = model.find(c, start);
            // The two npos constants need not be equal, so a miss is translated before comparing.
            ASSERT_EQ(buffer.find(c, start), expected == std::string::npos ? Buffer::npos : expected);
            std::string needle = model.substr(start, 1 + next() % 3);
            // The needle is cut from the model and therefore occurs in it: neither side returns
            // npos, and the first match may lie before start.
            ASSERT_EQ(buffer.find(needle.data(), 0, needle.size()), model.find(needle));
        }
        ASSERT_EQ(buffer.size(), model.size());
    }
    EXPECT_EQ(contents(buffer), model);
}
