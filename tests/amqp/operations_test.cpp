// Channel operations, message receivers and the publisher-confirm layers
// against the scripted broker.
#include "fakebroker.h"

#include "amqp/core/channel.h"
#include "amqp/core/channelimpl.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredget.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/deferred/deferredrecall.h"
#include "amqp/fields/envelope.h"
#include "amqp/frames/basic/basicackframe.h"
#include "amqp/frames/basic/basiccancelframe.h"
#include "amqp/frames/basic/basiccancelokframe.h"
#include "amqp/frames/basic/basicconsumeokframe.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/basic/basicgetemptyframe.h"
#include "amqp/frames/basic/basicgetokframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/basic/basicnackframe.h"
#include "amqp/frames/basic/basicreturnframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/frames/channel/channelcloseframe.h"
#include "amqp/frames/channel/channelcloseokframe.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/confirm/confirmselectokframe.h"
#include "amqp/fields/message.h"
#include "amqp/fields/stringfield.h"
#include "amqp/confirms/reliable.h"
#include "amqp/confirms/throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Testing;
using ::testing::ElementsAre;

namespace {

// A connected broker (frames of at most frameMax bytes) with one open channel.
struct Broker : ::testing::Test {
    // Declared before the channel: members are destroyed in reverse order, so the channel goes
    // while the broker's connection still exists.
    FakeBroker broker;
    std::unique_ptr<AMQP::Channel> channel;
    std::vector<std::string> log;

    // Creating the channel sends its open request. That frame is taken off here and answered, so a
    // test starts with a usable channel and with nothing left in the record of sent frames.
    void open(uint32_t frameMax = 4096) {
        broker.handshake(2047, frameMax);
        channel = std::make_unique<AMQP::Channel>(broker.connection.get());
        EXPECT_EQ(broker.next().methodID, 10);
        broker.send(AMQP::ChannelOpenOKFrame(1));
    }
    void SetUp() override { open(); }

    // Gives the tests a way to the state behind the public channel, such as the current receiver
    // and the table of consumers.
    AMQP::ChannelImpl& impl() { return *channel->implementation(); }
    // Takes the frames out of the record, so a second call gives only what was sent since. Keep
    // the result when several checks need the same frames; a bare call throws away what a later
    // check should not count.
    std::vector<SentFrame> sent() { return broker.handler.sent.all(); }
    // "class.method" of every method frame, "header"/"body N" of content frames
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (auto const& frame : sent()) {
            // Type 1 is a method frame and type 2 a content header. Whatever else was sent is
            // listed as a body with the length of its payload.
            if (frame.type == 1) result.push_back(std::to_string(frame.classID) + "." + std::to_string(frame.methodID));
            else if (frame.type == 2) result.push_back("header");
            else result.push_back("body " + std::to_string(frame.arguments.size()));
        }
        return result;
    }
    void track(AMQP::Deferred& deferred, std::string const& name) {
        deferred.onSuccess([this, name] { log.push_back(name + " ok"); });
        deferred.onError([this, name](char const* message) { log.push_back(name + " " + message); });
    }
};

// The octet of bits of a sent method, found after the given number of short
// strings that follow the reserved field (when there is one).
uint8_t bits(SentFrame const& frame, int strings, bool reserved = true) {
    // The reserved field takes two bytes, and a short string takes one length byte plus its text.
    // For a queue declaration of "q" the position goes from 2 to 4, where the flags are. The cast
    // keeps lengths above 127 from turning negative.
    size_t at = reserved ? 2 : 0;
    for (int i = 0; i < strings; ++i) at += 1 + static_cast<unsigned char>(frame.arguments[at]);
    return static_cast<uint8_t>(frame.arguments[at]);
}
// The position must be that of the length byte. In an exchange declaration of "x" the type name is
// at 4: two reserved bytes, one length byte and one letter come before it.
std::string shortString(SentFrame const& frame, size_t at) {
    return frame.arguments.substr(at + 1, static_cast<unsigned char>(frame.arguments[at]));
}

TEST_F(Broker, OperationsSendTheirFlags) {
    // The number of strings and the reserved field tell bits() where the flag octet of that method
    // lies.
    struct Case {
        std::function<void(AMQP::Channel&)> call;
        std::string method;
        int strings;
        bool reserved;
        uint8_t bits;
    };
    // Three cases pass nowait, and its bit stays clear in the frame: durable, internal and nowait
    // give 0x02 + 0x08 = 0x0A. The deletion of an exchange has no bit for ifempty, so only 0x01 is
    // left there, while the deletion of a queue carries both flags as 0x03.
    std::vector<Case> cases = {
        {[](auto& c) { c.declareExchange("x", AMQP::topic, AMQP::durable | AMQP::internal | AMQP::nowait); }, "40.10", 2, true, 0x0A},
        {[](auto& c) { c.declareExchange("x", AMQP::fanout, AMQP::passive | AMQP::autodelete); }, "40.10", 2, true, 0x05},
        {[](auto& c) { c.removeExchange("x", AMQP::ifunused | AMQP::ifempty); }, "40.20", 1, true, 0x01},
        {[](auto& c) { c.declareQueue("q", AMQP::durable | AMQP::exclusive | AMQP::nowait); }, "50.10", 1, true, 0x06},
        {[](auto& c) { c.removeQueue("q", AMQP::ifunused | AMQP::ifempty); }, "50.40", 1, true, 0x03},
        {[](auto& c) { c.purgeQueue("q"); }, "50.30", 1, true, 0x00},
        {[](auto& c) { c.consume("q", "", AMQP::nolocal | AMQP::noack | AMQP::exclusive | AMQP::nowait); }, "60.20", 2, true, 0x07},
        {[](auto& c) { c.get("q", AMQP::noack); }, "60.70", 1, true, 0x01},
        {[](auto& c) { c.cancel("t"); }, "60.30", 1, false, 0x00},
        {[](auto& c) { c.recover(AMQP::requeue); }, "60.110", 0, false, 0x01},
    };
    for (auto& test : cases) {
        test.call(*channel);
        auto frames = sent();
        // An assertion that ends the test, because the next lines read the first frame.
        ASSERT_EQ(frames.size(), 1u) << test.method;
        EXPECT_EQ(std::to_string(frames[0].classID) + "." + std::to_string(frames[0].methodID), test.method);
        EXPECT_EQ(bits(frames[0], test.strings, test.reserved), test.bits) << test.method;
        // settle it so that the next request goes out at once
        impl().reportSuccess();
    }
}

TEST_F(Broker, ExchangeTypesAndQosBits) {
    // The cast value 9 has no type name. The declaration is sent all the same, with an empty
    // string as its type.
    channel->declareExchange("x", AMQP::ExchangeType(9));
    auto frame = sent().at(0);
    EXPECT_EQ(shortString(frame, 4), "");
    // The answer to the declaration as raw bytes: a method frame on channel 1 with four bytes of
    // payload, class 40 and method 11, then the end octet. Without it the next declaration would
    // be held back and there would be no frame to read.
    broker.feed(Testing::Wire::unhex("01 00 01 00 00 00 04 00 28 00 0B CE"));
    channel->declareExchange("x", AMQP::consistent_hash);
    EXPECT_EQ(shortString(sent().at(0), 4), "x-consistent-hash");
    broker.feed(Testing::Wire::unhex("01 00 01 00 00 00 04 00 28 00 0B CE"));
    channel->setQos(10, true);
    // Four bytes of prefetch size, which stays zero, then the count 10 as two bytes and the global
    // flag as the last one.
    EXPECT_EQ(Testing::Wire::hex(sent().at(0).arguments), "00 00 00 00 00 0A 01");
}

TEST_F(Broker, RejectAndAckFlags) {
    // basic.reject (method 90) has no flag for multiple, so this call has to go out as basic.nack
    // (method 120). There multiple is 0x01 and requeue 0x02, together 0x03, whereas requeue in
    // basic.reject is 0x01.
    EXPECT_TRUE(channel->reject(3, AMQP::multiple | AMQP::requeue));
    EXPECT_TRUE(channel->reject(4, AMQP::requeue));
    EXPECT_TRUE(channel->reject(5));
    EXPECT_TRUE(channel->ack(6, AMQP::multiple));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].methodID, 120);
    EXPECT_EQ(frames[0].arguments.back(), 0x03);
    EXPECT_EQ(frames[1].methodID, 90);
    EXPECT_EQ(frames[1].arguments.back(), 0x01);
    EXPECT_EQ(frames[2].arguments.back(), 0x00);
    EXPECT_EQ(frames[3].methodID, 80);
    EXPECT_EQ(frames[3].arguments.back(), 0x01);
}

TEST_F(Broker, NamesTooLongForAFrameAreRefused) {
    // One character more than the length byte of a short string can express; 255 is the longest
    // name that passes.
    std::string name(256, 'n');
    std::string error;
    // The request has already failed when the callback is attached. The callback must therefore
    // run at once, or the error would still be empty on the next line.
    channel->declareQueue(name).onError([&](char const* message) { error = message; });
    EXPECT_EQ(error, "Frame could not be sent");
    EXPECT_FALSE(channel->declareExchange(name));
    EXPECT_FALSE(channel->bindQueue("x", "q", name));
    EXPECT_FALSE(channel->consume(name));
    // Here it is the routing key that is too long. The publish must be refused before its first
    // frame, or the broker would be left waiting for a content header.
    EXPECT_FALSE(channel->publish("", name, "body", 4));
    EXPECT_TRUE(broker.idle());
    // the channel stays usable
    EXPECT_TRUE(channel->declareQueue(std::string(255, 'n')));
    EXPECT_EQ(names(), std::vector<std::string>{"50.10"});
}

TEST_F(Broker, PublishSplitsTheBodyAtThePayloadLimit) {
    // A frame spends eight bytes on its own header and end octet, so a limit of 4096 leaves 4088
    // for the payload. A body of 4088 bytes fills one frame exactly, and one byte more needs a
    // second frame.
    std::string body(4088 + 1, 'b');
    EXPECT_TRUE(channel->publish("", "q", body.data(), 4088));
    EXPECT_THAT(names(), ElementsAre("60.40", "header", "body 4088"));
    EXPECT_TRUE(channel->publish("", "q", body.data(), 4089));
    EXPECT_THAT(names(), ElementsAre("60.40", "header", "body 4088", "body 1"));
    // An empty body sends no body frame at all; the size 0 in the content header already completes
    // the message.
    EXPECT_TRUE(channel->publish("", "q", body.data(), 0));
    EXPECT_THAT(names(), ElementsAre("60.40", "header"));
}

TEST_F(Broker, PublishWhoseHeaderCannotFitSendsNothing) {
    AMQP::Envelope envelope("body", 4);
    AMQP::Table headers;
    // A content header cannot be split over several frames, so 5000 bytes in it can never go
    // through a limit of 4096. This has to be found out before the publish method is sent, since
    // that method obliges the sender to let a header follow.
    headers.set("big", AMQP::LongString(std::string(5000, 'h')));
    envelope.setHeaders(headers);
    EXPECT_FALSE(channel->publish("", "q", envelope));
    EXPECT_TRUE(broker.idle());
    EXPECT_TRUE(channel->usable());
}

// Streams the callbacks of a receiver into the log.
template <typename R>
void stream(R& receiver, std::vector<std::string>& log) {
    // The log is captured by reference and must outlive the callbacks. Each callback adds one
    // line, so the order of the lines is the order of the calls, and a body in three frames shows
    // up as three data lines.
    receiver.onBegin([&log](std::string const& exchange, std::string const& key) { log.push_back("begin " + exchange + " " + key); })
        .onSize([&log](uint64_t size) { log.push_back("size " + std::to_string(size)); })
        .onHeaders([&log](AMQP::MetaData const& meta) { log.push_back("headers " + meta.contentType()); })
        .onData([&log](char const* data, uint64_t size) { log.push_back("data " + std::string(data, size)); });
}

// Sends a content header with the total size, then one body frame for each piece: "ab", "cd" and
// "e" announce 5. Without pieces the size is 0 and no body frame follows. The method that starts
// the message must have been sent before.
void deliverContent(FakeBroker& broker, std::vector<std::string> const& pieces, std::string const& type = "t") {
    AMQP::MetaData meta;
    meta.setContentType(type);
    uint64_t size = 0;
    for (auto const& piece : pieces) size += piece.size();
    broker.send(AMQP::BasicHeaderFrame(1, meta, size));
    for (auto const& piece : pieces) broker.send(AMQP::BodyFrame(1, piece.data(), piece.size()));
}

TEST_F(Broker, ConsumerReceivesStreamedAndWholeMessages) {
    auto& consumer = channel->consume("q");
    stream(consumer, log);
    consumer.onSuccess([&](std::string const& tag) { log.push_back("consuming " + tag); })
        .onMessage([&](AMQP::Message const& message, uint64_t tag, bool redelivered) {
            // body() can be null for an empty message, so an empty literal takes its place.
            log.push_back("message " + message.exchange() + " " + message.routingKey() + " " +
                          std::string(message.body() ? message.body() : "", message.bodySize()) + " " +
                          std::to_string(tag) + (redelivered ? " again" : ""));
        })
        .onComplete([&](uint64_t tag, bool) { log.push_back("complete " + std::to_string(tag)); });
    // The consumer gave no tag of its own, so the tag in this answer is the one that later
    // deliveries must carry to reach it.
    broker.send(AMQP::BasicConsumeOKFrame(1, "amq.ctag-1"));
    broker.send(AMQP::BasicDeliverFrame(1, "amq.ctag-1", 7, true, "ex", "rk"));
    deliverContent(broker, {"ab", "cd", "e"});
    // The size comes before the headers, each body frame is passed on as it arrives, and the whole
    // message follows the last piece. The completion comes last.
    EXPECT_THAT(log, ElementsAre("consuming amq.ctag-1", "begin ex rk", "size 5", "headers t", "data ab", "data cd",
                                 "data e", "message ex rk abcde 7 again", "complete 7"));
    // The channel must let go of the receiver once the message is complete, or a later stray frame
    // would be handed to it.
    EXPECT_EQ(impl().receiver(), nullptr);

    // an empty body completes within the content header
    log.clear();
    broker.send(AMQP::BasicDeliverFrame(1, "amq.ctag-1", 8, false, "ex", "rk"));
    deliverContent(broker, {});
    // The two spaces before the 8 surround the empty body.
    EXPECT_THAT(log, ElementsAre("begin ex rk", "size 0", "headers t", "message ex rk  8", "complete 8"));
    // a delivery for an unknown tag is dropped with its content
    log.clear();
    broker.send(AMQP::BasicDeliverFrame(1, "other", 9, false, "ex", "rk"));
    deliverContent(broker, {"x"});
    EXPECT_TRUE(log.empty());
    // The content of the dropped delivery still counts as being in order, although nobody takes
    // it.
    EXPECT_EQ(broker.handler.lastError, "");
}

TEST_F(Broker, BodyBeyondTheAnnouncedSizeIsAProtocolError) {
    auto& consumer = channel->consume("q", "tag");
    stream(consumer, log);
    std::string channelError;
    channel->onError([&](char const* message) { channelError = message; });
    broker.send(AMQP::BasicConsumeOKFrame(1, "tag"));
    broker.send(AMQP::BasicDeliverFrame(1, "tag", 1, false, "ex", "rk"));
    AMQP::MetaData meta;
    broker.send(AMQP::BasicHeaderFrame(1, meta, 3));
    // Four bytes arrive where three were announced. The size is checked before anything is handed
    // on, so the log ends with the headers and holds no data line, not even for the first three
    // bytes.
    broker.send(AMQP::BodyFrame(1, "abcd", 4));
    EXPECT_EQ(broker.handler.lastError, "body frame exceeds the announced body size");
    EXPECT_EQ(channelError, "body frame exceeds the announced body size");
    EXPECT_THAT(log, ElementsAre("begin ex rk", "size 3", "headers "));
}

TEST_F(Broker, BodyTooLargeToHoldFailsTheChannel) {
    auto limit = AMQP::Message::maxBodySize();
    // The limit is static and holds for every message in the program. It is put back before the
    // checks, because a failed assertion leaves the test early and would otherwise carry the limit
    // of 10 into later tests.
    AMQP::Message::setMaxBodySize(10);
    auto& consumer = channel->consume("q", "tag");
    bool completed = false;
    consumer.onMessage([&](AMQP::Message const&, uint64_t, bool) { completed = true; });
    std::string channelError;
    channel->onError([&](char const* message) { channelError = message; });
    broker.send(AMQP::BasicConsumeOKFrame(1, "tag"));
    // Throws away the consume request, so that the closing of the channel is the only frame
    // counted below.
    sent();
    broker.send(AMQP::BasicDeliverFrame(1, "tag", 1, false, "ex", "rk"));
    // The announced total of 11 is over the limit of 10, though the first piece alone would fit.
    // The body frames still arrive after the channel has failed and must be ignored without an
    // error on the connection.
    deliverContent(broker, {"0123456789", "x"});
    AMQP::Message::setMaxBodySize(limit);
    EXPECT_EQ(channelError, "message body of 11 bytes exceeds the limit of 10 bytes");
    EXPECT_FALSE(completed);
    EXPECT_FALSE(channel->usable());
    // the broker is asked to close the channel; the connection stays
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    // Method 40 is channel.close. The channel is unusable from here on, even before the broker
    // answers.
    EXPECT_EQ(frames[0].methodID, 40);
    EXPECT_EQ(broker.handler.lastError, "");
    broker.send(AMQP::ChannelCloseOKFrame(1));
    EXPECT_EQ(broker.handler.lastError, "");
}

// Content frames out of their order are a protocol error that fails the connection
// once, whatever receives the message (a consumer, a get, the recall) and whether
// anybody does. The first case is a sequence that used to write a second, larger
// body into the storage of the first.
TEST(ContentOrder, FramesOutOfOrderFailTheConnectionOnce) {
    // What comes before the content frames: a delivery to the known consumer, the answer to a get,
    // a returned message, a delivery for an unknown tag, or nothing.
    enum Start { deliver, get, returned, unknown, none };
    struct Case {
        char const* name;
        Start start;
        std::vector<std::string> frames; // "h N": content header announcing N bytes, "b TEXT": body frame
        char const* error;
    };
    char const* pending = "content header while a message body is pending";
    char const* headless = "body frame without a content header";
    char const* unstarted = "content header without a message to start it";
    std::string sixteen(16, 'y');
    // After "h 2" and "b x" one byte is still due, so the second header is the offence and the
    // frames behind it are not sent any more. After "h 1" and "b x", or after "h 0", the message
    // is complete: a further body has no header, and a further header has no method that started
    // it.
    std::vector<Case> cases = {
        {"larger second header", deliver, {"h 2", "b x", "h 17", "b " + sixteen}, pending},
        {"second header of a get", get, {"h 2", "b x", "h 17", "b " + sixteen}, pending},
        {"second header of a return", returned, {"h 2", "b x", "h 17", "b " + sixteen}, pending},
        {"second header for nobody", unknown, {"h 2", "b x", "h 17"}, pending},
        {"body first", deliver, {"b x"}, headless},
        {"body after the whole body", deliver, {"h 1", "b x", "b y"}, headless},
        {"body after an empty body", get, {"h 0", "b x"}, headless},
        {"body with nothing started", none, {"b x"}, headless},
        {"header with nothing started", none, {"h 3"}, unstarted},
        {"header after a whole message", deliver, {"h 1", "b x", "h 1"}, unstarted},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own connection, since the error it provokes ends the connection for
        // good.
        FakeBroker broker;
        broker.handshake();
        AMQP::Channel channel(broker.connection.get());
        broker.next();
        broker.send(AMQP::ChannelOpenOKFrame(1));
        std::vector<std::string> seen;
        // Shared by the consumer, the recall and the get, so a message that reaches the wrong
        // receiver is noticed as well.
        auto whole = [&](AMQP::Message const& message) {
            seen.push_back("message " + std::string(message.body(), message.bodySize()));
        };
        std::string channelError;
        channel.onError([&](char const* message) { channelError = message; });
        channel.consume("q", "tag").onMessage([&](AMQP::Message const& m, uint64_t, bool) { whole(m); });
        broker.send(AMQP::BasicConsumeOKFrame(1, "tag"));
        // Installed in every case; without a recall a returned message would be dropped, and a
        // broken one would go unnoticed.
        channel.recall().onMessage([&](AMQP::Message const& m, int16_t, std::string const&) { whole(m); });
        switch (c.start) {
        case deliver: broker.send(AMQP::BasicDeliverFrame(1, "tag", 1, false, "ex", "rk")); break;
        case unknown: broker.send(AMQP::BasicDeliverFrame(1, "other", 1, false, "ex", "rk")); break;
        case returned: broker.send(AMQP::BasicReturnFrame(1, 312, "NO_ROUTE", "ex", "rk")); break;
        case get:
            // The answer to a get needs a get that waits for it. The consume request was answered
            // above, so this one is next in turn.
            channel.get("q").onMessage([&](AMQP::Message const& m, uint64_t, bool) { whole(m); });
            broker.send(AMQP::BasicGetOKFrame(1, 1, false, "ex", "rk", 0));
            break;
        case none: break;
        }
        AMQP::MetaData meta;
        for (auto const& frame : c.frames) {
            // The first character tells the kind of frame; the argument starts after the space.
            std::string argument = frame.substr(2);
            if (frame[0] == 'h') broker.send(AMQP::BasicHeaderFrame(1, meta, std::stoull(argument)));
            else broker.send(AMQP::BodyFrame(1, argument.data(), argument.size()));
            // Ends the list at the frame that broke the connection, so that the checks below see
            // the state right after the error.
            if (!broker.connection->usable()) break;
        }
        EXPECT_EQ(broker.handler.lastError, c.error);
        EXPECT_EQ(channelError, c.error);
        EXPECT_FALSE(broker.connection->usable());
        // only whole messages reached the application, nothing of the broken one
        for (auto const& line : seen) EXPECT_TRUE(line == "message x" || line == "message ") << line;
        // the connection takes nothing more and reports nothing more
        EXPECT_EQ(broker.send(AMQP::BasicDeliverFrame(1, "tag", 2, false, "ex", "rk")), 0u);
        // rfind with position 0 only matches at the start of the entry. A count of one shows that
        // the extra delivery above did not raise a second report.
        EXPECT_EQ(std::count_if(broker.handler.calls.begin(), broker.handler.calls.end(),
                                [](std::string const& call) { return call.rfind("error ", 0) == 0; }),
                  1);
    }
}

// A consumer that the broker cancels (its queue was deleted) hears of it once
// through its error callback and leaves the channel; the channel and the other
// consumers go on, and a request for an answer gets basic.cancel-ok.
TEST_F(Broker, BrokerCancelsAConsumer) {
    // Both consumers and the channel write into one list, so an error that reaches the wrong one
    // of them would show up here.
    std::vector<std::string> events;
    bool finalized = false;
    channel->onError([&](char const* message) { events.push_back(std::string("channel ") + message); });
    channel->consume("q1", "one")
        .onMessage([&](AMQP::Message const&, uint64_t tag, bool) { events.push_back("one " + std::to_string(tag)); })
        .onError([&](char const* message) { events.push_back(std::string("one error ") + message); })
        .onFinalize([&] { finalized = true; });
    channel->consume("q2", "two")
        .onMessage([&](AMQP::Message const&, uint64_t tag, bool) { events.push_back("two " + std::to_string(tag)); })
        .onError([&](char const* message) { events.push_back(std::string("two error ") + message); });
    broker.send(AMQP::BasicConsumeOKFrame(1, "one"));
    broker.send(AMQP::BasicConsumeOKFrame(1, "two"));
    // Throws away the two consume requests, so that an empty result further down proves that no
    // answer was sent.
    sent();

    // The last argument says that the broker wants no answer, so no cancel-ok may follow.
    broker.send(AMQP::BasicCancelFrame(1, "one", true));
    EXPECT_THAT(events, ElementsAre("one error consumer cancelled by the broker"));
    // The consumer has to be gone from the channel's table, because a delivery for its tag would
    // otherwise still find it.
    EXPECT_EQ(impl().consumer("one"), nullptr);
    EXPECT_TRUE(finalized);
    EXPECT_TRUE(sent().empty());
    // again, or for a tag that is not known: nothing
    broker.send(AMQP::BasicCancelFrame(1, "one", true));
    broker.send(AMQP::BasicCancelFrame(1, "none", true));
    EXPECT_EQ(events.size(), 1u);

    // deliveries for the cancelled tag are dropped; the other consumer goes on
    broker.send(AMQP::BasicDeliverFrame(1, "one", 5, false, "ex", "rk"));
    deliverContent(broker, {"x"});
    broker.send(AMQP::BasicDeliverFrame(1, "two", 6, false, "ex", "rk"));
    deliverContent(broker, {"x"});
    EXPECT_THAT(events, ElementsAre("one error consumer cancelled by the broker", "two 6"));
    EXPECT_TRUE(channel->usable());
    EXPECT_EQ(broker.handler.lastError, "");

    // a cancel that waits for its answer is answered
    broker.send(AMQP::BasicCancelFrame(1, "two", false));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    // Method 31 is basic.cancel-ok. It has no reserved field, so the tag starts at position 0.
    EXPECT_EQ(frames[0].methodID, 31);
    EXPECT_EQ(shortString(frames[0], 0), "two");
    EXPECT_EQ(events.back(), "two error consumer cancelled by the broker");
    EXPECT_TRUE(channel->usable());
}

TEST_F(Broker, GetReportsCountThenMessageOrEmpty) {
    bool finalized = false;
    auto& get = channel->get("q");
    stream(get, log);
    // The success callback without arguments is installed to show that a get does not call it: its
    // line is missing from the log below.
    get.onCount([&](uint32_t count) { log.push_back("count " + std::to_string(count)); })
        .onEmpty([&] { log.push_back("empty"); })
        .onSuccess([&] { log.push_back("plain success"); })
        .onComplete([&](uint64_t tag, bool) { log.push_back("complete " + std::to_string(tag)); })
        .onFinalize([&] { finalized = true; });
    // The 3 is the delivery tag and the 5 the count of messages; the count is reported before the
    // message begins.
    broker.send(AMQP::BasicGetOKFrame(1, 3, false, "ex", "rk", 5));
    EXPECT_THAT(log, ElementsAre("count 5", "begin ex rk"));
    // The get has been answered, but it still has to receive the content, so it may not be
    // finalized before the last body frame.
    EXPECT_FALSE(finalized);
    deliverContent(broker, {"xy"});
    EXPECT_THAT(log, ElementsAre("count 5", "begin ex rk", "size 2", "headers t", "data xy", "complete 3"));
    EXPECT_TRUE(finalized);

    log.clear();
    auto& empty = channel->get("q");
    stream(empty, log);
    empty.onCount([&](uint32_t count) { log.push_back("count " + std::to_string(count)); })
        .onEmpty([&] { log.push_back("empty"); });
    broker.send(AMQP::BasicGetEmptyFrame(1));
    // An empty queue is reported as a count of zero first, then through the callback for empty.
    EXPECT_THAT(log, ElementsAre("count 0", "empty"));
}

TEST_F(Broker, ReturnedMessagesReachTheRecall) {
    // nobody asked: dropped
    broker.send(AMQP::BasicReturnFrame(1, 312, "NO_ROUTE", "ex", "rk"));
    deliverContent(broker, {"lost"});
    auto& recall = channel->recall();
    // Every call gives the same object, so callbacks set through one reference also hold for the
    // other.
    EXPECT_EQ(&recall, &channel->recall());
    stream(recall, log);
    recall.onReturned([&](int16_t code, std::string const& text) { log.push_back("returned " + std::to_string(code) + " " + text); })
        .onMessage([&](AMQP::Message const& message, int16_t code, std::string const& text) {
            log.push_back("message " + std::string(message.body(), message.bodySize()) + " " + std::to_string(code) + " " + text);
        })
        .onComplete([&] { log.push_back("complete"); });
    broker.send(AMQP::BasicReturnFrame(1, 312, "NO_ROUTE", "ex", "rk"));
    deliverContent(broker, {"back"});
    // Code and text are reported before the message begins, and once more together with the whole
    // message. The message that was returned before the recall existed leaves no line.
    EXPECT_THAT(log, ElementsAre("returned 312 NO_ROUTE", "begin ex rk", "size 4", "headers t", "data back",
                                 "message back 312 NO_ROUTE", "complete"));
}

TEST_F(Broker, CancelEndsDeliveries) {
    // Counts the messages that reach the consumer: one before the cancellation, and none may be
    // added after it.
    int begins = 0;
    bool finalized = false;
    channel->consume("q", "tag")
        .onBegin([&](std::string const&, std::string const&) { ++begins; })
        .onFinalize([&] { finalized = true; });
    broker.send(AMQP::BasicConsumeOKFrame(1, "tag"));
    broker.send(AMQP::BasicDeliverFrame(1, "tag", 1, false, "ex", "rk"));
    deliverContent(broker, {"x"});
    std::string cancelled;
    channel->cancel("tag").onSuccess([&](std::string const& tag) { cancelled = tag; });
    // The answer of the broker reports the tag to the cancel request and also finalizes the
    // consumer that had it.
    broker.send(AMQP::BasicCancelOKFrame(1, "tag"));
    EXPECT_EQ(cancelled, "tag");
    EXPECT_TRUE(finalized);
    // The tag is no longer known at this point, so the delivery and its content are dropped and
    // the count stays at 1.
    broker.send(AMQP::BasicDeliverFrame(1, "tag", 2, false, "ex", "rk"));
    deliverContent(broker, {"x"});
    EXPECT_EQ(begins, 1);
}

} // namespace
