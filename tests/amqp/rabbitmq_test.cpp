// Channel operations, receivers and reliable publishing against a private
// RabbitMQ broker on loopback, over the TCP transport on a libev loop.
#include "brokerloop.h"

#include "amqp/core/channel.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredget.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/deferred/deferredrecall.h"
#include "amqp/fields/envelope.h"
#include "amqp/fields/message.h"
#include "amqp/confirms/reliable.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/numericfield.h"
#include "amqp/confirms/throttle.h"
#include "fixture.h"
#include "openssl/library/library.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Testing;
using ::testing::ElementsAre;

namespace {

// SetUp takes an empty "port" from here as the sign that there is no broker to test against, and
// skips the test.
std::string value(char const* key) { return fixtureValue("rabbitmq", key); }

// the address of the fixture's broker, over TCP or over TLS (to the name in its certificate)
std::string address(bool tls) {
    // The path part always starts with one slash: the vhost "/" gives a bare "/", while a vhost
    // named "tests" gives "/tests". User, password and vhost are joined in as they stand, without
    // escaping.
    std::string vhost = value("vhost");
    return std::string(tls ? "amqps://" : "amqp://") + value("user") + ":" + value("password") + "@" +
           value(tls ? "tls_host" : "host") + ":" + value(tls ? "tls_port" : "port") +
           (vhost == "/" ? "/" : "/" + vhost);
}

// Each test gets its own connection and channel. The channel is built on the broker's connection,
// so it is declared after it and reset before the broker is closed or replaced. The log collects
// publish outcomes and the errors seen by settle; tests compare it whole, so an unexpected entry
// fails them too.
struct RabbitMQ : ::testing::Test {
    std::unique_ptr<BrokerLoop> broker;
    std::unique_ptr<AMQP::Channel> channel;
    std::vector<std::string> log;
    bool channelReady = false;

    void SetUp() override {
        // A skip leaves broker null, which is why TearDown checks it before touching anything.
        if (value("port").empty()) GTEST_SKIP() << "no broker fixture";
        open(false);
    }
    void TearDown() override {
        if (!broker) return;
        channel.reset();
        EXPECT_TRUE(broker->close()) << "the connection did not close";
        // This runs after every test that connected, so a test that provokes a channel error also
        // proves that the error stayed with the channel and did not reach the connection.
        EXPECT_EQ(broker->handler.error, "");
    }

    // connects and opens the channel
    void open(bool tls) {
        if (tls) AMQP::openssl(Tavolen::OpenSSL::handle());
        // On a second call within one test the old channel has to go before the assignment below
        // destroys the connection it was built on.
        channel.reset();
        broker = std::make_unique<BrokerLoop>(address(tls), tls ? value("ca") : "");
        // Waiting for detached as well ends the wait at once when the connection fails, and the
        // next assertion can then print the handler's error instead of a timeout.
        ASSERT_TRUE(broker->run([&] { return broker->handler.ready || broker->handler.detached; }))
            << "no answer from the broker";
        ASSERT_TRUE(broker->handler.ready) << broker->handler.error;
        // Cleared because open can run twice in a test, as the TLS test does after SetUp; a flag
        // left true from the first channel would end the wait below before the new channel is
        // ready.
        channelReady = false;
        channel = std::make_unique<AMQP::Channel>(broker->core());
        channel->onReady([this] { channelReady = true; });
        ASSERT_TRUE(wait([&] { return channelReady; }));
    }

    // runs until the request settles; true on success
    bool settle(AMQP::Deferred& deferred) {
        // Two flags, because an error also settles the request: it sets done and leaves ok false.
        // If the wait ends without any answer both stay false, so only onSuccess yields true.
        bool done = false, ok = false;
        deferred.onSuccess([&] { done = ok = true; });
        deferred.onError([&](char const* message) {
            done = true;
            log.push_back(std::string("error ") + message);
        });
        wait([&] { return done; });
        return ok;
    }
    bool wait(std::function<bool()> const& until) { return broker->run(until); }

    // a server-named queue with the given arguments, for this test only (or one
    // that other connections may use too: auto-deleted, not exclusive)
    std::string queue(AMQP::Table const& arguments = AMQP::Table(), int flags = AMQP::exclusive | AMQP::autodelete) {
        // The empty name in the declaration asks the broker to choose one, and the answer carries
        // it back. If no answer comes, the result is empty, which
        // LargeMessageRoundTripKeepsTheConnection uses as a sign of a dead connection.
        std::string name;
        channel->declareQueue("", flags, arguments)
            .onSuccess([&](std::string const& queue, uint32_t, uint32_t) { name = queue; });
        wait([&] { return !name.empty(); });
        return name;
    }

    // Publishes the name as its own body and logs each outcome under that name. One message can
    // log two entries: a refusal by the broker gives "nack" then "lost", and a failed channel or
    // frame gives "lost" then "error ...". The callbacks hold the name by value because they may
    // run long after this call returns.
    AMQP::DeferredPublish& publish(AMQP::Reliable<AMQP::Throttle>& publisher, std::string const& exchange,
                                   std::string const& key, std::string const& name, int flags = 0) {
        return publisher.publish(exchange, key, AMQP::Envelope(name.data(), name.size()), flags)
            .onAck([this, name] { log.push_back(name + " ack"); })
            .onNack([this, name] { log.push_back(name + " nack"); })
            .onLost([this, name] { log.push_back(name + " lost"); })
            .onError([this, name](char const* message) { log.push_back(name + " error " + message); });
    }
};

TEST_F(RabbitMQ, ExchangesQueuesAndBindings) {
    EXPECT_TRUE(settle(channel->declareExchange("pv.ops.x", AMQP::topic, AMQP::autodelete)));
    EXPECT_TRUE(settle(channel->declareExchange("pv.ops.y", AMQP::fanout, AMQP::autodelete)));
    // Messages flow from the topic exchange x to the fanout exchange y and on to the queue. Only
    // keys matching "a.#" pass the first step, so "a.b" arrives and "z" does not.
    EXPECT_TRUE(settle(channel->bindExchange("pv.ops.x", "pv.ops.y", "a.#")));
    std::string q = queue();
    EXPECT_TRUE(settle(channel->bindQueue("pv.ops.y", q, "")));
    {
        // confirmed once routed, so that the counts below are settled
        AMQP::Reliable<AMQP::Throttle> publisher(*channel, 10);
        publish(publisher, "pv.ops.x", "a.b", "one");
        // No binding matches this key, yet the broker confirms it: without the mandatory flag an
        // unroutable message is dropped and acked. Hence two acks, but a count of 1 in the queue.
        publish(publisher, "pv.ops.x", "z", "unrouted");
        EXPECT_TRUE(wait([&] { return publisher.unacknowledged() == 0; }));
        EXPECT_THAT(log, ::testing::UnorderedElementsAre("one ack", "unrouted ack"));
        // Emptied so that the check at the end of the test sees only errors logged by the later
        // settle calls.
        log.clear();
    }
    // 99 stands for "not answered yet" here and in the two counters below; the true answers are 1,
    // 1 and 0, so the waits cannot mistake one for the start value.
    uint32_t count = 99;
    // A passive declaration creates nothing; it serves here to ask how many messages an existing
    // queue holds.
    channel->declareQueue(q, AMQP::passive).onSuccess([&](std::string const&, uint32_t messages, uint32_t) { count = messages; });
    EXPECT_TRUE(wait([&] { return count != 99; }));
    EXPECT_EQ(count, 1u);
    uint32_t purged = 99;
    channel->purgeQueue(q).onSuccess([&](uint32_t messages) { purged = messages; });
    EXPECT_TRUE(wait([&] { return purged != 99; }));
    EXPECT_EQ(purged, 1u);
    EXPECT_TRUE(settle(channel->unbindQueue("pv.ops.y", q, "")));
    EXPECT_TRUE(settle(channel->unbindExchange("pv.ops.x", "pv.ops.y", "a.#")));
    uint32_t deleted = 99;
    channel->removeQueue(q).onSuccess([&](uint32_t messages) { deleted = messages; });
    EXPECT_TRUE(wait([&] { return deleted != 99; }));
    EXPECT_EQ(deleted, 0u);
    // Both exchanges are auto-delete, so removing their last binding may already have deleted
    // them. RabbitMQ answers the deletion of a missing exchange with success, so these calls hold
    // either way.
    EXPECT_TRUE(settle(channel->removeExchange("pv.ops.x")));
    EXPECT_TRUE(settle(channel->removeExchange("pv.ops.y")));
    EXPECT_TRUE(log.empty());
}

TEST_F(RabbitMQ, ReliablePublishingWithALimitSeesEveryAck) {
    std::string q = queue();
    AMQP::Reliable<AMQP::Throttle> publisher(*channel, 10);
    int acks = 0;
    for (int i = 0; i < 100; ++i) {
        std::string body = "message " + std::to_string(i);
        publisher.publish("", q, AMQP::Envelope(body.data(), body.size())).onAck([&] { ++acks; });
        // unacknowledged counts the messages held back by the throttle as well as those sent, so
        // the difference is what is in flight. With 25 published and no ack read yet, 15 wait and
        // 25 - 15 = 10 are on their way.
        EXPECT_LE(publisher.unacknowledged() - publisher.waiting(), 10u);
    }
    EXPECT_TRUE(wait([&] { return acks == 100; }));
    EXPECT_EQ(publisher.unacknowledged(), 0u);
}

TEST_F(RabbitMQ, RejectPublishOverflowGivesNackThenLost) {
    AMQP::Table arguments;
    // Nothing consumes from the queue, so the first message fills it for good and the second has
    // to be refused.
    arguments.set("x-max-length", AMQP::Long(1));
    arguments.set("x-overflow", "reject-publish");
    std::string q = queue(arguments);
    AMQP::Reliable<AMQP::Throttle> publisher(*channel, 10);
    publish(publisher, "", q, "first");
    publish(publisher, "", q, "second");
    // A nack also settles a message, so the count reaches zero although only one of the two was
    // accepted.
    EXPECT_TRUE(wait([&] { return publisher.unacknowledged() == 0; }));
    EXPECT_THAT(log, ElementsAre("first ack", "second nack", "second lost"));
}

TEST_F(RabbitMQ, MandatoryUnroutedMessageComesBack) {
    EXPECT_TRUE(settle(channel->declareExchange("pv.ops.unbound", AMQP::direct, AMQP::autodelete)));
    bool complete = false;
    // The recall handlers are installed before the publish, so they are in place when the returned
    // message arrives.
    channel->recall()
        .onReturned([&](int16_t code, std::string const& text) { log.push_back(std::to_string(code) + " " + text); })
        .onMessage([&](AMQP::Message const& message, int16_t, std::string const&) {
            log.push_back(message.exchange() + " " + message.routingKey() + " " +
                          std::string(message.body(), message.bodySize()));
        })
        .onComplete([&] { complete = true; });
    AMQP::Reliable<AMQP::Throttle> publisher(*channel, 10);
    publish(publisher, "pv.ops.unbound", "nowhere", "returned", AMQP::mandatory);
    // Both conditions are needed: the broker sends the returned message first and its ack
    // afterwards, so complete alone could end the wait before "returned ack" is logged.
    EXPECT_TRUE(wait([&] { return complete && publisher.unacknowledged() == 0; }));
    EXPECT_THAT(log, ElementsAre("312 NO_ROUTE", "pv.ops.unbound nowhere returned", "returned ack"));
    // Auto-delete takes effect only once a binding has existed and gone. This exchange never had
    // one, so it must be removed by hand.
    settle(channel->removeExchange("pv.ops.unbound"));
}

TEST_F(RabbitMQ, ConsumeWithQosAndPerMessageAck) {
    std::string q = queue();
    std::string big(300000, 'b');  // several body frames
    for (int i = 0; i < 5; ++i) {
        // The large body sits in the middle, so the order check also shows that its frames are put
        // together without disturbing the messages around it.
        std::string body = i == 2 ? big : "m" + std::to_string(i);
        channel->publish("", q, body.data(), body.size());
    }
    // Set before consume, because RabbitMQ applies this prefetch limit to consumers started
    // afterwards.
    EXPECT_TRUE(settle(channel->setQos(2)));
    std::vector<std::string> bodies;
    std::vector<uint64_t> pending;
    size_t most = 0;
    std::string tag;
    channel->consume(q)
        .onSuccess([&](std::string const& consumerTag) { tag = consumerTag; })
        .onMessage([&](AMQP::Message const& message, uint64_t deliveryTag, bool) {
            bodies.push_back(message.bodySize() > 100 ? "big " + std::to_string(message.bodySize())
                                                      : std::string(message.body(), message.bodySize()));
            // Tags are kept rather than acked here, so that unacknowledged deliveries can pile up
            // and most can show whether the broker keeps to the limit of 2.
            pending.push_back(deliveryTag);
            most = std::max(most, pending.size());
        });
    // acknowledged one by one between reads
    EXPECT_TRUE(wait([&] {
        // The wait condition does the acking, and each round frees room for further deliveries;
        // without it the broker would stop after two messages. Clearing the list matters as much:
        // acking a tag twice is a channel error in RabbitMQ.
        for (auto deliveryTag : pending) channel->ack(deliveryTag);
        pending.clear();
        return bodies.size() == 5;
    }));
    EXPECT_THAT(bodies, ElementsAre("m0", "m1", "big 300000", "m3", "m4"));
    EXPECT_LE(most, 2u);
    std::string cancelled;
    channel->cancel(tag).onSuccess([&](std::string const& t) { cancelled = t; });
    EXPECT_TRUE(wait([&] { return cancelled == tag; }));
}

// A consumed queue deleted from elsewhere: the broker cancels the consumer, which
// hears of it once; the channel and its other consumer go on.
TEST_F(RabbitMQ, DeletedQueueCancelsItsConsumer) {
    // The doomed queue must not be exclusive, since RabbitMQ lets only the declaring connection
    // use an exclusive queue and the deletion below comes from another one.
    std::string doomed = queue(AMQP::Table(), AMQP::autodelete), kept = queue();
    std::vector<std::string> events;
    bool consuming = false;
    channel->consume(doomed, "doomed")
        .onSuccess([&](std::string const&) { consuming = true; })
        .onError([&](char const* message) { events.push_back(std::string("doomed ") + message); });
    channel->consume(kept, "kept", AMQP::noack)
        .onMessage([&](AMQP::Message const& message, uint64_t, bool) {
            events.push_back("kept " + std::string(message.body(), message.bodySize()));
        })
        .onError([&](char const* message) { events.push_back(std::string("kept ") + message); });
    // The deletion must not overtake the consumer's start: without a running consumer there would
    // be nothing for the broker to cancel.
    ASSERT_TRUE(wait([&] { return consuming; }));

    // the queue goes through another connection, as an operator's tool would do it
    BrokerLoop other(address(false));
    ASSERT_TRUE(other.run([&] { return other.handler.ready || other.handler.detached; }));
    AMQP::Channel deleting(other.core());
    bool deleted = false;
    deleting.removeQueue(doomed).onSuccess([&] { deleted = true; });
    ASSERT_TRUE(other.run([&] { return deleted; }));
    EXPECT_TRUE(other.close());

    ASSERT_TRUE(wait([&] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("doomed consumer cancelled by the broker"));
    EXPECT_TRUE(channel->usable());
    // The empty exchange name is the default exchange, which routes by queue name. The delivery
    // proves that the channel still works both ways, and the exact list after it shows that the
    // cancellation was reported once.
    channel->publish("", kept, "still here", 10);
    EXPECT_TRUE(wait([&] { return events.size() == 2; }));
    EXPECT_THAT(events, ElementsAre("doomed consumer cancelled by the broker", "kept still here"));
}

TEST_F(RabbitMQ, GetAndGetEmpty) {
    std::string q = queue();
    channel->publish("", q, "fetched", 7);
    std::vector<std::string> got;
    // A get ends in one of two ways, a message or empty, and both set done. The count comes first
    // in either case and tells how many messages remain after this one, so it is 0 even when the
    // only message has just been fetched.
    auto fetch = [&] {
        bool done = false;
        channel->get(q)
            .onCount([&](uint32_t count) { got.push_back("count " + std::to_string(count)); })
            .onEmpty([&] { got.push_back("empty"); done = true; })
            .onMessage([&](AMQP::Message const& message, uint64_t tag, bool) {
                got.push_back(std::string(message.body(), message.bodySize()));
                channel->ack(tag);
                done = true;
            });
        EXPECT_TRUE(wait([&] { return done; }));
    };
    fetch();
    fetch();
    EXPECT_THAT(got, ElementsAre("count 0", "fetched", "count 0", "empty"));
}

// A message far larger than a frame (60 MB in 128 KB frames) goes out in pieces with
// its confirm and comes back whole, and the connection outlives it and a loop held up
// afterwards (the fixture's broker heartbeats every few seconds: 2, longer in the
// ThreadSanitizer tree).
TEST_F(RabbitMQ, LargeMessageRoundTripKeepsTheConnection) {
    std::string q = queue();
    std::string body(60 << 20, '\0');
    // The i / 4093 term shifts the 26-letter cycle by one at each 4093 bytes, so a lost, repeated
    // or swapped piece is likely to show in the comparison. At i = 4093 the letter is 'a', where
    // the plain cycle would give 'z'.
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7 + i / 4093) % 26);
    AMQP::Reliable<AMQP::Throttle> publisher(*channel, 10);
    bool acked = false;
    publisher.publish("", q, AMQP::Envelope(body.data(), body.size())).onAck([&] { acked = true; });
    ASSERT_TRUE(broker->run([&] { return acked || broker->handler.detached; }, 120)) << broker->handler.error;
    ASSERT_TRUE(acked) << broker->handler.error;
    bool same = false, done = false;
    channel->get(q).onMessage([&](AMQP::Message const& message, uint64_t tag, bool) {
        // The sizes are compared first, so memcmp never reads past a shorter body.
        same = message.bodySize() == body.size() && std::memcmp(message.body(), body.data(), body.size()) == 0;
        channel->ack(tag);
        done = true;
    });
    ASSERT_TRUE(broker->run([&] { return done || broker->handler.detached; }, 120)) << broker->handler.error;
    EXPECT_TRUE(same);
    // the loop held up as by the work on such a message (a heartbeat just sent, so the
    // broker's limit of two intervals holds): longer than the broker may stay silent,
    // while its heartbeats wait in the socket
    broker->core()->heartbeat();
    // With a heartbeat of 2 the sleep is 3.2 seconds: longer than one interval, shorter than the
    // two after which the broker would give up. The queue declared next needs an answer from the
    // broker, so it shows that the connection still works.
    std::this_thread::sleep_for(std::chrono::duration<double>(1.6 * std::stod(value("heartbeat"))));
    EXPECT_FALSE(queue().empty());
    EXPECT_EQ(broker->handler.error, "");
}

TEST_F(RabbitMQ, RejectWithRequeueAndWithDeadLettering) {
    std::string dead = queue();
    AMQP::Table arguments;
    arguments.set("x-dead-letter-exchange", "");
    // With the default exchange as dead-letter target, the routing key is the name of the
    // receiving queue. That is why the dead queue is declared first.
    arguments.set("x-dead-letter-routing-key", dead.c_str());
    std::string q = queue(arguments);
    channel->publish("", q, "doomed", 6);
    std::vector<std::string> seen;
    // Fetches one message and logs it, then settles it according to flags: zero or more rejects
    // with those flags, -1 acks.
    auto take = [&](std::string const& from, int flags) {
        bool done = false;
        // dead-lettering takes a moment: asked again while the queue is empty
        for (int attempt = 0; attempt < 50 && !done; ++attempt) {
            bool answered = false;
            channel->get(from)
                .onEmpty([&] { answered = true; })
                .onMessage([&](AMQP::Message const& message, uint64_t tag, bool redelivered) {
                    seen.push_back(std::string(message.body(), message.bodySize()) + (redelivered ? " again" : ""));
                    if (flags >= 0) channel->reject(tag, flags);
                    else channel->ack(tag);
                    // An empty answer sets only answered, which ends the inner wait and lets the
                    // loop ask again; a message sets both and ends the loop.
                    done = answered = true;
                });
            EXPECT_TRUE(wait([&] { return answered; }));
            if (!done) broker->runFor(0.02);
        }
        EXPECT_TRUE(done);
    };
    // The first take puts the message back, so the second sees it as redelivered, "doomed again".
    // Dead-lettering publishes it anew, so the third sees it without that mark.
    take(q, AMQP::requeue);
    take(q, 0);  // rejected without requeue: dead-lettered
    take(dead, -1);
    EXPECT_THAT(seen, ElementsAre("doomed", "doomed again", "doomed"));
}

TEST_F(RabbitMQ, ChannelErrorLosesPendingAndWaitingPublishes) {
    AMQP::Reliable<AMQP::Throttle> publisher(*channel, 2);
    std::vector<std::string> wrapper;
    publisher.onError([&](char const* message) { wrapper.push_back(message); });
    // the exchange does not exist: the broker closes the channel
    for (auto name : {"m1", "m2", "m3", "m4"}) publish(publisher, "pv.ops.missing", "k", name);
    // With a limit of 2, two of the four are sent and two are held back; the failure must settle
    // both kinds.
    EXPECT_EQ(publisher.waiting(), 2u);
    EXPECT_TRUE(wait([&] { return !wrapper.empty(); }));
    // The wait ended on the publisher's own error, so this also requires that each message's
    // callbacks have run by then: four messages with two entries each.
    ASSERT_EQ(log.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        std::string name = "m" + std::to_string(i + 1);
        EXPECT_EQ(log[2 * i], name + " lost");
        EXPECT_THAT(log[2 * i + 1], ::testing::StartsWith(name + " error NOT_FOUND"));
    }
    EXPECT_THAT(wrapper.at(0), ::testing::StartsWith("NOT_FOUND"));
    EXPECT_EQ(publisher.unacknowledged(), 0u);
    // a publish on the failed channel is lost, never acked
    log.clear();
    // This fails locally, without a word from the broker. The short run that follows gives a stray
    // ack time to show up in the log.
    publish(publisher, "", "k", "late");
    broker->runFor(0.2);
    EXPECT_THAT(log, ElementsAre("late lost", "late error Frame could not be sent"));
}

TEST_F(RabbitMQ, AFailedPublishIsNeverAcked) {
    std::string q = queue();
    AMQP::Reliable<AMQP::Throttle> publisher(*channel, 10);
    publish(publisher, "", q, "before");
    // A routing key is a short string in AMQP, at most 255 bytes, so 256 cannot be put in a frame.
    publish(publisher, "", std::string(256, 'k'), "unsendable");
    publish(publisher, "", q, "after");
    EXPECT_TRUE(wait([&] { return publisher.unacknowledged() == 0; }));
    // The failed message comes first because it is reported from within publish, while acks arrive
    // only once the loop runs. Both neighbours being acked shows that it did not upset the
    // matching of confirms to messages.
    EXPECT_THAT(log, ElementsAre("unsendable lost", "unsendable error Frame could not be sent", "before ack",
                                 "after ack"));
}

// Over TLS, trusting the fixture's CA: confirmed publishing through the throttle
// (a body of several frames among the messages) and consuming with an ack each.
TEST_F(RabbitMQ, TlsPublishWithConfirmsAndConsume) {
    // Replaces the plain connection made by SetUp. A failed ASSERT inside open only returns from
    // open, so the macro is needed to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(open(true));
    std::string q = queue();
    std::vector<std::string> sent;
    // With room for all 40, push_back never moves the strings whose data pointers were given to an
    // Envelope. Short strings may keep their bytes inside the object, so a move would change those
    // pointers.
    sent.reserve(40);
    AMQP::Reliable<AMQP::Throttle> publisher(*channel, 10);
    int acks = 0;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(i == 7 ? std::string(300000, 'b') : "tls " + std::to_string(i));
        publisher.publish("", q, AMQP::Envelope(sent.back().data(), sent.back().size()))
            .onAck([&] { ++acks; })
            .onLost([&] { log.push_back("lost"); });
    }
    EXPECT_TRUE(wait([&] { return acks == 40; }));
    EXPECT_EQ(publisher.unacknowledged(), 0u);
    EXPECT_TRUE(settle(channel->setQos(5)));
    std::vector<std::string> received;
    channel->consume(q).onMessage([&](AMQP::Message const& message, uint64_t tag, bool) {
        received.emplace_back(message.body(), message.bodySize());
        channel->ack(tag);
    });
    EXPECT_TRUE(wait([&] { return received.size() == sent.size(); }));
    // Compared as a plain boolean, so that a mismatch prints the number of messages and not bodies
    // of 300000 bytes.
    EXPECT_TRUE(received == sent) << received.size() << " messages received";
    EXPECT_TRUE(log.empty());
}

} // namespace
