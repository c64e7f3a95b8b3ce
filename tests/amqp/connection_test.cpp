// The connection core and its handshake against the scripted broker.
#include "fakebroker.h"

#include "amqp/core/channel.h"
#include "amqp/core/channelimpl.h"
#include "amqp/frames/channel/channelcloseokframe.h"
#include "amqp/deferred/deferred.h"
#include "amqp/frames/basic/basicackframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/connection/connectionblockedframe.h"
#include "amqp/frames/connection/connectioncloseframe.h"
#include "amqp/frames/connection/connectioncloseokframe.h"
#include "amqp/frames/connection/connectionstartframe.h"
#include "amqp/frames/connection/connectionstartokframe.h"
#include "amqp/frames/connection/connectiontuneframe.h"
#include "amqp/frames/connection/connectiontuneokframe.h"
#include "amqp/frames/heartbeatframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/buffers/bytebuffer.h"
#include "amqp/frames/receivedframe.h"
#include "amqp/fields/stringfield.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Testing;
using Testing::Wire::hex;
using Testing::Wire::serialise;
using Testing::Wire::unhex;
using ::testing::ElementsAre;

namespace {

// Reads a client frame's arguments as a frame class, through the decoder's reader.
template <typename F>
struct Decoded {
    // The order of these members matters, because they are initialised in the order they are
    // declared: buffer is built from the memory of bytes, received reads from buffer, and frame is
    // read out of received. Moving bytes below buffer would hand over a pointer into a string that
    // does not exist yet.
    std::string bytes;
    AMQP::ByteBuffer buffer;
    AMQP::ReceivedFrame received;
    F frame;
    explicit Decoded(SentFrame const& sent)
        : bytes(sent.raw), buffer(bytes.data(), bytes.size()), received(buffer, 0), frame(skipIds(received)) {}
    // Moves the reader past the class id and the method id, two octets each, so that the frame
    // class starts at its first argument. It returns its own parameter so that the call fits
    // inside the initialiser list, before frame is constructed.
    static AMQP::ReceivedFrame& skipIds(AMQP::ReceivedFrame& in) {
        in.nextUint16();
        in.nextUint16();
        return in;
    }
};

TEST(ConnectionHandshake, BytesAndHandlerOrder) {
    // The connection writes to the handler while it is being constructed, which works because
    // FakeBroker declares its handler ahead of its connection.
    FakeBroker broker("user", "secret");
    // the protocol header went out before the constructor returned
    ASSERT_THAT(broker.handler.calls, ElementsAre("data"));
    // The first four octets spell AMQP and the last three give the protocol version 0-9-1. This is
    // no regular frame, so the reader returns it with type 0 and just raw filled in.
    EXPECT_EQ(hex(broker.next().raw), "41 4D 51 50 00 00 09 01");

    AMQP::Table server;
    server.set("product", "scripted broker");
    // a broker that does not even offer PLAIN still gets PLAIN
    broker.send(AMQP::ConnectionStartFrame(0, 9, server, "AMQPLAIN", "de_DE"));
    auto startOk = broker.next();
    // Class 10 with method 11 is connection.start-ok. The assertions end the test here if another
    // frame came, since decoding it as start-ok would make every later check meaningless.
    ASSERT_EQ(startOk.classID, 10);
    ASSERT_EQ(startOk.methodID, 11);
    Decoded<AMQP::ConnectionStartOKFrame> ok(startOk);
    EXPECT_EQ(ok.frame.mechanism(), "PLAIN");
    // The length must be given, because a string built from the bare literal would end at the
    // leading NUL and be empty. The count is 1 + 4 for the user and 1 + 6 for the password, 12 in
    // all.
    EXPECT_EQ(ok.frame.response(), std::string("\0user\0secret", 12));
    EXPECT_EQ(ok.frame.locale(), "en_US");
    EXPECT_EQ(static_cast<std::string const&>(broker.handler.serverProperties.get("product")), "scripted broker");

    auto const& client = ok.frame.clientProperties();
    EXPECT_NE(static_cast<std::string const&>(client.get("product")).find("Postvane"), std::string::npos);
    for (auto key : {"version", "platform", "copyright", "information"}) EXPECT_TRUE(client.contains(key)) << key;
    // the capabilities announced are those the library can handle
    AMQP::Table const& capabilities = client.get("capabilities");
    // The whole key list is compared, so a capability that is added, dropped or moved fails here
    // and has to be entered in both lists of this test.
    EXPECT_EQ(capabilities.keys(), (std::vector<std::string>{"authentication_failure_close", "connection.blocked",
                                                             "consumer_cancel_notify"}));
    for (auto key : {"authentication_failure_close", "connection.blocked", "consumer_cancel_notify"}) {
        // The type is asserted before the cast below, since a dynamic_cast to a reference throws
        // std::bad_cast on a mismatch, and the test would then end without naming the key.
        ASSERT_TRUE(capabilities.get(key).isBoolean()) << key;
        EXPECT_TRUE(dynamic_cast<AMQP::BooleanSet const&>(capabilities.get(key)).get(0)) << key;
    }

    // Must be set before the tune frame is sent, because the handler is asked for its interval
    // while that frame is parsed. The broker proposes 60, the handler returns 30, and 30 is what
    // tune-ok carries.
    broker.handler.heartbeat = 30;
    broker.send(AMQP::ConnectionTuneFrame(2047, 131072, 60));
    Decoded<AMQP::ConnectionTuneOKFrame> tuneOk(broker.next());
    EXPECT_EQ(tuneOk.frame.channelMax(), 2047);
    EXPECT_EQ(tuneOk.frame.frameMax(), 131072u);
    EXPECT_EQ(tuneOk.frame.heartbeat(), 30);
    auto open = broker.next();
    EXPECT_EQ(open.methodID, 40);
    // The virtual host is a short string: length 01, then 2F for the slash. The two zero octets
    // after it are the reserved fields of connection.open, an empty short string and a cleared
    // bit.
    EXPECT_EQ(hex(open.arguments), "01 2F 00 00");
    // Sending connection.open is not enough; the connection counts as ready once the broker's
    // open-ok has been parsed.
    EXPECT_FALSE(broker.connection->ready());

    broker.send(AMQP::ConnectionOpenOKFrame());
    EXPECT_TRUE(broker.connection->ready());
    EXPECT_EQ(broker.connection->maxFrame(), 131072u);
    // tune-ok and open, answers to one received frame, leave in one write
    EXPECT_THAT(broker.handler.calls, ElementsAre("data", "properties", "data", "negotiate 60", "data", "ready"));
}

TEST(ConnectionHandshake, HandlerPropertiesAndDefaultHeartbeat) {
    // Overrides nothing but onData, so the properties and the heartbeat interval come from the
    // base class. RecordingHandler would hide those defaults behind its own overrides.
    struct Plain : AMQP::ConnectionHandler {
        std::string sent;
        void onData(AMQP::Connection*, char const* data, uint64_t size) override { sent.append(data, size); }
    } handler;
    AMQP::Connection connection(&handler, AMQP::Login("", ""), "vh");
    AMQP::Table server;
    // The pointer and the size come from two separate temporaries. Both live until the call has
    // returned, and both serialise the same frame, so the size fits the data.
    connection.parse(serialise(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US")).data(),
                     serialise(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US")).size());
    std::string tune = serialise(AMQP::ConnectionTuneFrame(0, 0, 60));
    connection.parse(tune.data(), tune.size());
    FrameReader reader;
    reader.add(handler.sent.data(), handler.sent.size());
    auto frames = reader.all();
    // The protocol header counts as a frame here, so start-ok, tune-ok and open sit at indexes 1,
    // 2 and 3. The assertion keeps the indexing below within the vector.
    ASSERT_EQ(frames.size(), 4u);
    Decoded<AMQP::ConnectionStartOKFrame> ok(frames[1]);
    // empty user and password: the two NUL octets side by side
    EXPECT_EQ(ok.frame.response(), std::string("\0\0", 2));
    // the default handler switches heartbeats off
    Decoded<AMQP::ConnectionTuneOKFrame> tuneOk(frames[2]);
    EXPECT_EQ(tuneOk.frame.heartbeat(), 0);
    EXPECT_EQ(hex(frames[3].arguments), "02 76 68 00 00");
}

TEST(ConnectionHandshake, HandlerKeepsItsOwnProperties) {
    FakeBroker broker;
    // The hook can be installed after construction because it first runs when the start frame is
    // parsed. The checks below show that the library's own entries join the handler's table
    // without replacing a key that the handler has set.
    broker.handler.properties = [](AMQP::Table& client) { client.set("product", "mine"); };
    broker.next();
    AMQP::Table server;
    broker.send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US"));
    Decoded<AMQP::ConnectionStartOKFrame> ok(broker.next());
    EXPECT_EQ(static_cast<std::string const&>(ok.frame.clientProperties().get("product")), "mine");
    EXPECT_TRUE(ok.frame.clientProperties().contains("capabilities"));
}

TEST(ConnectionHandshake, RefusedLogin) {
    FakeBroker broker;
    broker.next();
    AMQP::Table server;
    broker.send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US"));
    broker.next();
    // The close arrives where tune would be expected. Its last two arguments, 10 and 11, name
    // start-ok as the method that the broker objects to.
    broker.send(AMQP::ConnectionCloseFrame(403, "ACCESS_REFUSED - Login was refused", 10, 11));
    EXPECT_EQ(broker.handler.lastError, "ACCESS_REFUSED - Login was refused");
    EXPECT_THAT(broker.handler.calls, ::testing::Not(::testing::Contains("ready")));
    // the close-ok waits behind the unfinished handshake
    EXPECT_TRUE(broker.idle());
}

TEST(ConnectionHandshake, QueuedOperationsFollowTheHandshake) {
    FakeBroker broker;
    broker.next();
    AMQP::Table server;
    broker.send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US"));
    broker.next();
    // The channel gets its id at once, in the middle of the handshake, while its channel.open is
    // held back. The heartbeat below is held in the same way and still reports true, so true does
    // not mean that the bytes have left.
    AMQP::Channel channel(broker.connection.get());
    EXPECT_EQ(channel.id(), 1);
    EXPECT_TRUE(broker.connection->heartbeat());
    EXPECT_TRUE(broker.idle());
    broker.send(AMQP::ConnectionTuneFrame(0, 4096, 0));
    // These two reads take tune-ok and connection.open, which bypass the queue. The queued frames
    // stay behind even after connection.open has gone out, as the idle check shows.
    broker.next();
    broker.next();
    EXPECT_TRUE(broker.idle());

    // a frame sent from inside onReady lands behind the queued ones
    broker.handler.readyHook = [&] { broker.connection->heartbeat(); };
    // Remembers where the callbacks of open-ok will begin. Finding "ready" at this index proves
    // that onReady runs before the queue is flushed, since a flush would have recorded "data"
    // first.
    size_t before = broker.handler.calls.size();
    broker.send(AMQP::ConnectionOpenOKFrame());
    EXPECT_EQ(broker.handler.calls[before], "ready");
    auto open = broker.next();
    EXPECT_EQ(open.classID, 20);
    EXPECT_EQ(open.methodID, 10);
    EXPECT_EQ(open.channel, 1);
    // This is the heartbeat queued during the handshake, and the equal one after it comes from the
    // hook. A heartbeat is type 8 on channel 0 with an empty payload, closed by the end octet CE.
    EXPECT_EQ(hex(broker.next().raw), "08 00 00 00 00 00 00 CE");
    EXPECT_EQ(hex(broker.next().raw), "08 00 00 00 00 00 00 CE");
    EXPECT_TRUE(broker.idle());
}

TEST(ConnectionHandshake, BrokerFaults) {
    struct Case {
        char const* name;
        std::string bytes;
        char const* error;
    };
    // Each entry is type, channel (2 octets), payload size (4), payload and end octet. The
    // oversized case announces 0FF9, or 4089 octets; with 8 octets of framing that is 4097, one
    // above the protocol's minimum frame size of 4096. Its payload is absent, so the refusal must
    // come from the header alone. The garbled case is a tune (1E is 30) with two octets of
    // arguments where eight are needed.
    std::vector<Case> cases = {
        {"end octet", unhex("08 00 00 00 00 00 00 00"), "invalid end of frame marker"},
        {"oversized before tune", unhex("03 00 01 00 00 0F F9"), "frame size exceeded"},
        {"unknown type", unhex("09 00 00 00 00 00 00 CE"), "unrecognized frame type 9"},
        {"connection method 70", unhex("01 00 00 00 00 00 05 00 0A 00 46 00 CE"), "unrecognized connection frame method 70"},
        {"connection.blocked without its reason", unhex("01 00 00 00 00 00 04 00 0A 00 3C CE"), "frame out of range"},
        {"connection.secure", unhex("01 00 00 00 00 00 08 00 0A 00 14 00 00 00 00 CE"),
         "unimplemented frame type 1 class 10 method 20"},
        {"garbled arguments", unhex("01 00 00 00 00 00 06 00 0A 00 1E 00 01 CE"), "frame out of range"},
    };
    for (auto const& test : cases) {
        // Every case needs a connection of its own, since a fault leaves it unusable for good. The
        // channel is opened before the handshake is done, which shows that a fault reaches
        // channels at that stage too.
        FakeBroker broker;
        broker.next();
        AMQP::Channel channel(broker.connection.get());
        std::string channelError;
        channel.onError([&](char const* message) { channelError = message; });
        // a heartbeat in front is processed; the faulty frame is not counted
        std::string bytes = serialise(AMQP::HeartbeatFrame()) + test.bytes;
        // The result is the 8 octets of the heartbeat, so a caller can tell where the faulty frame
        // begins.
        EXPECT_EQ(broker.feed(bytes), 8u) << test.name;
        EXPECT_EQ(broker.handler.lastError, test.error) << test.name;
        EXPECT_EQ(channelError, test.error) << test.name;
        EXPECT_FALSE(channel.usable()) << test.name;
        // one fault, one report: the connection takes nothing more, whatever follows
        EXPECT_FALSE(broker.connection->usable()) << test.name;
        EXPECT_EQ(broker.feed(bytes), 0u) << test.name;
        EXPECT_EQ(broker.feed(test.bytes + bytes), 0u) << test.name;
        // Searching backwards from position 0 can match at the very start only, which makes this a
        // prefix test. The count is taken after the two extra feeds, so an error repeated by
        // either of them would show.
        EXPECT_EQ(std::count_if(broker.handler.calls.begin(), broker.handler.calls.end(),
                                [](std::string const& call) { return call.rfind("error ", 0) == 0; }),
                  1)
            << test.name;
    }
}

TEST(ConnectionHandshake, FrameMaxZeroMeansNoLimit) {
    FakeBroker broker;
    broker.handshake(0, 0, 0);
    AMQP::Channel channel(broker.connection.get());
    broker.next();
    broker.send(AMQP::ChannelOpenOKFrame(1));
    std::string body(200000, 'x');
    EXPECT_TRUE(channel.publish("", "q", body.data(), body.size()));
    // Skips the publish method and the content header. The body then arrives as a single frame of
    // 200000 octets, more than the 131072 that the default handshake would have allowed.
    broker.next();
    broker.next();
    EXPECT_EQ(broker.next().arguments.size(), body.size());
    // a large frame from the broker is accepted too (the body of a delivery for a
    // consumer that the channel does not have)
    broker.send(AMQP::BasicDeliverFrame(1, "nobody", 1, false, "", "q"));
    broker.send(AMQP::BasicHeaderFrame(1, AMQP::MetaData(), 200000));
    // A body frame (type 3) on channel 1 whose size field 00 03 0D 40 is 200000. Feeding it must
    // consume all 200008 octets, header and end octet included.
    std::string large = unhex("03 00 01 00 03 0D 40") + std::string(200000, 'y') + unhex("CE");
    EXPECT_EQ(broker.feed(large), large.size());
    EXPECT_EQ(broker.handler.lastError, "");
}

TEST(ConnectionCore, ParseNeedsWholeFrames) {
    FakeBroker broker;
    broker.handshake();
    std::string heartbeat = serialise(AMQP::HeartbeatFrame());
    // Six octets do not complete the 7-octet header, so nothing is consumed and 7 are expected.
    // With the seventh the size field can be read; it is 0, and the expectation grows to 8 for the
    // end octet.
    EXPECT_EQ(broker.feed(heartbeat.substr(0, 6)), 0u);
    EXPECT_EQ(broker.connection->expected(), 7u);
    EXPECT_EQ(broker.feed(heartbeat.substr(0, 7)), 0u);
    EXPECT_EQ(broker.connection->expected(), 8u);
    // one and a half frames
    std::string open = serialise(AMQP::ChannelOpenOKFrame(5));
    // The nine octets of the second frame hold its full header, so its total length is already
    // known, though none of them is consumed.
    EXPECT_EQ(broker.feed(heartbeat + open.substr(0, 9)), 8u);
    EXPECT_EQ(broker.connection->expected(), open.size());
    // Starts afresh with a heartbeat instead of the rest of the cut frame. This works because
    // parse keeps no unconsumed bytes: the caller must hold on to them and pass them again from
    // the start of the frame.
    EXPECT_EQ(broker.feed(heartbeat + heartbeat), 16u);
    EXPECT_EQ(broker.connection->expected(), 7u);
    // One heartbeat came from the feed of one and a half frames and two from the last feed. The
    // cut ones at the top reported nothing.
    EXPECT_EQ(std::count(broker.handler.calls.begin(), broker.handler.calls.end(), "heartbeat"), 3);
}

// The broker's blocking of publishes (an alarm) and its end reach the handler, with the
// reason; the connection stays usable.
TEST(ConnectionCore, BlockedAndUnblockedReachTheHandler) {
    FakeBroker broker;
    broker.handshake();
    broker.handler.calls.clear();
    broker.send(AMQP::ConnectionBlockedFrame("low on memory"));
    broker.send(AMQP::ConnectionUnblockedFrame());
    EXPECT_THAT(broker.handler.calls, ElementsAre("blocked low on memory", "unblocked"));
    EXPECT_EQ(broker.handler.lastError, "");
    EXPECT_TRUE(broker.connection->ready());
}

TEST(ConnectionCore, ChannelIdsAreAllocatedAndReused) {
    FakeBroker broker;
    // A channel maximum of 0 sets no limit, which leaves every id from 1 to 65535 open to the loop
    // below.
    broker.handshake(0);
    auto* core = broker.connection->implementation();
    auto one = std::make_unique<AMQP::Channel>(broker.connection.get());
    AMQP::Channel two(broker.connection.get());
    EXPECT_EQ(one->id(), 1);
    EXPECT_EQ(two.id(), 2);
    core->remove(one->implementation().get());
    one.reset();
    AMQP::Channel three(broker.connection.get());
    // Id 1 is free again, yet the new channel gets 3: the counter moves on and does not look for
    // the lowest gap first.
    EXPECT_EQ(three.id(), 3);

    // ids come back once the counter has wrapped around
    std::vector<std::shared_ptr<AMQP::ChannelImpl>> held;
    uint16_t last = 0;
    for (;;) {
        auto impl = std::make_shared<AMQP::ChannelImpl>();
        // Ids 4 to 65535 are handed out first, 65532 of them, and then the freed id 1, which makes
        // 65533. Ids 2 and 3 are skipped because their channels still exist. A result of 0 means
        // that no id is left; it cannot be mistaken for a channel, as 0 belongs to the connection
        // itself.
        uint16_t id = core->add(impl);
        if (id == 0) break;
        last = id;
        held.push_back(impl);
    }
    EXPECT_EQ(last, 1);
    EXPECT_EQ(held.size(), 65533u);
    EXPECT_EQ(core->add(std::make_shared<AMQP::ChannelImpl>()), 0);
}

TEST(ConnectionCore, ChannelMaxLimitsOpenChannels) {
    FakeBroker broker;
    broker.handshake(2);
    AMQP::Channel one(broker.connection.get()), two(broker.connection.get());
    // The limit shows as an exception from the constructor. It is caught by hand because the text
    // is checked as well as the type.
    try {
        AMQP::Channel three(broker.connection.get());
        FAIL() << "a third channel was opened";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "failed to open channel: max number of channels has been reached");
    }
}

TEST(ConnectionCore, GracefulClose) {
    FakeBroker broker;
    broker.handshake();
    EXPECT_TRUE(broker.connection->close());
    EXPECT_FALSE(broker.connection->close());
    EXPECT_FALSE(broker.connection->usable());
    auto close = broker.next();
    EXPECT_EQ(close.methodID, 50);
    // Reply code 0, the short string "shutdown" with its length 08, then class id 0 and method id
    // 0, since no method of the broker caused this close.
    EXPECT_EQ(hex(close.arguments), "00 00 08 73 68 75 74 64 6F 77 6E 00 00 00 00");
    // Once the close is under way a heartbeat is refused, not queued as it would be during the
    // handshake, and a new channel cannot be constructed.
    EXPECT_FALSE(broker.connection->heartbeat());
    EXPECT_THROW(AMQP::Channel(broker.connection.get()), std::runtime_error);
    broker.send(AMQP::ConnectionCloseOKFrame());
    EXPECT_EQ(broker.handler.calls.back(), "closed");
    EXPECT_TRUE(broker.connection->closed());
    EXPECT_EQ(broker.feed(serialise(AMQP::HeartbeatFrame())), 0u);
}

TEST(ConnectionCore, CloseWaitsForTheChannels) {
    FakeBroker broker;
    broker.handshake();
    AMQP::Channel channel(broker.connection.get());
    broker.next();
    // channel.open is unanswered: the channel's close waits behind it, and so does
    // the connection's
    EXPECT_TRUE(broker.connection->close());
    EXPECT_TRUE(broker.idle());
    // Each answer releases one step: open-ok lets channel.close (class 20, method 40) go out, and
    // the channel's close-ok lets connection.close (method 50) follow. The idle check between them
    // proves that the connection does not overtake its channel.
    broker.send(AMQP::ChannelOpenOKFrame(1));
    auto channelClose = broker.next();
    EXPECT_EQ(channelClose.classID, 20);
    EXPECT_EQ(channelClose.methodID, 40);
    EXPECT_TRUE(broker.idle());
    broker.send(AMQP::ChannelCloseOKFrame(1));
    EXPECT_EQ(broker.next().methodID, 50);
}

TEST(ConnectionCore, BrokerCloseWhileConnected) {
    FakeBroker broker;
    broker.handshake();
    AMQP::Channel channel(broker.connection.get());
    broker.next();
    std::string channelError;
    channel.onError([&](char const* message) { channelError = message; });
    broker.send(AMQP::ConnectionCloseFrame(320, "CONNECTION_FORCED - shutdown", 0, 0));
    // The answer is close-ok, class 10 method 51 (33 in hex), without arguments. As the error is
    // the last recorded call below, it has been written before the handler is told.
    EXPECT_EQ(hex(broker.next().raw), "01 00 00 00 00 00 04 00 0A 00 33 CE");
    EXPECT_EQ(channelError, "CONNECTION_FORCED - shutdown");
    EXPECT_EQ(broker.handler.lastError, "CONNECTION_FORCED - shutdown");
    EXPECT_EQ(broker.handler.calls.back(), "error CONNECTION_FORCED - shutdown");
}

TEST(ConnectionCore, FailReachesEveryChannel) {
    FakeBroker broker;
    broker.handshake();
    AMQP::Channel one(broker.connection.get()), two(broker.connection.get());
    broker.send(AMQP::ChannelOpenOKFrame(1));
    broker.send(AMQP::ChannelOpenOKFrame(2));
    std::vector<std::string> errors;
    one.onError([&](char const* message) { errors.push_back(std::string("one ") + message); });
    two.onError([&](char const* message) { errors.push_back(std::string("two ") + message); });
    // A pending operation has an error callback of its own, apart from its channel's, so channel
    // one accounts for two of the three messages.
    one.pause().onError([&](char const* message) { errors.push_back(std::string("pause ") + message); });
    EXPECT_TRUE(broker.connection->fail("connection lost"));
    EXPECT_FALSE(broker.connection->fail("again"));
    // Sorting keeps the test independent of the order in which channels and operations are failed.
    std::sort(errors.begin(), errors.end());
    EXPECT_THAT(errors, ElementsAre("one connection lost", "pause connection lost", "two connection lost"));
    // the handler is not told by fail
    EXPECT_EQ(broker.handler.lastError, "");
    EXPECT_FALSE(broker.connection->usable());
    EXPECT_EQ(broker.feed(serialise(AMQP::HeartbeatFrame())), 0u);
    // a failed channel has left its connection
    std::string late;
    // The callback is installed after the failure and runs within this very call, so late is
    // already set on the next line.
    one.onError([&](char const* message) { late = message; });
    EXPECT_EQ(late, "Channel is not linked to a connection");
}

// A channel registered without being attached (it has no id of its own) does not
// keep the failure of the connection from ending.
TEST(ConnectionCore, FailEndsWithUnattachedChannels) {
    FakeBroker broker;
    broker.handshake();
    auto loose = std::make_shared<AMQP::ChannelImpl>();
    // The loose channel takes id 1, which is why the attached one gets 2. After the failure both
    // entries must be gone, including the one whose channel could not name its own id.
    ASSERT_EQ(broker.connection->implementation()->add(loose), 1);
    AMQP::Channel attached(broker.connection.get());
    EXPECT_TRUE(broker.connection->fail("connection lost"));
    EXPECT_EQ(broker.connection->implementation()->channel(1), nullptr);
    EXPECT_EQ(broker.connection->implementation()->channel(2), nullptr);
    EXPECT_FALSE(attached.usable());
}

TEST(ConnectionCore, DestroyedInsideCallbacks) {
    {
        // inside onReady: the queued channel.open is never sent
        FakeBroker broker;
        broker.next();
        AMQP::Table server;
        broker.send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US"));
        broker.send(AMQP::ConnectionTuneFrame(0, 4096, 0));
        auto channel = std::make_unique<AMQP::Channel>(broker.connection.get());
        broker.handler.readyHook = [&] { broker.connection.reset(); };
        std::string frames = serialise(AMQP::ConnectionOpenOKFrame()) + serialise(AMQP::HeartbeatFrame());
        // The hook empties the unique_ptr while parse is still running, so the call is made
        // through a plain pointer taken beforehand. That pointer must not be used again after the
        // call.
        AMQP::Connection* connection = broker.connection.get();
        // parse counts the frame during which it happened and stops
        EXPECT_EQ(connection->parse(frames.data(), frames.size()), 13u);
        EXPECT_FALSE(broker.connection);
        // The handler belongs to the broker and outlives the connection, so what was sent can
        // still be read. Class 20 would be the queued channel.open.
        for (auto const& frame : broker.handler.sent.all()) EXPECT_NE(frame.classID, 20);
        EXPECT_FALSE(channel->usable() && channel->implementation()->connection());
    }
    {
        // inside onError while failing channels, from a channel callback
        FakeBroker broker;
        broker.handshake();
        AMQP::Channel one(broker.connection.get()), two(broker.connection.get());
        int errors = 0;
        // Both channels get the same callback, so it does not matter which one is failed first. A
        // count of 1 proves that the remaining channel is no longer called once the connection is
        // gone.
        one.onError([&](char const*) { ++errors, broker.connection.reset(); });
        two.onError([&](char const*) { ++errors, broker.connection.reset(); });
        AMQP::Connection* connection = broker.connection.get();
        std::string garbage = unhex("01 00 00 00 00 00 00 00");
        EXPECT_EQ(connection->parse(garbage.data(), garbage.size()), 0u);
        EXPECT_EQ(errors, 1);
        // Channels are failed before the handler is told, so a connection destroyed by a channel
        // callback never gets as far as the handler's onError.
        EXPECT_EQ(broker.handler.lastError, "");
    }
    {
        // inside onData, while sending
        FakeBroker broker;
        broker.handshake();
        // Installed after the handshake, because the hook runs on every write and would otherwise
        // destroy the connection at its first answer.
        broker.handler.dataHook = [&] { broker.connection.reset(); };
        std::string hb = serialise(AMQP::HeartbeatFrame());
        broker.handler.calls.clear();
        AMQP::Connection* connection = broker.connection.get();
        // The send still reports true although the connection was destroyed during the call, since
        // the data had been handed to the handler by then.
        EXPECT_TRUE(connection->heartbeat());
        EXPECT_FALSE(broker.connection);
    }
}

} // namespace
