/*
 * Checks the byte layer under the AMQP frames: reading and writing in network order, and the way a
 * filled frame reaches a handler or a block of memory. The reading tests lay a ByteBuffer over a
 * local string without copying it, so the string has to outlive the buffer and the pointers taken
 * from it. The sending tests fill a made-up frame with chosen appends and record what arrives, so
 * that both the bytes and the boundaries between calls can be compared.
 */
#include "amqp/buffers/bytebuffer.h"
#include "amqp/core/connectionhandler.h"
#include "amqp/core/copiedbuffer.h"
#include "amqp/buffers/exception.h"
#include "amqp/frames/extframe.h"
#include "amqp/buffers/inbuffer.h"
#include "amqp/core/passthroughbuffer.h"
#include "amqp/buffers/reducedbuffer.h"
#include "wire.h"
#include <gtest/gtest.h>
#include <vector>

using namespace AMQP;
using namespace Testing::Wire;

TEST(AmqpInBuffer, ReadsBigEndianIntegersOfEveryWidth)
{
    // One value for each read below, of 1, 2, 2, 4, 4, 8 and 8 bytes, 29 in all. The order of
    // bytes shows in the values: 01 02 is 258 in network order and 513 the other way round.
    std::string bytes = unhex("FF 01 02 FF FE 00 00 01 02 FF FF FF FE 00 00 00 00 00 00 01 02 FF FF FF FF FF FF FF FD");
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    EXPECT_EQ(in.nextUint8(), 255);
    EXPECT_EQ(in.nextUint16(), 258);
    EXPECT_EQ(in.nextInt16(), -2);
    EXPECT_EQ(in.nextUint32(), 258u);
    EXPECT_EQ(in.nextInt32(), -2);
    EXPECT_EQ(in.nextUint64(), 258u);
    EXPECT_EQ(in.nextInt64(), -3);
    EXPECT_EQ(in.position(), bytes.size());
}

TEST(AmqpInBuffer, ReadsUpToTheEndAndRefusesOneByteMore)
{
    std::string bytes = unhex("01 02 03");
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    EXPECT_EQ(in.nextUint16(), 0x0102);
    // a failed check reads nothing and leaves the position
    try {
        in.nextUint16();
        FAIL() << "no exception";
    } catch (const ProtocolException &e) {
        EXPECT_STREQ(e.what(), "frame out of range");
    }
    EXPECT_EQ(in.position(), 2u);
    EXPECT_EQ(in.nextInt8(), 3);
    // nothing left: a read of zero bytes points to the end, any other read fails
    EXPECT_EQ(in.nextData(0), bytes.data() + 3);
    EXPECT_THROW(in.nextUint8(), ProtocolException);
    EXPECT_THROW(in.nextData(1), ProtocolException);
}

TEST(AmqpInBuffer, HugeCountsDoNotWrapAround)
{
    std::string bytes(16, 'x');
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    in.nextUint64();
    // From position 8 a 32-bit sum 8 + 0xFFFFFFFF wraps to 7, which would pass a check against the
    // size of 16.
    EXPECT_THROW(in.nextData(0xFFFFFFFFu), ProtocolException);
    EXPECT_EQ(in.position(), 8u);
}

TEST(AmqpOutBuffer, WritesNetworkOrderIncludingFloats)
{
    Collect out;
    out.add(uint32_t(258));
    out.add(int16_t(-2));
    out.add(1.0);
    out.add(1.0f);
    out.add(std::string("ab"));
    EXPECT_EQ(hex(out.bytes), "00 00 01 02 FF FE 3F F0 00 00 00 00 00 00 3F 80 00 00 61 62");
    EXPECT_EQ(out.appends, 5);

    // and the reader agrees with the writer
    ByteBuffer buffer(out.bytes.data(), out.bytes.size());
    InBuffer in(buffer);
    // Skips the uint32 and the int16, 4 + 2 bytes, to stand at the double.
    in.nextData(6);
    EXPECT_EQ(in.nextDouble(), 1.0);
    EXPECT_EQ(in.nextFloat(), 1.0f);
}

TEST(AmqpReducedBuffer, HidesTheFirstBytes)
{
    std::string bytes = "0123456789";
    ByteBuffer buffer(bytes.data(), bytes.size());
    ReducedBuffer reduced(buffer, 5);
    EXPECT_EQ(reduced.size(), 5u);
    EXPECT_EQ(reduced.byte(0), '5');
    EXPECT_EQ(std::string(reduced.data(1, 2), 2), "67");
    char out[3];
    reduced.copy(2, 3, out);
    EXPECT_EQ(std::string(out, 3), "789");
    EXPECT_EQ(ReducedBuffer(buffer, 10).size(), 0u);
}

TEST(AmqpByteBuffer, MoveLeavesTheSourceEmpty)
{
    std::string bytes = "abc";
    ByteBuffer a(bytes.data(), 3);
    ByteBuffer b(std::move(a));
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.size(), 3u);
    // A self-move must not empty b as it would any other source.
    b = std::move(b);
    EXPECT_EQ(b.size(), 3u);
}

namespace {

// A frame of chosen appends, to see how the buffers pass them on.
struct Pieces : ExtFrame {
    std::vector<std::string> pieces;
    bool separator;
    static uint32_t sum(const std::vector<std::string> &pieces)
    {
        uint32_t total = 0;
        for (auto &p : pieces) total += p.size();
        return total;
    }
    // The 7 bytes of an AMQP frame header count as part of the pieces, so the base gets the total
    // without them: 10 bytes of pieces give 3. Pieces of less than 7 bytes together would wrap the
    // unsigned size. The base is initialised before the member, so sum still sees p before it is
    // moved.
    Pieces(std::vector<std::string> p, bool separator = false)
        : ExtFrame(0, sum(p) - 7), pieces(std::move(p)), separator(separator)
    {
    }
    uint8_t type() const override { return 3; }
    bool needsSeparator() const override { return separator; }
    void fill(OutBuffer &buffer) const override
    {
        for (auto &p : pieces) buffer.add(p);
    }
};

struct Handler : ConnectionHandler {
    std::vector<std::string> calls;
    void onData(Connection *, const char *data, uint64_t size) override { calls.emplace_back(data, size); }
};

std::vector<size_t> sizes(const Handler &handler)
{
    std::vector<size_t> result;
    for (auto &c : handler.calls) result.push_back(c.size());
    return result;
}

} // namespace

TEST(AmqpPassthroughBuffer, GathersSmallAppendsAndPassesLargeOnes)
{
    // The expected calls follow from a limit of 4096 gathered bytes: 7 + 3 * 1000 + 1089 fills it
    // exactly and leaves as one call, while 4000 + 200 would exceed it, so the 4000 go first.
    struct Case {
        std::vector<size_t> appends;
        std::vector<size_t> calls;
    } cases[] = {
        {{4000, 200}, {4000, 200}},
        {{100, 5000}, {100, 5000}},
        {{7, 1000, 1000, 1000, 1089}, {4096}},
        {{7, 5000, 10}, {7, 5000, 10}},
        {{4096, 1}, {4096, 1}},
    };
    for (auto &c : cases) {
        std::vector<std::string> pieces;
        std::string all;
        for (size_t i = 0; i < c.appends.size(); ++i) {
            pieces.emplace_back(c.appends[i], char('a' + i));
            all += pieces.back();
        }
        // The inner block destroys the buffer before the checks, since a remainder below the
        // limit, such as the last 200 bytes of the first case, may not leave earlier.
        Handler handler;
        { PassthroughBuffer buffer(nullptr, &handler, Pieces(pieces)); }
        EXPECT_EQ(sizes(handler), c.calls);
        std::string sent;
        for (auto &s : handler.calls) sent += s;
        EXPECT_EQ(sent, all) << "bytes out of order";
    }
}

TEST(AmqpCopiedBuffer, HoldsTheFrameWithItsEndOctetAndMoves)
{
    // 7 + 3 bytes of pieces and the end octet CE make 11.
    CopiedBuffer copied(Pieces({"1234567", "abc"}, true));
    EXPECT_EQ(copied.size(), 11u);
    EXPECT_EQ(std::string(copied.data(), copied.size()), std::string("1234567abc\xCE"));

    CopiedBuffer moved(std::move(copied));
    EXPECT_EQ(copied.size(), 0u);
    EXPECT_EQ(copied.data(), nullptr);
    EXPECT_EQ(moved.size(), 11u);
    copied = std::move(moved);
    EXPECT_EQ(copied.size(), 11u);
}
