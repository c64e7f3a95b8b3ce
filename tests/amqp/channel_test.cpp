// Channels, their deferred results and their method frames against the scripted broker.
#include "fakebroker.h"

#include "amqp/core/channel.h"
#include "amqp/core/channelimpl.h"
#include "amqp/deferred/deferred.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconfirm.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/core/flags.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/frames/basic/basicackframe.h"
#include "amqp/frames/basic/basiccancelokframe.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/basic/basicnackframe.h"
#include "amqp/frames/basic/basicpublishframe.h"
#include "amqp/frames/basic/basicqosframe.h"
#include "amqp/frames/basic/basicrejectframe.h"
#include "amqp/frames/channel/channelcloseframe.h"
#include "amqp/frames/channel/channelcloseokframe.h"
#include "amqp/frames/channel/channelflowokframe.h"
#include "amqp/frames/channel/channelopenframe.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/confirm/confirmselectframe.h"
#include "amqp/frames/confirm/confirmselectokframe.h"
#include "amqp/frames/exchange/exchangedeclareframe.h"
#include "amqp/frames/queue/queuedeclareframe.h"
#include "amqp/frames/queue/queuedeclareokframe.h"
#include "amqp/frames/queue/queuedeleteframe.h"
#include "amqp/frames/queue/queuepurgeokframe.h"
#include "amqp/frames/transaction/transactioncommitokframe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Testing;
using Testing::Wire::hex;
using Testing::Wire::serialise;
using ::testing::ElementsAre;

namespace {

// A connected broker with one open channel (id 1).
struct OpenChannel : ::testing::Test {
    FakeBroker broker;
    std::unique_ptr<AMQP::Channel> channel;
    std::vector<std::string> log;

    void SetUp() override {
        broker.handshake();
        channel = std::make_unique<AMQP::Channel>(broker.connection.get());
        EXPECT_EQ(broker.next().methodID, 10);
        broker.send(AMQP::ChannelOpenOKFrame(1));
    }
    AMQP::ChannelImpl& impl() { return *channel->implementation(); }

    // records the outcome of a deferred under a name
    void track(AMQP::Deferred& deferred, std::string const& name) {
        deferred.onSuccess([this, name] { log.push_back(name + " ok"); });
        deferred.onError([this, name](char const* message) { log.push_back(name + " " + message); });
    }
    // the method ids of what the client sent since the last call
    std::vector<int> methods() {
        std::vector<int> ids;
        for (auto const& frame : broker.handler.sent.all()) ids.push_back(frame.type == 1 ? frame.methodID : -frame.type);
        return ids;
    }
};

TEST(MethodFrames, Bytes) {
    EXPECT_EQ(hex(serialise(AMQP::ChannelCloseOKFrame(3))), "01 00 03 00 00 00 04 00 14 00 29 CE");
    EXPECT_EQ(hex(serialise(AMQP::ChannelOpenFrame(3))), "01 00 03 00 00 00 05 00 14 00 0A 00 CE");
    EXPECT_EQ(hex(serialise(AMQP::BasicAckFrame(1, 5, false))),
              "01 00 01 00 00 00 0D 00 3C 00 50 00 00 00 00 00 00 00 05 00 CE");
    AMQP::Table none;
    AMQP::QueueDeclareFrame declare(1, "q", false, true, false, true, false, none);
    EXPECT_EQ(hex(serialise(declare)).substr(3 * 15, 2), "0A");
    EXPECT_TRUE(declare.synchronous());
    AMQP::QueueDeclareFrame noWait(1, "q", false, true, false, true, true, none);
    EXPECT_EQ(hex(serialise(noWait)).substr(3 * 15, 2), "1A");
    EXPECT_FALSE(noWait.synchronous());
    EXPECT_EQ(hex(serialise(AMQP::QueueDeleteFrame(1, "q", true, true, false))).substr(3 * 15, 2), "03");
    AMQP::ExchangeDeclareFrame exchange(1, "x", "topic", false, false, false, false, false, none);
    EXPECT_EQ(exchange.payloadSize(), 19u);
    EXPECT_EQ(hex(serialise(AMQP::BasicNackFrame(1, 1, true, true))).substr(3 * 19, 2), "03");
    EXPECT_EQ(hex(serialise(AMQP::BasicRejectFrame(1, 1, true))).substr(3 * 19, 2), "01");
    AMQP::BasicQosFrame qos(1, 10, false);
    EXPECT_EQ(qos.payloadSize(), 11u);
    EXPECT_EQ(hex(serialise(qos)), "01 00 01 00 00 00 0B 00 3C 00 0A 00 00 00 00 00 0A 00 CE");
    AMQP::BasicPublishFrame publish(1, "", "k", false, false);
    EXPECT_EQ(publish.payloadSize(), 10u);
    EXPECT_FALSE(publish.synchronous());
    EXPECT_FALSE(AMQP::BasicNackFrame(1, 1, false, false).synchronous());
    EXPECT_TRUE(AMQP::ConfirmSelectFrame(1, false).synchronous());
}

TEST_F(OpenChannel, SynchronousFrameHoldsLaterFrames) {
    track(channel->pause(), "pause");
    EXPECT_TRUE(channel->ack(7));
    EXPECT_TRUE(channel->reject(8, AMQP::multiple | AMQP::requeue));
    track(channel->resume(), "resume");
    EXPECT_TRUE(channel->ack(9));
    // only channel.flow went out; everything else waits in order
    EXPECT_THAT(methods(), ElementsAre(20));
    broker.send(AMQP::ChannelFlowOKFrame(1, false));
    // the answer releases the frames up to and including the next synchronous one
    EXPECT_THAT(methods(), ElementsAre(80, 120, 20));
    EXPECT_THAT(log, ElementsAre("pause ok"));
    broker.send(AMQP::ChannelFlowOKFrame(1, true));
    EXPECT_THAT(methods(), ElementsAre(80));
    EXPECT_THAT(log, ElementsAre("pause ok", "resume ok"));
    // an answer with nothing waiting changes nothing
    broker.send(AMQP::ChannelFlowOKFrame(1, true));
    EXPECT_TRUE(broker.idle());
    EXPECT_FALSE(impl().waiting());
}

TEST(Channel, OperationsBeforeOpenOkAreHeldBack) {
    FakeBroker broker;
    broker.handshake();
    AMQP::Channel channel(broker.connection.get());
    std::vector<std::string> log;
    bool ready = false;
    channel.onReady([&] { ready = true; });
    channel.pause().onSuccess([&] { log.push_back("pause"); });
    EXPECT_TRUE(channel.ack(1));
    EXPECT_EQ(broker.next().methodID, 10);
    EXPECT_TRUE(broker.idle());
    broker.send(AMQP::ChannelOpenOKFrame(1));
    EXPECT_TRUE(ready);
    EXPECT_EQ(broker.next().methodID, 20);
    EXPECT_TRUE(broker.idle());
    broker.send(AMQP::ChannelFlowOKFrame(1, false));
    EXPECT_EQ(broker.next().methodID, 80);
    EXPECT_THAT(log, ElementsAre("pause"));
}

TEST_F(OpenChannel, AnswersSettleInOrderWithTheirValues) {
    auto& core = impl();
    std::vector<std::string> got;
    auto queue = std::make_shared<AMQP::DeferredQueue>(false);
    queue->onSuccess([&] { got.push_back("plain"); });
    queue->onSuccess([&](std::string const& name, uint32_t messages, uint32_t consumers) {
        got.push_back(name + " " + std::to_string(messages) + " " + std::to_string(consumers));
    });
    core.push(queue);
    auto purge = std::make_shared<AMQP::DeferredDelete>(false);
    purge->onSuccess([&](uint32_t count) { got.push_back("purged " + std::to_string(count)); });
    core.push(purge);
    // a reply without values ends in the plain report of a queue deferred
    auto plainQueue = std::make_shared<AMQP::DeferredQueue>(false);
    plainQueue->onSuccess([&] { got.push_back("plain only"); }).onFinalize([&] { got.push_back("finalized"); });
    core.push(plainQueue);
    plainQueue.reset();

    broker.send(AMQP::QueueDeclareOKFrame(1, "q", 7, 2));
    broker.send(AMQP::QueuePurgeOKFrame(1, 3));
    broker.send(AMQP::TransactionCommitOKFrame(1));
    // the deferred released by the channel is finalized right after its callback
    EXPECT_THAT(got, ElementsAre("q 7 2", "purged 3", "plain only", "finalized"));
}

TEST_F(OpenChannel, CancelRemovesTheConsumer) {
    auto& core = impl();
    auto consumer = std::make_shared<AMQP::DeferredConsumer>(&core, false);
    int deliveries = 0;
    consumer->onBegin([&](std::string const&, std::string const&) { ++deliveries; });
    core.install("tag", consumer);
    broker.send(AMQP::BasicDeliverFrame(1, "tag", 1, false, "ex", "key"));
    broker.send(AMQP::BasicDeliverFrame(1, "other", 2, false, "ex", "key"));
    EXPECT_EQ(deliveries, 1);
    std::string cancelled;
    core.push(std::make_shared<AMQP::DeferredCancel>(&core, false))
        .onSuccess([&](std::string const& tag) { cancelled = tag; });
    broker.send(AMQP::BasicCancelOKFrame(1, "tag"));
    EXPECT_EQ(core.consumer("tag"), nullptr);
    EXPECT_EQ(cancelled, "tag");
    EXPECT_EQ(broker.handler.lastError, "");
}

TEST_F(OpenChannel, ConfirmsReachTheLatestConfirmReceiver) {
    std::vector<std::string> got;
    // without confirm mode the broker's acks are dropped
    broker.send(AMQP::BasicAckFrame(1, 1, false));
    auto& first = channel->implementation()->confirmSelect();
    first.onAck([&](uint64_t tag, bool) { got.push_back("first " + std::to_string(tag)); });
    auto& second = channel->implementation()->confirmSelect();
    second.onAck([&](uint64_t tag, bool multiple) { got.push_back("ack " + std::to_string(tag) + (multiple ? "+" : "")); })
        .onNack([&](uint64_t tag, bool, bool requeue) {
            got.push_back("nack " + std::to_string(tag) + (requeue ? " requeue" : ""));
        })
        .onSuccess([&] { got.push_back("selected"); });
    broker.send(AMQP::ConfirmSelectOKFrame(1));
    broker.send(AMQP::ConfirmSelectOKFrame(1));
    broker.send(AMQP::BasicAckFrame(1, 4, true));
    broker.send(AMQP::BasicNackFrame(1, 5, false, true));
    EXPECT_THAT(got, ElementsAre("selected", "ack 4+", "nack 5 requeue"));
    // a broker's basic.cancel for a tag that nobody consumes changes nothing
    broker.feed(Testing::Wire::unhex("01 00 01 00 00 00 07 00 3C 00 1E 01 74 01 CE"));
    EXPECT_EQ(broker.handler.lastError, "");
    EXPECT_TRUE(channel->usable());
}

TEST_F(OpenChannel, BrokerCloseFailsTheWaitingRequests) {
    track(channel->pause(), "first");
    track(channel->resume(), "second");
    track(channel->pause(), "third");
    std::string error;
    channel->onError([&](char const* message) { error = message; });
    broker.handler.sent.all();
    broker.send(AMQP::ChannelCloseFrame(1, 406, "PRECONDITION_FAILED - nope", 20, 20));
    // answered at once, not held back behind the unanswered flow
    auto closeOk = broker.next();
    EXPECT_EQ(closeOk.methodID, 41);
    EXPECT_THAT(log, ElementsAre("first PRECONDITION_FAILED - nope", "second Channel is in error state",
                                 "third Channel is in error state"));
    EXPECT_EQ(error, "PRECONDITION_FAILED - nope");
    EXPECT_FALSE(channel->usable());
    EXPECT_EQ(broker.connection->implementation()->channel(1), nullptr);
    // later operations fail at once and send nothing
    auto& late = channel->pause();
    EXPECT_FALSE(late);
    std::string lateError;
    late.onError([&](char const* message) { lateError = message; });
    EXPECT_EQ(lateError, "Frame could not be sent");
    EXPECT_FALSE(channel->ack(1));
    EXPECT_TRUE(broker.idle());
    // a channel.close for a channel that does not exist is still answered
    broker.send(AMQP::ChannelCloseFrame(9, 504, "CHANNEL_ERROR", 0, 0));
    EXPECT_EQ(broker.next().channel, 9);
}

TEST_F(OpenChannel, CloseWhileARequestIsUnanswered) {
    track(channel->pause(), "pause");
    track(channel->close(), "close");
    EXPECT_EQ(impl().state(), AMQP::ChannelImpl::State::closing);
    track(channel->resume(), "late");
    // on a closing channel, frames that the broker never answers are refused
    EXPECT_FALSE(channel->ack(3));
    EXPECT_FALSE(channel->reject(3));
    EXPECT_FALSE(channel->reject(3, AMQP::multiple));
    EXPECT_FALSE(channel->publish("", "q", "body", 4));
    std::string closing;
    channel->onError([&](char const* message) { closing = message; });
    EXPECT_EQ(closing, "Channel is closing down");
    // a second close fails at once
    std::string second;
    channel->close().onError([&](char const* message) { second = message; });
    EXPECT_EQ(second, "Frame could not be sent");

    EXPECT_THAT(methods(), ElementsAre(20));
    broker.send(AMQP::ChannelFlowOKFrame(1, false));
    EXPECT_THAT(methods(), ElementsAre(40));
    broker.send(AMQP::ChannelCloseOKFrame(1));
    EXPECT_THAT(log, ElementsAre("pause ok", "close ok", "late Channel has been closed"));
    EXPECT_EQ(broker.connection->implementation()->channel(1), nullptr);
    EXPECT_TRUE(broker.idle());
}

TEST_F(OpenChannel, DeferredReportsAnErrorAtMostOnce) {
    // a request refused by the connection: failed at creation, then the channel fails
    broker.connection->close();
    broker.handler.sent.all();
    auto& refused = channel->pause();
    int calls = 0;
    std::string message;
    refused.onError([&](char const* text) { ++calls, message = text; });
    EXPECT_EQ(calls, 1);
    broker.connection->fail("connection lost");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(message, "Frame could not be sent");
}

TEST_F(OpenChannel, PublishSplitsTheBodyByTheFrameLimit) {
    broker.handler.sent.all();
    uint32_t limit = broker.connection->maxFrame() - 8;
    std::string body(limit + 1, 'b');
    EXPECT_TRUE(channel->publish("ex", "key", body.data(), limit, AMQP::mandatory));
    auto frames = broker.handler.sent.all();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(hex(frames[0].arguments.substr(frames[0].arguments.size() - 1)), "01");
    EXPECT_EQ(frames[1].type, 2);
    EXPECT_EQ(frames[2].arguments.size(), limit);
    EXPECT_TRUE(channel->publish("ex", "key", body.data(), body.size()));
    EXPECT_EQ(broker.handler.sent.all().size(), 4u);
    EXPECT_TRUE(channel->publish("ex", "key", "", 0));
    EXPECT_EQ(broker.handler.sent.all().size(), 2u);
    // a routing key that no frame can carry is refused, not thrown
    EXPECT_FALSE(channel->publish("ex", std::string(256, 'k'), "x", 1));
}

// A large body reaches the handler in pieces of bounded size, not as one gathered copy
// of the whole message; a handler that destroys the connection between two pieces
// ends the publish there.
TEST_F(OpenChannel, LargeBodyLeavesInPieces) {
    broker.handler.sent.all();
    std::string body(4 << 20, 'b');
    size_t calls = 0;
    broker.handler.dataHook = [&] { ++calls; };
    EXPECT_TRUE(channel->publish("ex", "key", body.data(), body.size()));
    auto frames = broker.handler.sent.all();
    uint32_t piece = broker.connection->maxFrame() - 8;
    ASSERT_EQ(frames.size(), 2 + (body.size() + piece - 1) / piece);
    std::string received;
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, 3);
        received += frames[i].arguments;
    }
    EXPECT_TRUE(received == body);
    // 4 MB in pieces of at most a few hundred kilobytes
    EXPECT_GE(calls, 8u);

    size_t seen = 0;
    broker.handler.dataHook = [&] {
        if (++seen == 2) broker.connection.reset();
    };
    EXPECT_FALSE(channel->publish("ex", "key", body.data(), body.size()));
    EXPECT_GE(seen, 2u);
    EXPECT_FALSE(broker.connection);
}

// Settling an answer first sends the frames held back behind its request; a handler
// that destroys the connection and the channel meanwhile ends the settling there.
TEST_F(OpenChannel, DestroyedWhileHeldBackFramesAreSent) {
    bool settled = false;
    channel->pause().onSuccess([&] { settled = true; });
    channel->resume(); // held back behind the pause
    broker.handler.sent.all();
    AMQP::ChannelImpl* raw = &impl();
    bool armed = true;
    broker.handler.dataHook = [&] {
        if (!armed) return;
        armed = false;
        broker.connection.reset();
        channel.reset();
    };
    EXPECT_FALSE(raw->reportSuccess());
    EXPECT_FALSE(armed);
    EXPECT_FALSE(settled);
}

TEST_F(OpenChannel, DestroyedInsideCallbacks) {
    // the success callback destroys the channel facade: the registry keeps the
    // implementation until channel.close-ok
    std::vector<std::string> order;
    channel->pause().onSuccess([&] {
        order.push_back("pause");
        channel.reset();
    });
    channel->implementation()->push(std::make_shared<AMQP::Deferred>(false)).onSuccess([&] {
        order.push_back("second");
    });
    broker.send(AMQP::ChannelFlowOKFrame(1, false));
    EXPECT_FALSE(channel);
    EXPECT_NE(broker.connection->implementation()->channel(1), nullptr);
    broker.send(AMQP::TransactionCommitOKFrame(1));
    broker.send(AMQP::ChannelCloseOKFrame(1));
    EXPECT_THAT(order, ElementsAre("pause", "second"));
    EXPECT_EQ(broker.connection->implementation()->channel(1), nullptr);

    // an error callback that destroys the whole connection
    auto other = std::make_unique<AMQP::Channel>(broker.connection.get());
    broker.send(AMQP::ChannelOpenOKFrame(2));
    other->pause().onError([&](char const*) { broker.connection.reset(); });
    other->resume().onError([&](char const* message) { order.push_back(std::string("resume ") + message); });
    broker.send(AMQP::ChannelCloseFrame(2, 406, "gone", 0, 0));
    EXPECT_FALSE(broker.connection);
    // the channel itself lives on: its other requests still hear of the failure
    EXPECT_THAT(order, ElementsAre("pause", "second", "resume Channel is in error state"));
}

} // namespace
