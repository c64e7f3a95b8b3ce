// A domain group against the private broker of the rabbitmq fixture: a message whose tag
// is paused on the group waits in the temporary queue "to:<group> tag:<tag>", and when
// the pause ends the queue goes and its messages are back in the outbox.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include "../rabbit/support.h"
#include "brokertools.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "groups.h"
#include "rabbit/clients/connection.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/publisher.h"
#include "status/queue/overflow.h"

namespace {

using namespace RabbitTest;
using namespace BrokerTools;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// the application's broker connection on a loop of the test thread, with its outbox and
// delay queues
struct Broker {
    Broker() : outbox(unique("outbox")), settings(options(outbox)) {
        for (size_t i = 0; i < Rabbit::Outboxes::count; ++i)
            tool("declare '" + (i == 0 ? outbox : Rabbit::Outboxes::name(outbox, 1ul << (i - 1))) +
                 "' '{\"durable\": true}'");
        connection = std::make_unique<Rabbit::Connection>(&loop, &application, nullptr, nullptr, settings.rabbit(),
                                                          settings.email());
    }
    ~Broker() {
        connection.reset();
        std::string queues = "'" + outbox + "'";
        for (size_t i = 1; i < Rabbit::Outboxes::count; ++i)
            queues += " '" + Rabbit::Outboxes::name(outbox, 1ul << (i - 1)) + "'";
        tool("delete " + queues);
    }
    static std::map<std::string, std::string> options(std::string const& outbox) {
        return {{"rabbitmq-address", plainAddress()}, {"rabbitmq-outbox", outbox}};
    }
    // runs the loop until the predicate holds or the time is up
    template <typename Predicate>
    bool until(Predicate predicate, double seconds = 30) {
        struct Stop : Tavolen::Event::TimerHandler {
            explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
            void onExpired() override { loop.stop(); }
            Tavolen::Event::Loop& loop;
        } stop(loop);
        for (double waited = 0; waited < seconds; waited += 0.1) {
            if (predicate()) return true;
            Tavolen::Event::TimerWatcher timer(&loop, &stop, 0.1);
            loop.run();
        }
        return predicate();
    }

    // notes the numbers of the messages the outbox hands in
    struct Application : Rabbit::ExtendedHandler {
        void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
            received.push_back(message->document().get("n").numeric());
        }
        std::vector<long long> received;
        void onError(Rabbit::Connection*, char const*) override {}
        void onClosed(Rabbit::Connection*) override {}
    } application;
    Tavolen::Event::ThreadLoop loop;
    std::string outbox;
    EmailTest::Settings settings;
    std::unique_ptr<Rabbit::Connection> connection;
};

// the recording tree with its temporary queues on the broker
struct Tree : StatusTest::GroupTree {
    explicit Tree(Rabbit::Connection* connection) : connection(connection) { clock().set(double(std::time(nullptr))); }
    std::unique_ptr<Status::Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override {
        return std::make_unique<Status::BrokerOverflow>(connection, handler, name);
    }
    std::unique_ptr<Status::Overflow> temporary(std::string const& name) override {
        return std::make_unique<Status::BrokerOverflow>(connection, &back, name);
    }
    Rabbit::Connection* connection;
};

// the source of outbox messages: settlements may come from any thread
struct Source : Email::Handler {
    void ack(unsigned long) override { ++acks; }
    void reject(unsigned long) override { ++rejects; }
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
    std::atomic<int> acks{0};
    std::atomic<int> rejects{0};
};

Email::Deliverable make(Broker& broker, Source& source, Email::InFlight* domain, int n) {
    std::string json = R"({"recipient": "a@example.org", "tags": ["other", "held"], "n": )" + std::to_string(n) + "}";
    auto message = std::make_shared<Email::Message>(&source, broker.settings.rabbit(), broker.settings.email(),
                                                    double(std::time(nullptr)),
                                                    Tavolen::JSON::Parsed(json.c_str()).value(), n, 0);
    return Email::Deliverable(message, domain);
}

class DomainGroupBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
        Rabbit::Publisher::flushInterval = 0.5;
    }
};

TEST_F(DomainGroupBroker, APausedTagParksUnderTheGroupsNameAndItsEndGivesTheMessagesBack) {
    Source source;
    Email::InFlight domain;
    Broker broker;
    Tree tree(broker.connection.get());
    std::string name = unique("paused") + ".example";
    std::string parking = "to:" + name + " tag:held";
    {
        Status::DomainGroup group(&tree, StatusTest::host(name.c_str()),
                                  StatusTest::identity({{"192.0.2.10", 10}}, double(std::time(nullptr)) + 3600),
                                  nullptr);
        tree.pauses({Local::Pause(7, Local::Source(), Local::Target(StatusTest::host(name.c_str())), "held")});
        group.refresh(*tree.pauses());

        for (int i = 1; i <= 3; ++i) group.requeue(make(broker, source, &domain, i), false);
        EXPECT_EQ(group.queue().total(), 0u);
        broker.connection->resume();
        // all three in the queue, which keeps a consumer while the group takes none
        EXPECT_TRUE(eventually([&] { return state(parking) == "3 1"; })) << state(parking);
        // parked means handed on: the sources acknowledge
        EXPECT_TRUE(eventually([&] { return source.acks == 3; }));
        EXPECT_TRUE(broker.until([&] { return group.parked(Status::Tag(std::string("held"))) == 3; }));

        EXPECT_TRUE(broker.application.received.empty());

        // the pause ends: the queue goes and hands its messages back to the outbox
        tree.pauses({});
        group.refresh(*tree.pauses());
        EXPECT_TRUE(group.parkings().empty());
        EXPECT_TRUE(eventually([&] { return state(parking) == "(none)"; }, 40)) << state(parking);
        ASSERT_TRUE(broker.until([&] { return broker.application.received.size() == 3; }))
            << broker.application.received.size();
        auto received = broker.application.received;
        std::sort(received.begin(), received.end());
        EXPECT_EQ(received, (std::vector<long long>{1, 2, 3}));
    }
    broker.connection.reset();
}

} // namespace
