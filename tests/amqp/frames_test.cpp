/*
 * Builds frames, compares their bytes with literal hex forms, and feeds byte streams through the
 * decoder into a real connection. parse walks a stream frame by frame and hands each one to the
 * connection, which passes it on to a channel and its consumer; handler and consumer write into
 * one shared Log, so a test can check what arrived and in which order. The helpers frame and
 * methodPayload assemble raw frames that the frame classes would not produce, such as unknown
 * types or arguments cut short. Decoding errors surface as ProtocolException, and their texts are
 * part of what is checked.
 */
#include "amqp/core/channelimpl.h"
#include "amqp/core/connection.h"
#include "amqp/core/connectionhandler.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/core/copiedbuffer.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/fields/envelope.h"
#include "amqp/buffers/exception.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/frames/headerframe.h"
#include "amqp/frames/heartbeatframe.h"
#include "amqp/frames/methodframe.h"
#include "amqp/frames/protocolheaderframe.h"
#include "amqp/frames/receivedframe.h"
#include "amqp/buffers/reducedbuffer.h"
#include "wire.h"
#include <gtest/gtest.h>
#include <map>
#include <vector>

using namespace AMQP;
using namespace Testing::Wire;

namespace {

// Recording doubles of the connection, its channels and their receivers: each
// keeps a line per call that reached it.
struct Log {
    // Heartbeats and consumer events go into the same list, so a comparison covers their order
    // relative to each other too.
    std::vector<std::string> lines;
};

// A consumer on the channel that logs what reaches it.
std::shared_ptr<DeferredConsumer> receiver(ChannelImpl *channel, Log &log)
{
    auto consumer = std::make_shared<DeferredConsumer>(channel, false);
    // The callbacks keep a reference to the log, so the log has to outlive the consumer and
    // whatever still holds it.
    consumer->onBegin([&log](const std::string &exchange, const std::string &routingKey) {
                 log.lines.push_back("begin " + exchange + " " + routingKey);
             })
        .onSize([&log](uint64_t size) { log.lines.push_back("size " + std::to_string(size)); })
        .onHeaders([&log](const MetaData &meta) { log.lines.push_back("type " + meta.contentType()); })
        .onData([&log](const char *data, uint64_t size) { log.lines.push_back("body " + std::string(data, size)); })
        .onComplete([&log](uint64_t tag, bool redelivered) {
            // The suffix appears when the flag is set: tag 7 redelivered gives "complete 7
            // redelivered", tag 3 delivered for the first time gives "complete 3".
            log.lines.push_back("complete " + std::to_string(tag) + (redelivered ? " redelivered" : ""));
        });
    return consumer;
}

// A real connection whose handler records the heartbeats; channels are registered
// under the next free ids (1, 2, ...) without being opened.
struct Handler : ConnectionHandler {
    Log &log;
    explicit Handler(Log &log) : log(log) {}
    // Outgoing bytes are dropped, so these tests need no peer and the connection never gets an
    // answer it was not fed by parse.
    void onData(AMQP::Connection *, const char *, uint64_t) override {}
    void onHeartbeat(AMQP::Connection *) override { log.lines.push_back("heartbeat"); }
};

// The order of the members matters: handler binds to log, and facade gets the address of handler.
// Destruction runs backwards, so both still exist while the connection goes away.
struct TestConnection {
    Log log;
    Handler handler{log};
    AMQP::Connection facade{&handler, Login("", "")};
    ConnectionImpl *core() { return facade.implementation(); }
    std::shared_ptr<ChannelImpl> addChannel()
    {
        auto channel = std::make_shared<ChannelImpl>();
        core()->add(channel);
        return channel;
    }
};

// shares an object that the test keeps on its stack
template <typename T>
std::shared_ptr<T> borrowed(T &object)
{
    return std::shared_ptr<T>(&object, [](T *) {});
}

// A method frame of chosen class and method without arguments.
struct Method : MethodFrame {
    uint16_t classId, methodId;
    // The 0 is the size of the arguments alone. The two ids are added by the base class, so such a
    // frame goes out with a payload size of 4.
    Method(uint16_t channel, uint16_t classId, uint16_t methodId)
        : MethodFrame(channel, 0), classId(classId), methodId(methodId)
    {
    }
    uint16_t classID() const override { return classId; }
    uint16_t methodID() const override { return methodId; }
};

// The connection's way of using the decoder: frames one after the other while
// complete; returns the bytes consumed and the error that stopped it, if any.
std::pair<uint64_t, std::string> parse(const std::string &bytes, ConnectionImpl *connection, uint32_t max = 4096)
{
    ByteBuffer buffer(bytes.data(), bytes.size());
    uint64_t processed = 0;
    try {
        while (processed < bytes.size()) {
            // A view of the stream without the octets already handled, so each frame sees its own
            // type octet at position 0.
            ReducedBuffer rest(buffer, processed);
            ReceivedFrame frame(rest, max);
            // An incomplete frame is no error: the loop ends with an empty text, and the caller
            // notices it by a count smaller than the input.
            if (!frame.complete()) break;
            frame.process(connection);
            // Advanced after process has returned. A frame that throws is therefore not counted,
            // and the count is the offset at which the failing frame starts.
            processed += frame.totalSize();
        }
    } catch (const ProtocolException &e) {
        return {processed, e.what()};
    }
    return {processed, ""};
}

// the error text of decoding one frame, or "" without one
std::string error(const std::string &bytes, uint32_t max = 4096)
{
    // A fresh connection for each call, with no channel registered. A frame for channel 1 still
    // has to report its decoding error here.
    TestConnection connection;
    return parse(bytes, connection.core(), max).second;
}

// a frame from its type, channel and payload given in hex
std::string frame(uint8_t type, uint16_t channel, const std::string &payload)
{
    Collect out;
    out.add(type);
    out.add(channel);
    // The cast selects the four-octet form; passing size() as it is would not give the width the
    // header needs. The size covers the payload, without the header and the end octet.
    out.add(static_cast<uint32_t>(payload.size()));
    out.add(payload);
    out.add(uint8_t(0xCE));
    return out.bytes;
}

std::string methodPayload(uint16_t classId, uint16_t methodId, const std::string &arguments = "")
{
    // The class id comes first, then the method id, two octets each, then the arguments as they
    // are: 20, 20 and one octet 01 give 00 14 00 14 01.
    Collect out;
    out.add(classId);
    out.add(methodId);
    out.add(arguments);
    return out.bytes;
}

} // namespace

TEST(AmqpFrames, SerialiseByteExact)
{
    EXPECT_EQ(hex(serialise(HeartbeatFrame())), "08 00 00 00 00 00 00 CE");
    EXPECT_EQ(hex(serialise(ProtocolHeaderFrame())), "41 4D 51 50 00 00 09 01");
    // Size 4 is the two ids: class 20 is 00 14 and method 41 is 00 29.
    EXPECT_EQ(hex(serialise(Method(1, 20, 41))), "01 00 01 00 00 00 04 00 14 00 29 CE");

    // the protocol header goes out without the end octet, other frames with it
    CopiedBuffer header{ProtocolHeaderFrame()};
    EXPECT_EQ(hex(std::string(header.data(), header.size())), "41 4D 51 50 00 00 09 01");
    CopiedBuffer heartbeat{HeartbeatFrame()};
    EXPECT_EQ(hex(std::string(heartbeat.data(), heartbeat.size())), "08 00 00 00 00 00 00 CE");

    std::string body = "hello";
    BodyFrame bodyFrame(3, body.data(), 5);
    EXPECT_EQ(hex(serialise(bodyFrame)), "03 00 03 00 00 00 05 68 65 6C 6C 6F CE");
    // Seven octets of header, five of body and the end octet.
    EXPECT_EQ(bodyFrame.totalSize(), 13u);
}

TEST(AmqpFrames, ContentHeaderCarriesBodySizeAndProperties)
{
    std::string body = "12345";
    Envelope envelope(body.data(), body.size());
    BasicHeaderFrame plain(1, envelope);
    // The payload is the class id (2), the weight (2), the body size (8) and the property flags
    // (2), which makes 14; header and end octet bring the total to 22.
    EXPECT_EQ(plain.payloadSize(), 14u);
    EXPECT_EQ(plain.totalSize(), 22u);
    EXPECT_EQ(hex(serialise(plain)), "02 00 01 00 00 00 0E 00 3C 00 00 00 00 00 00 00 00 00 05 00 00 CE");

    envelope.setDeliveryMode(2);
    BasicHeaderFrame persistent(1, envelope);
    // A property adds octets after the flags, and the announced size has to grow with them.
    // Comparing with the real output catches a property that is written but not counted, or the
    // reverse.
    EXPECT_EQ(persistent.totalSize(), serialise(persistent).size());
    EXPECT_EQ(CopiedBuffer(persistent).size(), persistent.totalSize());
}

TEST(AmqpReceivedFrame, HeaderSizeAndEndMarkerChecks)
{
    // six octets: no header yet, whatever they hold
    std::string six = unhex("FF FF FF FF FF FF");
    // The header takes seven octets: one for the type, two for the channel and four for the size.
    // With six the size cannot be read yet, so even these octets must not raise an error.
    ByteBuffer sixBuffer(six.data(), six.size());
    ReceivedFrame partial(sixBuffer, 4096);
    EXPECT_FALSE(partial.header());
    EXPECT_FALSE(partial.complete());

    // a header announcing 100 octets: complete only later, the end octet unchecked
    std::string seven = unhex("01 00 01 00 00 00 64");
    ByteBuffer sevenBuffer(seven.data(), seven.size());
    ReceivedFrame waiting(sevenBuffer, 4096);
    EXPECT_TRUE(waiting.header());
    EXPECT_FALSE(waiting.complete());
    // 100 octets of payload plus 7 of header and 1 for the end.
    EXPECT_EQ(waiting.totalSize(), 108u);
    EXPECT_EQ(waiting.channel(), 1);
    EXPECT_EQ(waiting.payloadSize(), 100u);

    // The limit applies to the whole frame: 0FF8 is 4088 and with 8 more makes exactly 4096, while
    // 0FF9 is one too many. A max of 0 means no limit. The size FFFFFFFF plus 8 would wrap to 7 in
    // 32 bits and slip under the limit, and a max of 4 is below the 8 octets that every frame
    // needs, so subtracting those from it would wrap as well.
    struct Case {
        const char *bytes;
        uint32_t max;
        const char *error;
    } cases[] = {
        {"03 00 01 00 00 0F F8", 4096, ""},
        {"03 00 01 00 00 0F F9", 4096, "frame size exceeded"},
        {"03 00 01 FF FF FF FF", 0, ""},
        {"03 00 01 FF FF FF FF", 4096, "frame size exceeded"},
        {"03 00 01 00 00 00 00", 4, "frame size exceeded"},
        {"08 00 00 00 00 00 00 00", 4096, "invalid end of frame marker"},
        {"03 00 01 00 00 00 01 61 CF", 4096, "invalid end of frame marker"},
    };
    for (auto &c : cases) {
        std::string bytes = unhex(c.bytes);
        ByteBuffer buffer(bytes.data(), bytes.size());
        std::string text;
        try {
            // Both checks happen in the constructor, so no call to process is needed. The size is
            // checked as soon as the header is there, before the payload has arrived.
            ReceivedFrame received(buffer, c.max);
            EXPECT_TRUE(received.header());
        } catch (const ProtocolException &e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.error) << c.bytes << " max " << c.max;
    }
}

TEST(AmqpReceivedFrame, UnrecognisedFramesHaveTheirTexts)
{
    struct Case {
        std::string bytes;
        const char *error;
    } cases[] = {
        {frame(0, 0, ""), "unrecognized frame type 0"},
        {frame(5, 0, ""), "unrecognized frame type 5"},
        {frame(9, 0, ""), "unrecognized frame type 9"},
        {frame(255, 0, ""), "unrecognized frame type 255"},
        {frame(1, 1, methodPayload(70, 10)), "unrecognized method frame class 70"},
        {frame(1, 1, methodPayload(65535, 10)), "unrecognized method frame class 65535"},
        {frame(2, 1, unhex("00 00")), "unrecognized header frame class 0"},
        {frame(1, 0, methodPayload(10, 62)), "unrecognized connection frame method 62"},
        {frame(1, 0, methodPayload(10, 70)), "unrecognized connection frame method 70"},
        {frame(1, 1, methodPayload(20, 30)), "unrecognized channel frame method 30"},
        {frame(1, 1, methodPayload(40, 41)), "unrecognized exchange frame method 41"},
        {frame(1, 1, methodPayload(50, 60)), "unrecognized queue frame method 60"},
        {frame(1, 1, methodPayload(60, 41)), "unrecognized basic frame method 41"},
        {frame(1, 1, methodPayload(85, 12)), "unrecognized confirm frame method 12"},
        {frame(1, 1, methodPayload(90, 40)), "unrecognized transaction frame method 40"},
        // recognised methods that the library does not act on
        {frame(1, 1, methodPayload(20, 20, unhex("01"))), "unimplemented frame type 1 class 20 method 20"},
        {frame(1, 1, methodPayload(60, 40, unhex("00 00 00 00 00"))), "unimplemented frame type 1 class 60 method 40"},
        {frame(1, 1, methodPayload(90, 10)), "unimplemented frame type 1 class 90 method 10"},
        // arguments shorter than the method needs
        {frame(1, 1, methodPayload(60, 60, unhex("05 61"))), "frame out of range"},
        {frame(2, 1, unhex("00 3C 00 00 00 00")), "frame out of range"},
        {frame(1, 1, unhex("00")), "frame out of range"},
        // arguments that would run into the end octet or the next frame
        {frame(1, 1, methodPayload(60, 60, unhex("04 63 74 61 67"))) + serialise(HeartbeatFrame()),
         "frame out of range"},
    };
    // error() sets up a new connection for every row, so no row depends on what an earlier one
    // left behind.
    for (auto &c : cases) EXPECT_EQ(error(c.bytes), c.error) << hex(c.bytes);

    // the defaults of the frame classes themselves
    TestConnection connection;
    EXPECT_THROW(
        {
            try {
                ProtocolHeaderFrame().process(connection.core());
            } catch (const ProtocolException &e) {
                EXPECT_STREQ(e.what(), "unimplemented frame");
                // Passed on so that EXPECT_THROW sees it. The inner catch is there for the text,
                // the outer macro for the fact that something was thrown.
                throw;
            }
        },
        ProtocolException);
    Method method(1, 20, 20);
    EXPECT_THROW(method.process(connection.core()), ProtocolException);
    struct Header : HeaderFrame {
        Header() : HeaderFrame(1, 0) {}
        // A class without a process of its own falls back to the base class, whose text names the
        // frame type but not the class.
        uint16_t classID() const override { return 70; }
    } header;
    try {
        header.process(connection.core());
        FAIL() << "no exception";
    } catch (const ProtocolException &e) {
        EXPECT_STREQ(e.what(), "unimplemented frame type 2");
    }
}

TEST(AmqpReceivedFrame, DispatchReachesConnectionChannelAndReceiver)
{
    TestConnection connection;
    auto channel = connection.addChannel();
    auto consumer = receiver(channel.get(), connection.log);
    channel->install("ctag", consumer);
    // Takes id 2 and gets no consumer; the frames for channel 2 below rely on that.
    connection.addChannel();

    MetaData meta;
    meta.setContentType("text/plain");
    std::string body = "hello";
    // The first three frames all count as heartbeats: type 8, type 4, and type 8 again with a
    // channel number other than 0. The message after them is spread over three frames, deliver,
    // header and body, which have to come in this order.
    std::string bytes = serialise(HeartbeatFrame()) + frame(4, 5, "") + frame(8, 5, "") +
                        serialise(BasicDeliverFrame(1, "ctag", 7, true, "ex", "rk")) +
                        serialise(BasicHeaderFrame(1, meta, 5)) + serialise(BodyFrame(1, body.data(), 5)) +
                        // a message for a tag that nobody consumes: dropped with its content
                        serialise(BasicDeliverFrame(1, "other", 8, false, "ex", "rk")) +
                        serialise(BasicHeaderFrame(1, meta, 5)) + serialise(BodyFrame(1, body.data(), 5)) +
                        // no channel 9, no consumer on channel 2: dropped
                        serialise(BodyFrame(9, body.data(), 5)) +
                        serialise(BasicDeliverFrame(2, "ctag", 10, false, "ex", "rk")) +
                        serialise(BasicHeaderFrame(2, meta, 5)) +
                        serialise(BasicDeliverFrame(9, "ctag", 9, false, "ex", "rk"));
    auto [consumed, failure] = parse(bytes, connection.core());
    EXPECT_EQ(failure, "");
    // Dropped frames count as consumed too; otherwise the stream would stall at the first message
    // that nobody wants.
    EXPECT_EQ(consumed, bytes.size());
    // Of all the messages one gets through. The tag "ctag" on channel 2 does not reach the
    // consumer, because tags belong to the channel they were installed on.
    EXPECT_EQ(connection.log.lines,
              (std::vector<std::string>{"heartbeat", "heartbeat", "heartbeat", "begin ex rk", "size 5",
                                        "type text/plain", "body hello", "complete 7 redelivered"}));

    // what process returns for a dropped frame
    std::string dropped = serialise(BodyFrame(9, body.data(), 5));
    ByteBuffer buffer(dropped.data(), dropped.size());
    EXPECT_FALSE(ReceivedFrame(buffer, 0).process(connection.core()));
    std::string delivered = serialise(BasicDeliverFrame(1, "ctag", 8, false, "ex", "rk"));
    ByteBuffer buffer2(delivered.data(), delivered.size());
    EXPECT_TRUE(ReceivedFrame(buffer2, 0).process(connection.core()));
    std::string header = serialise(BasicHeaderFrame(1, meta, 5));
    ByteBuffer buffer3(header.data(), header.size());
    // Has to follow the delivery above, which starts the message that this header belongs to.
    EXPECT_TRUE(ReceivedFrame(buffer3, 0).process(connection.core()));
}

TEST(AmqpReceivedFrame, ForeignHeaderTablesDoNotDerailTheStream)
{
    TestConnection connection;
    auto channel = connection.addChannel();
    auto consumer = receiver(channel.get(), connection.log);

    // content headers whose headers table holds an 'x' entry, and an entry of
    // an unknown type; each followed by a frame that must still decode
    const char *tables[] = {
        "00 00 00 0E 01 62 78 00 00 00 03 01 02 03 01 6E 42 07",
        "00 00 00 0B 01 61 42 01 01 71 5A FF FF FF FF",
    };
    for (const char *table : tables) {
        // Class 60, weight 0, a body size of 2 and flags 2000, which announce the headers table as
        // the sole property. In the second table the key 'q' has type 5A, whose value has no known
        // length, so decoding can go on only by skipping to the end that the table's own length
        // gives.
        std::string payload = unhex("00 3C 00 00 00 00 00 00 00 00 00 02 20 00") + unhex(table);
        std::string bytes = serialise(BasicDeliverFrame(1, "ctag", 3, false, "ex", "rk")) + frame(2, 1, payload) +
                            frame(3, 1, "ab") + serialise(HeartbeatFrame());
        // Both rounds write into the same log, so the lines of the first must go before the second
        // is compared.
        connection.log.lines.clear();
        channel->install("ctag", consumer);
        auto [consumed, failure] = parse(bytes, connection.core());
        EXPECT_EQ(failure, "") << table;
        EXPECT_EQ(consumed, bytes.size());
        // The content type is empty because its flag is not set. The heartbeat at the end proves
        // that decoding was still aligned with the frame borders after the odd table.
        EXPECT_EQ(connection.log.lines, (std::vector<std::string>{"begin ex rk", "size 2", "type ", "body ab",
                                                                  "complete 3", "heartbeat"}));
    }

    // the decoded properties keep what could be read
    std::string payload = unhex("00 3C 00 00 00 00 00 00 00 00 00 02 20 00") + unhex(tables[0]);
    std::string bytes = frame(2, 1, payload);
    ByteBuffer buffer(bytes.data(), bytes.size());
    ReceivedFrame received(buffer, 0);
    // Steps over the class id. The frame's constructor starts reading after it, because the
    // dispatcher has already used it to choose the class.
    received.nextUint16();
    BasicHeaderFrame header(received);
    EXPECT_EQ(static_cast<const std::string &>(header.metaData().headers().get("b")), std::string("\x01\x02\x03"));
    // This entry lies behind the 'x' entry, so it is found when the length of that one was
    // honoured.
    EXPECT_EQ(static_cast<uint8_t>(header.metaData().headers().get("n")), 7);
}

TEST(AmqpReceivedFrame, AFailingFrameKeepsTheEffectsOfTheOnesBefore)
{
    TestConnection connection;
    std::string first = serialise(HeartbeatFrame());
    auto [consumed, failure] = parse(first + frame(9, 0, "") + first, connection.core());
    EXPECT_EQ(failure, "unrecognized frame type 9");
    // Eight octets, the first heartbeat: the failing frame is not included.
    EXPECT_EQ(consumed, first.size());
    // One line, not two: the heartbeat behind the failing frame is never looked at.
    EXPECT_EQ(connection.log.lines, std::vector<std::string>{"heartbeat"});
}
