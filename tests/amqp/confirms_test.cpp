// Publisher confirms: tags, the throttle's limit and the per-message results,
// against the scripted broker.
#include "fakebroker.h"

#include "amqp/core/channel.h"
#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/fields/envelope.h"
#include "amqp/frames/basic/basicackframe.h"
#include "amqp/frames/basic/basicnackframe.h"
#include "amqp/frames/channel/channelcloseframe.h"
#include "amqp/frames/channel/channelcloseokframe.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/confirm/confirmselectokframe.h"
#include "amqp/confirms/reliable.h"
#include "amqp/confirms/throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

using namespace Testing;
using ::testing::ElementsAre;

namespace {

using Publisher = AMQP::Reliable<AMQP::Throttle>;

// A connected broker with one open channel, and a log in which the order of callbacks can be
// compared. Publishers are locals of the tests, so they are gone before the log that their
// callbacks write to.
struct Confirms : ::testing::Test {
    FakeBroker broker;
    std::unique_ptr<AMQP::Channel> channel;
    std::vector<std::string> log;

    void SetUp() override {
        broker.handshake();
        channel = std::make_unique<AMQP::Channel>(broker.connection.get());
        // Takes the client's channel.open off the record, so that later checks see only newer
        // frames.
        broker.next();
        broker.send(AMQP::ChannelOpenOKFrame(1));
    }

    // Makes a publisher whose confirm mode the broker has already accepted. Its constructor sends
    // confirm.select (class 85), which is taken off the record here. Errors of the publisher as a
    // whole are logged with the prefix "wrapper", apart from those of single messages.
    std::unique_ptr<Publisher> publisher(uint64_t limit) {
        auto result = std::make_unique<Publisher>(*channel, limit);
        EXPECT_EQ(broker.next().classID, 85);
        broker.send(AMQP::ConfirmSelectOKFrame(channel->id()));
        result->onError([this](char const* message) { log.push_back(std::string("wrapper ") + message); });
        return result;
    }

    // publishes a message with the body and logs its outcome under the name
    AMQP::DeferredPublish& publish(Publisher& to, std::string const& name, std::string const& key = "q") {
        // The name doubles as the body, so the same text identifies a message on the wire and in
        // the log. A publish that failed at once has its outcome before these callbacks exist;
        // they then run while being attached, in the order of this chain. "done" marks the release
        // of the result, not an outcome.
        return to.publish("", key, AMQP::Envelope(name.data(), name.size()))
            .onAck([this, name] { log.push_back(name + " ack"); })
            .onNack([this, name] { log.push_back(name + " nack"); })
            .onLost([this, name] { log.push_back(name + " lost"); })
            .onError([this, name](char const* message) { log.push_back(name + " error " + message); })
            .onFinalize([this, name] { log.push_back(name + " done"); });
    }

    // the bodies of the messages that the client sent since the last call
    std::vector<std::string> bodies() {
        // Gives one entry per body frame, so a body split over several frames yields several
        // entries. Reading the record empties it, method frames included: a later methods() no
        // longer sees what was sent before this call.
        std::vector<std::string> result;
        for (auto const& frame : broker.handler.sent.all())
            if (frame.type == 3) result.push_back(frame.arguments);
        return result;
    }
    // Drains the same record as bodies() and drops the body frames. The ids come without their
    // class, so basic.publish and channel.close both show as 40.
    std::vector<int> methods() {
        std::vector<int> result;
        for (auto const& frame : broker.handler.sent.all())
            if (frame.type == 1) result.push_back(frame.methodID);
        return result;
    }
};

TEST_F(Confirms, LimitOneLetsTheNextMessageGoOnAckOrNack) {
    for (bool ack : {true, false}) {
        SCOPED_TRACE(ack ? "ack" : "nack");
        log.clear();
        auto p = publisher(1);
        publish(*p, "m1");
        publish(*p, "m2");
        EXPECT_THAT(bodies(), ElementsAre("m1"));
        // The count covers the message in flight and the one still waiting for a place.
        EXPECT_EQ(p->unacknowledged(), 2u);
        if (ack) broker.send(AMQP::BasicAckFrame(channel->id(), 1, false));
        else broker.send(AMQP::BasicNackFrame(channel->id(), 1, false, true));
        EXPECT_THAT(bodies(), ElementsAre("m2"));
        EXPECT_EQ(p->unacknowledged(), 1u);
        // A nack frees the place just as an ack does, but the message also counts as lost.
        if (ack) EXPECT_THAT(log, ElementsAre("m1 ack", "m1 done"));
        else EXPECT_THAT(log, ElementsAre("m1 nack", "m1 lost", "m1 done"));
        // a fresh channel for the next round
        p.reset();
        channel.reset();
        broker.handler.sent.all();
        // The connection keeps the closed channel registered until this answer arrives, so it has
        // to come before the next round opens a channel.
        broker.send(AMQP::ChannelCloseOKFrame(1));
        ASSERT_EQ(broker.connection->implementation()->channel(1), nullptr);
        channel = std::make_unique<AMQP::Channel>(broker.connection.get());
        broker.next();
        broker.send(AMQP::ChannelOpenOKFrame(channel->id()));
    }
}

// A message that waits for a place keeps all of its frames, a body of several
// frames included, and goes out whole when the place is free.
TEST(ConfirmsSmallFrames, WaitingMessagesGoOutWhole) {
    FakeBroker broker;
    // A frame limit of 4096 leaves 4088 bytes of body per frame, after 7 bytes of header and the
    // end octet.
    broker.handshake(2047, 4096);
    AMQP::Channel channel(broker.connection.get());
    broker.next();
    broker.send(AMQP::ChannelOpenOKFrame(1));
    Publisher publisher(channel, 1);
    broker.next();
    broker.send(AMQP::ConfirmSelectOKFrame(1));
    // Describes each frame sent since the last call; a body frame shows its first letter and size,
    // which tells the two messages apart.
    auto frames = [&] {
        std::vector<std::string> result;
        for (auto const& frame : broker.handler.sent.all()) {
            if (frame.type == 1) result.push_back("method " + std::to_string(frame.methodID));
            else if (frame.type == 2) result.push_back("header");
            else result.push_back(frame.arguments.substr(0, 1) + " " + std::to_string(frame.arguments.size()));
        }
        return result;
    };
    std::string first(10000, 'a'), second(9000, 'b');
    publisher.publish("", "q", AMQP::Envelope(first.data(), first.size()));
    publisher.publish("", "q", AMQP::Envelope(second.data(), second.size()));
    // The limit counts messages, not frames: all five frames of the first message leave under a
    // limit of 1. Its 10000 bytes split into 4088 + 4088 + 1824.
    EXPECT_THAT(frames(), ElementsAre("method 40", "header", "a 4088", "a 4088", "a 1824"));
    EXPECT_EQ(publisher.waiting(), 1u);
    broker.send(AMQP::BasicAckFrame(1, 1, false));
    EXPECT_THAT(frames(), ElementsAre("method 40", "header", "b 4088", "b 4088", "b 824"));
    EXPECT_EQ(publisher.waiting(), 0u);
}

TEST_F(Confirms, MultipleAckReportsInOrderThenReleases) {
    auto p = publisher(100);
    for (auto name : {"m1", "m2", "m3", "m4"}) publish(*p, name);
    // Settles tags 1 to 3 at once. All three outcomes are reported before the first result is
    // released, hence the "done" lines at the end.
    broker.send(AMQP::BasicAckFrame(1, 3, true));
    EXPECT_THAT(log, ElementsAre("m1 ack", "m2 ack", "m3 ack", "m1 done", "m2 done", "m3 done"));
    EXPECT_EQ(p->unacknowledged(), 1u);
    log.clear();
    // Tag 9 was never given out, so its ack must neither report anything nor change the count.
    broker.send(AMQP::BasicAckFrame(1, 9, false));
    EXPECT_TRUE(log.empty());
    broker.send(AMQP::BasicNackFrame(1, 4, false, false));
    EXPECT_THAT(log, ElementsAre("m4 nack", "m4 lost", "m4 done"));
    EXPECT_EQ(p->unacknowledged(), 0u);
}

TEST_F(Confirms, LimitZeroWaitsForFlush) {
    AMQP::Throttle throttle(*channel, 0);
    broker.next();
    broker.send(AMQP::ConfirmSelectOKFrame(1));
    std::string body = "b";
    // Tags are given out at publish, in order from 1, even though nothing has been sent yet.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.publish("", "q", AMQP::Envelope(body.data(), 1)), uint64_t(i + 1));
    EXPECT_TRUE(bodies().empty());
    EXPECT_EQ(throttle.unacknowledged(), 3u);
    // Sends one waiting message in spite of the limit.
    EXPECT_EQ(throttle.flush(1), 1u);
    EXPECT_EQ(bodies().size(), 1u);
    // An ack normally lets the next message go, but a limit of 0 has no place to free.
    broker.send(AMQP::BasicAckFrame(1, 1, false));
    EXPECT_TRUE(bodies().empty());
    // Here 0 means no bound: both remaining messages leave.
    EXPECT_EQ(throttle.flush(0), 2u);
    EXPECT_EQ(bodies().size(), 2u);
    EXPECT_EQ(throttle.unacknowledged(), 2u);
    // The range up to 3 includes tag 1, which is already settled; only 2 and 3 are still open.
    broker.send(AMQP::BasicAckFrame(1, 3, true));
    EXPECT_EQ(throttle.unacknowledged(), 0u);
}

TEST_F(Confirms, ChannelErrorLosesPendingAndWaitingMessages) {
    auto p = publisher(2);
    for (auto name : {"m1", "m2", "m3", "m4"}) publish(*p, name);
    EXPECT_THAT(bodies(), ElementsAre("m1", "m2"));
    broker.send(AMQP::ChannelCloseFrame(1, 406, "PRECONDITION_FAILED - boom", 60, 40));
    // Each message hears "lost" and then the error, in tag order and whether it was sent or still
    // waiting. The wrapper's own error follows, and the results are released last.
    EXPECT_THAT(log, ElementsAre("m1 lost", "m1 error PRECONDITION_FAILED - boom", "m2 lost",
                                 "m2 error PRECONDITION_FAILED - boom", "m3 lost", "m3 error PRECONDITION_FAILED - boom",
                                 "m4 lost", "m4 error PRECONDITION_FAILED - boom", "wrapper PRECONDITION_FAILED - boom",
                                 "m1 done", "m2 done", "m3 done", "m4 done"));
    EXPECT_EQ(p->unacknowledged(), 0u);
    // the waiting messages never went out
    EXPECT_THAT(methods(), ElementsAre(41));
    log.clear();
    // on the dead channel a publish fails: lost and error once, never acked
    publish(*p, "m5");
    EXPECT_THAT(log, ElementsAre("m5 lost", "m5 error Frame could not be sent"));
    EXPECT_EQ(p->unacknowledged(), 0u);
    // The result of the failed publish is still held by the publisher, because the caller got a
    // reference to it. Destroying the publisher releases it.
    p.reset();
    EXPECT_THAT(log, ElementsAre("m5 lost", "m5 error Frame could not be sent", "m5 done"));
}

TEST_F(Confirms, AFailedPublishIsNeverAcked) {
    auto p = publisher(10);
    publish(*p, "m1");
    // a routing key that no frame can carry: nothing is sent, no tag is used
    publish(*p, "bad", std::string(300, 'k'));
    EXPECT_THAT(log, ElementsAre("bad lost", "bad error Frame could not be sent"));
    // Only m1 counts; the refused message was never entered.
    EXPECT_EQ(p->unacknowledged(), 1u);
    publish(*p, "m2");
    EXPECT_THAT(bodies(), ElementsAre("m1", "m2"));
    // its result is released once reported
    EXPECT_THAT(log, ElementsAre("bad lost", "bad error Frame could not be sent", "bad done"));
    log.clear();
    // Tag 2 belongs to m2, as "bad" used none. Had it taken a number, the client's tags would run
    // ahead of the broker's and this ack would miss m2.
    broker.send(AMQP::BasicAckFrame(1, 2, true));
    EXPECT_THAT(log, ElementsAre("m1 ack", "m2 ack", "m1 done", "m2 done"));
}

TEST_F(Confirms, AFailedPublishLeavesNoFramesWaiting) {
    auto p = publisher(1);
    publish(*p, "m1");
    publish(*p, "m2");
    // the channel closes behind the wrapper's back: the next publish fails after
    // its frames were queued, and takes them back
    channel->close();
    publish(*p, "m3");
    EXPECT_THAT(log, ElementsAre("m3 lost", "m3 error Frame could not be sent"));
    // These are m1 in flight and m2 waiting; m3 has left neither a count nor frames behind.
    EXPECT_EQ(p->unacknowledged(), 2u);
    EXPECT_EQ(p->waiting(), 1u);
}

// A large message with confirms reaches the handler in pieces of bounded size, whole
// and in order; a handler that destroys the connection between two pieces ends the
// publish (nothing is touched afterwards).
TEST_F(Confirms, LargeMessageLeavesInPieces) {
    auto p = publisher(10);
    std::string body(4 << 20, 'b');
    size_t calls = 0;
    broker.handler.dataHook = [&] { ++calls; };
    publish(*p, body);
    std::string received;
    for (auto const& frame : broker.handler.sent.all())
        if (frame.type == 3) received += frame.arguments;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 4 MB.
    EXPECT_TRUE(received == body);
    EXPECT_GE(calls, 8u);

    size_t seen = 0;
    // The second call to the handler destroys the connection while publish is still running
    // further up the stack.
    broker.handler.dataHook = [&] {
        if (++seen == 2) broker.connection.reset();
    };
    std::string second(4 << 20, 'c');
    // The helper goes on to attach callbacks to the returned result, so that result must stay
    // valid after the connection is gone.
    publish(*p, second);
    EXPECT_GE(seen, 2u);
    EXPECT_FALSE(broker.connection);
}

TEST_F(Confirms, CloseWaitsForTheLastConfirm) {
    auto p = publisher(1);
    publish(*p, "m1");
    publish(*p, "m2");
    // With m1 in flight and m2 waiting, close() sends nothing yet; channel.close has to follow the
    // last confirm, or the outcome of m2 would be unknown.
    auto& closed = p->close();
    closed.onSuccess([this] { log.push_back("closed"); });
    // no new messages once closing
    publish(*p, "m3");
    EXPECT_THAT(methods(), ElementsAre(40));
    broker.send(AMQP::BasicAckFrame(1, 1, false));
    // This 40 is the basic.publish of m2, which still goes out although the publisher is closing.
    EXPECT_THAT(methods(), ElementsAre(40));
    broker.send(AMQP::BasicAckFrame(1, 2, false));
    // This 40 is channel.close, sent once nothing is unconfirmed.
    EXPECT_THAT(methods(), ElementsAre(40));
    broker.send(AMQP::ChannelCloseOKFrame(1));
    // A repeated close() returns the same deferred, even after the channel has closed.
    EXPECT_EQ(&p->close(), &closed);
    EXPECT_THAT(log, ElementsAre("m3 lost", "m3 error Frame could not be sent", "m3 done", "m1 ack", "m1 done", "m2 ack",
                                 "m2 done", "closed"));
}

TEST_F(Confirms, AckCallbackThatDestroysThePublisher) {
    auto p = publisher(1);
    // This onAck replaces the one set by the helper, so "m1 ack" is logged once. It destroys the
    // publisher from inside the publisher's own handling of the ack.
    publish(*p, "m1").onAck([&] { log.push_back("m1 ack"); p.reset(); });
    publish(*p, "m2");
    bodies();
    // The range covers tag 2 as well, though m2 is still waiting; the handling must stop after
    // m1's callback instead of going on to m2.
    broker.send(AMQP::BasicAckFrame(1, 2, true));
    // m2 is released with the publisher: finalize only; nothing more goes out
    EXPECT_THAT(log, ElementsAre("m1 ack", "m1 done", "m2 done"));
    EXPECT_TRUE(bodies().empty());
    // With the publisher gone, a further ack finds no receiver and must do no harm.
    broker.send(AMQP::BasicAckFrame(1, 2, true));
}

TEST_F(Confirms, TagsRestartAfterAnError) {
    AMQP::Tagger tagger(*channel);
    broker.next();
    std::string body = "x";
    EXPECT_EQ(tagger.publish("", "q", AMQP::Envelope(body.data(), 1)), 1u);
    EXPECT_EQ(tagger.publish("", "q", AMQP::Envelope(body.data(), 1)), 2u);
    std::vector<std::string> errors;
    tagger.onError([&](char const* message) { errors.push_back(message); });
    broker.send(AMQP::ChannelCloseFrame(1, 404, "NOT_FOUND", 60, 40));
    EXPECT_THAT(errors, ElementsAre("NOT_FOUND"));
    // 0 is never a tag, as tags start at 1; it tells the caller that nothing was published.
    EXPECT_EQ(tagger.publish("", "q", AMQP::Envelope(body.data(), 1)), 0u);
    // On a dead channel a new error callback is called at once, with a message of its own; the
    // earlier error is not repeated.
    tagger.onError([&](char const* message) { errors.push_back(message); });
    EXPECT_THAT(errors, ElementsAre("NOT_FOUND", "Channel is no longer usable"));
}

} // namespace

// Hundreds of messages under a limit, confirmed out of their order: single acks and
// nacks from the middle, multiple acks over gaps, a tag confirmed twice. Each message
// hears its one outcome, the count of unconfirmed ones follows, and waiting messages go
// out as places free (the books of open tags and results over a long run).
TEST_F(Confirms, OutOfOrderConfirmsOverALongRun) {
    auto p = publisher(50);
    constexpr uint64_t count = 400;
    std::vector<std::string> names;
    for (uint64_t tag = 1; tag <= count; ++tag) names.push_back("m" + std::to_string(tag));
    for (auto const& name : names) publish(*p, name);
    EXPECT_EQ(bodies().size(), 50u);
    std::map<uint64_t, std::string> expected;
    std::set<uint64_t> open;
    for (uint64_t tag = 1; tag <= count; ++tag) open.insert(tag);
    // The highest tag that has gone out. Messages leave in tag order, so every tag up to it was
    // sent.
    uint64_t sent = 50;
    // The fixed seed gives the same run each time.
    std::mt19937 random(20261228);
    // Keeps the expected outcome of each message. The first confirm decides; a tag that is already
    // settled is passed over, as happens when a multiple ack spans gaps.
    auto settle = [&](uint64_t tag, bool ack) {
        if (!open.count(tag)) return;
        open.erase(tag);
        expected[tag] = ack ? "ack" : "nack";
    };
    while (!open.empty()) {
        // only what went out can be confirmed
        std::vector<uint64_t> out;
        for (uint64_t tag : open)
            if (tag <= sent) out.push_back(tag);
        ASSERT_FALSE(out.empty());
        // The tag is always an open one, so each pass settles at least one message and the loop
        // ends after at most 400 passes.
        uint64_t const tag = out[random() % out.size()];
        switch (random() % 4) {
        case 0:
            broker.send(AMQP::BasicNackFrame(1, tag, false, false));
            settle(tag, false);
            break;
        case 1: {
            broker.send(AMQP::BasicAckFrame(1, tag, true));
            for (uint64_t t = 1; t <= tag; ++t) settle(t, true);
            break;
        }
        default:
            broker.send(AMQP::BasicAckFrame(1, tag, false));
            settle(tag, true);
            // confirmed again: nothing more
            if (random() % 8 == 0) broker.send(AMQP::BasicAckFrame(1, tag, false));
            break;
        }
        // Each short body is one frame, so the number of bodies is the number of messages that
        // moved up into freed places.
        sent += bodies().size();
        ASSERT_EQ(p->unacknowledged(), open.size());
        ASSERT_LE(sent, count);
        std::size_t inflight = 0;
        for (uint64_t t : open) inflight += t <= sent ? 1 : 0;
        // Places must be neither exceeded nor left empty: 50 in flight while at least 50 messages
        // are open, and all of them after that.
        ASSERT_EQ(inflight, std::min<std::size_t>(50, open.size()));
    }
    EXPECT_EQ(sent, count);
    std::map<uint64_t, std::string> heard;
    for (auto const& line : log) {
        auto space = line.find(' ');
        // For "m12 ack" the space is at 3, so two characters from index 1 give the tag 12.
        uint64_t tag = std::stoull(line.substr(1, space - 1));
        std::string what = line.substr(space + 1);
        if (what == "lost" || what == "done") continue;
        // The emplace fails if a message reports a second outcome, even the same one.
        EXPECT_TRUE(heard.emplace(tag, what).second) << line;
    }
    EXPECT_EQ(heard, expected);
}
