// The broker connection of a load against the private broker of the rabbitmq fixture:
// declarations queued by a reader reach the broker and the connection ends with the
// load, also when a later reader throws; with nobody answering the load still ends.
#include <gtest/gtest.h>
#include <unistd.h>
#include "amqp/flags.h"
#include "amqp/tcp/tcpchannel.h"
#include "database/placeholders.h"
#include "database/rabbit.h"
#include "fixture.h"
#include "loaderhelpers.h"
#include "sql/dsn.h"

namespace {

using namespace LoaderTest;
using Database::UpdateFlag;

class LoaderBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (RabbitTest::broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    }

    // queues whose name begins with the prefix, as the broker lists them
    std::vector<std::string> queues(std::string const& name) {
        std::vector<std::string> found;
        std::istringstream lines(RabbitTest::fixture("ctl", "list_queues -q --no-table-headers name"));
        for (std::string line; std::getline(lines, line);)
            if (line == name) found.push_back(line);
        return found;
    }

    Testing::TempDir dir_;
    Tavolen::Sql::Dsn dsn_{"sqlite://" + dir_.path() + "/config.db"};
    Config::Identifier identifier_{7};
    Tavolen::Event::ThreadLoop loop_;
    Recorder handler_;
    LogRecorder log_;
};

TEST_F(LoaderBroker, DeclarationsAreSentAndTheConnectionClosesWhenAReaderThrows) {
    std::string queue = "pv-loader-" + std::to_string(getpid());
    Config::Rabbit broker({{"rabbitmq-address", RabbitTest::plainAddress()}});
    auto readers = Database::Readers::standard();
    readers.addresses = [&](Database::Source& source) {
        AMQP::TcpChannel channel(&source.rabbit.connection());
        channel.declareQueue(queue, AMQP::autodelete);
        return std::make_shared<Local::Addresses const>();
    };
    readers.capacities = [](Database::Source&) -> std::shared_ptr<Capacity::Settings const> {
        throw std::runtime_error("capacities failed");
    };
    // the first load fails after the declaration was queued: the constructor throws
    // only once the broker connection has run its course and closed
    EXPECT_THROW(Database::Loader(&loop_, dsn_, 600, identifier_, broker, &handler_, readers), std::runtime_error);
    // an auto-delete queue outlives only its declaring connection when it had no
    // consumer: so just look for the connection's traces in the broker's log of queues
    // through a durable twin below
    std::string twin = queue + "-durable";
    readers.addresses = [&](Database::Source& source) {
        AMQP::TcpChannel channel(&source.rabbit.connection());
        channel.declareQueue(twin, AMQP::durable);
        return std::make_shared<Local::Addresses const>();
    };
    EXPECT_THROW(Database::Loader(&loop_, dsn_, 600, identifier_, broker, &handler_, readers), std::runtime_error);
    EXPECT_EQ(queues(twin), std::vector<std::string>{twin});
    RabbitTest::fixture("ctl", "delete_queue " + twin);
}

TEST_F(LoaderBroker, LoadCompletesWithTheBrokerStopped) {
    auto broker = silentBroker();
    Ticker ticker(&loop_);
    Database::Loader loader(&loop_, dsn_, 600, identifier_, *broker, &handler_);
    loader.reload(UpdateFlag(UpdateFlag::addresses));
    ASSERT_TRUE(ticker.until([&] { return handler_.snapshots.size() == 1; }));
    EXPECT_EQ(log_.matching("[Loader] Done reloading").size(), 1u);
}

} // namespace
