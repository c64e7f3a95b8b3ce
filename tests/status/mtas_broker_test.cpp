// The parking queue of a sending address on the private broker of the rabbitmq
// fixture: while its host name is temporarily unknown its messages wait in
// "from:<address>"; the name that ends the failure sends them back to the outbox.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "base/event/loop.h"
#include "email/message/message.h"
#include "fixture.h"
#include "mtadoubles.h"
#include "mtasettings.h"
#include "rabbit/clients/connection.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/publisher.h"
#include "emailsettings.h"
#include "status/mtas/brokerparking.h"
#include "status/mtas/mta.h"
#include "support.h"
#include "brokertools.h"

namespace {

using Tavolen::Dns::IpAddress;

using namespace BrokerTools;
using BrokerTree = BrokerTools::BrokerParkingTree<MtaTest::Tree>;

} // namespace

TEST(MtaBrokerParking, MessagesWaitForTheHostName) {
    if (!running()) GTEST_SKIP() << "the broker of the rabbitmq fixture is not running";
    Rabbit::Publisher::flushInterval = 0.5;
    // an address of this process only: parallel runs use names of their own
    std::string text = "127." + std::to_string((getpid() >> 8) & 0xff) + "." + std::to_string(getpid() & 0xff) + ".3";
    std::string outbox = "outbox-mtas-" + std::to_string(getpid());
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
        MtaTest::Tables tables;
        BrokerTree tree(connection.get(), &application);
        tree.setNames(tables.names({}));
        EmailTest::RecordingHandler source;
        {
            IpAddress address(text.c_str());
            Status::Mta mta(&tree, address, std::make_shared<Status::MtaInfo>(address, Tavolen::Dns::Temporary), nullptr);
            Status::ParkingQueue* parking = mta.parking(Status::Tags());
            ASSERT_NE(parking, nullptr);
            EXPECT_EQ(parking->name(), "from:" + text);
            auto message = std::make_shared<Email::Message>(
                &source, settings.rabbit(), settings.email(), double(std::time(nullptr)),
                Tavolen::JSON::Parsed(R"({"envelope":"a@example.com","recipient":"b@example.org"})").value(), 7, 0);
            EXPECT_TRUE(parking->park(message));
            // in the queue, which keeps a consumer while the owner takes none
            ASSERT_TRUE(eventually([&] { return state("from:" + text) == "1 1"; })) << state("from:" + text);

            // a name ends the failure: the parked message goes back to the outbox
            mta.onExpired();
            ASSERT_TRUE(tree.answer(text, "mail.example"));
            EXPECT_TRUE(eventually([&] { return state("from:" + text) == "(none)"; })) << state("from:" + text);
            EXPECT_TRUE(eventually([&] { return state(outbox) == "1 0"; })) << state(outbox);
            EXPECT_EQ(mta.parking(Status::Tags()), nullptr);
        }
        connection.reset();
    }
    tool("delete " + queues);
}
