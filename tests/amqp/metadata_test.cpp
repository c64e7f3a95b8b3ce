/*
 * Checks how message properties turn into wire bytes and back, and how a message gathers its body.
 * The property tests go through encodeMeta and decodeMeta, so each encoding they look at is also
 * held against the size that the object reports. The message tests append pieces of a body and
 * look at where the storage lies and when the body counts as complete. The body limit is static
 * and shared by the whole program, so the test that changes it saves the old value first and puts
 * it back at its end.
 */
#include "amqp/buffers/exception.h"
#include "amqp/fields/message.h"
#include "amqp/fields/metadata.h"
#include "wire.h"
#include <gtest/gtest.h>

using namespace AMQP;
using namespace Testing::Wire;

// Let a failed allocation give null under the address sanitizer, as it does
// without it, so that the failure path can be tested.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The size check does not stop the test, so a wrong size() is reported and the bytes still go back
// to the caller for comparison.
std::string encodeMeta(const MetaData &meta)
{
    Collect out;
    meta.fill(out);
    EXPECT_EQ(meta.size(), out.bytes.size());
    return out.bytes;
}

MetaData decodeMeta(const std::string &bytes, uint32_t *consumed = nullptr)
{
    ByteBuffer buffer(bytes.data(), bytes.size());
    InBuffer in(buffer);
    MetaData meta(in);
    // The position after construction shows how many bytes the properties took. It stays unwritten
    // if the constructor throws.
    if (consumed) *consumed = in.position();
    return meta;
}

} // namespace

TEST(AmqpMetaData, EncodesPresentPropertiesOnly)
{
    EXPECT_EQ(hex(encodeMeta(MetaData())), "00 00");

    MetaData mode;
    mode.setDeliveryMode(2);
    // The first two bytes are the flag word, one bit for each property from the top down. 0x1000
    // announces the delivery mode, and its single byte 02 follows.
    EXPECT_EQ(hex(encodeMeta(mode)), "10 00 02");

    // wire order whatever the order of the setters
    MetaData five;
    five.setPriority(9);
    five.setDeliveryMode(2);
    five.setContentEncoding("gzip");
    five.setContentType("text/plain");
    // D8 is 1101 1000: content type, content encoding, no headers, delivery mode, priority.
    EXPECT_EQ(hex(encodeMeta(five)).substr(0, 5), "D8 00");
    Table headers;
    headers["a"] = true;
    five.setHeaders(headers);
    // The headers add bit 0x2000, which makes D8 into F8. Their table goes between encoding and
    // delivery mode: length 4, then name length 01, "a", type "t" and value 01.
    EXPECT_EQ(hex(encodeMeta(five)), "F8 00 0A 74 65 78 74 2F 70 6C 61 69 6E 04 67 7A 69 70 00 00 00 04 01 61 74 "
                                     "01 02 09");
}

TEST(AmqpMetaData, EveryPropertyRoundTrips)
{
    MetaData meta;
    Table headers;
    headers["x-count"] = "3";
    meta.setContentType("a");
    meta.setContentEncoding("b");
    meta.setHeaders(headers);
    meta.setDeliveryMode(2);
    meta.setPriority(5);
    meta.setCorrelationID("c");
    meta.setReplyTo("d");
    meta.setExpiration("60000");
    meta.setMessageID("e");
    meta.setTimestamp(1700000000);
    meta.setTypeName("f");
    meta.setUserID("g");
    meta.setAppID("h");
    meta.setClusterID("i");
    std::string bytes = encodeMeta(meta);
    // Fourteen properties set the fourteen upper bits and leave the lowest two clear.
    EXPECT_EQ(hex(bytes.substr(0, 2)), "FF FC");

    uint32_t consumed = 0;
    MetaData back = decodeMeta(bytes, &consumed);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(encodeMeta(back), bytes);
    EXPECT_EQ(back.contentType(), "a");
    EXPECT_EQ(static_cast<const std::string &>(back.headers().get("x-count")), "3");
    EXPECT_EQ(back.deliveryMode(), 2);
    EXPECT_EQ(back.expiration(), "60000");
    EXPECT_EQ(back.timestamp(), 1700000000u);
    EXPECT_EQ(back.clusterID(), "i");
    EXPECT_TRUE(back.hasAppID());

    MetaData copy;
    copy.set(back);
    EXPECT_EQ(encodeMeta(copy), bytes);
}

TEST(AmqpMetaData, DecodingReadsNoFurtherFlagWordAndChecksBounds)
{
    uint32_t consumed = 0;
    // The lowest flag bit would announce another flag word. It is kept and encoded again, but not
    // followed, so AB CD stays unread.
    MetaData meta = decodeMeta(unhex("00 01 AB CD"), &consumed);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(hex(encodeMeta(meta)), "00 01");

    // content type announced, its bytes missing
    EXPECT_THROW(decodeMeta(unhex("80 00 05 61")), ProtocolException);
}

TEST(AmqpMetaData, OverlongShortStringLeavesThePropertyAsItWas)
{
    MetaData meta;
    meta.setMessageID("id");
    // One length byte holds at most 255. The throw has to come before value or flag changes, or
    // the old id would be lost.
    EXPECT_THROW(meta.setMessageID(std::string(256, 'x')), std::length_error);
    EXPECT_THROW(meta.setReplyTo(std::string(256, 'x')), std::length_error);
    EXPECT_EQ(meta.messageID(), "id");
    EXPECT_FALSE(meta.hasReplyTo());
    EXPECT_EQ(hex(encodeMeta(meta)), "00 80 02 69 64");
}

TEST(AmqpMessage, BodyInOnePieceIsUsedInPlace)
{
    std::string body = "hello";
    Message message("exchange", "key");
    message.setBodySize(5);
    EXPECT_TRUE(message.append(body.data(), body.size()));
    // A body that arrives whole is not copied, so the caller's bytes must outlive the use of
    // body().
    EXPECT_EQ(message.body(), body.data());
    EXPECT_EQ(message.bodySize(), 5u);
    EXPECT_EQ(message.exchange(), "exchange");
    EXPECT_EQ(message.routingKey(), "key");

    Message empty("", "");
    EXPECT_EQ(empty.body(), nullptr);
    EXPECT_EQ(empty.bodySize(), 0u);
}

TEST(AmqpMessage, BodyInPiecesIsCopiedAndExcessDropped)
{
    std::string a = "abc", b = "def", c = "ghXYZ";
    Message message("", "");
    message.setBodySize(8);
    EXPECT_FALSE(message.append(a.data(), a.size()));
    const char *storage = message.body();
    EXPECT_NE(storage, a.data());
    EXPECT_FALSE(message.append(b.data(), b.size()));
    // Six bytes are held and eight announced, so only "gh" is taken.
    EXPECT_TRUE(message.append(c.data(), c.size()));
    EXPECT_EQ(message.body(), storage);
    EXPECT_EQ(std::string(message.body(), message.bodySize()), "abcdefgh");
}

TEST(AmqpMessage, AnnouncedBodySizeIsCheckedBeforeAllocation)
{
    uint64_t saved = Message::maxBodySize();
    EXPECT_EQ(saved, uint64_t(512) << 20);

    Message::setMaxBodySize(1000);
    Message message("", "");
    // The limit itself is still allowed.
    EXPECT_NO_THROW(message.setBodySize(1000));
    try {
        message.setBodySize(1001);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "message body of 1001 bytes exceeds the limit of 1000 bytes");
    }

    // without a limit, storage that cannot be had is a clear error, not a crash
    Message::setMaxBodySize(0);
    Message huge("", "");
    // Only the size is recorded here; storage is first asked for when a piece shorter than the
    // body arrives.
    huge.setBodySize(uint64_t(1) << 62);
    try {
        huge.append("ab", 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "message body of 4611686018427387904 bytes could not be allocated");
    }
    EXPECT_EQ(huge.body(), nullptr);
    Message::setMaxBodySize(saved);
}
