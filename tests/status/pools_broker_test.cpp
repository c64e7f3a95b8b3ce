// The parking queue of a pool on the private broker of the rabbitmq fixture: while none
// of its configured addresses is available its messages wait in "from:<pool name>"; the
// next pause refresh after an address came back sends them back to the outbox.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include "base/event/loop.h"
#include "email/message/message.h"
#include "fixture.h"
#include "pooldoubles.h"
#include "rabbit/clients/connection.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/publisher.h"
#include "emailsettings.h"
#include "status/mtas/brokerparking.h"
#include "support.h"
#include "brokertools.h"

namespace {

using namespace BrokerTools;
using BrokerTree = BrokerTools::BrokerParkingTree<PoolTest::Tree>;

} // namespace

TEST(PoolBrokerParking, PoolWithoutAvailableAddressParksUntilOneAppears) {
    if (!running()) GTEST_SKIP() << "the broker of the rabbitmq fixture is not running";
    Rabbit::Publisher::flushInterval = 0.5;
    // names of this process only: parallel runs use their own
    std::string pool = "pool-" + std::to_string(getpid());
    std::string text = "127." + std::to_string((getpid() >> 8) & 0xff) + "." + std::to_string(getpid() & 0xff) + ".4";
    std::string outbox = "outbox-pools-" + std::to_string(getpid());
    std::string queues = "'" + outbox + "'";
    tool("declare '" + outbox + "' '{\"durable\": true}'");
    for (size_t i = 1; i < Rabbit::Outboxes::count; ++i) {
        std::string delay = Rabbit::Outboxes::name(outbox, 1ul << (i - 1));
        tool("declare '" + delay + "' '{\"durable\": true}'");
        queues += " '" + delay + "'";
    }
    {
        Tavolen::Event::ThreadLoop loop;
        Application application;
        EmailTest::Settings settings({{"rabbitmq-address", RabbitTest::plainAddress()}, {"rabbitmq-outbox", outbox}});
        auto connection = std::make_unique<Rabbit::Connection>(&loop, &application, nullptr, nullptr, settings.rabbit(),
                                                               settings.email());
        EmailTest::RecordingHandler source;
        {
            BrokerTree tree(connection.get(), &application);
            tree.db.run("insert into pools (id, name) values (1, '" + pool + "')");
            tree.db.run("insert into pool_ips (pool_id, localip) values (1, '" + text + "')");
            tree.load();
            Status::Pool* owner = tree.registry().get(pool);
            ASSERT_NE(owner, nullptr);
            Status::Mta* mta = tree.mta(text);
            mta->available(false);

            Status::ParkingQueue* parking = owner->parking(Status::Tags());
            ASSERT_NE(parking, nullptr);
            EXPECT_EQ(parking->name(), "from:" + pool);
            auto message = std::make_shared<Email::Message>(
                &source, settings.rabbit(), settings.email(), double(std::time(nullptr)),
                Tavolen::JSON::Parsed(R"({"envelope":"a@example.com","recipient":"b@example.org"})").value(), 7, 0);
            EXPECT_TRUE(parking->park(message));
            // in the queue, which keeps a consumer while the owner takes none
            ASSERT_TRUE(eventually([&] { return state("from:" + pool) == "1 1"; })) << state("from:" + pool);

            // the address appears; the next pause refresh lets the parked message go
            mta->available(true);
            tree.registry().refresh(tree.pauses());
            EXPECT_TRUE(eventually([&] { return state("from:" + pool) == "(none)"; }))
                << state("from:" + pool);
            EXPECT_TRUE(eventually([&] { return state(outbox) == "1 0"; })) << state(outbox);
            EXPECT_EQ(owner->parking(Status::Tags()), nullptr);
        }
        connection.reset();
    }
    tool("delete " + queues);
}
