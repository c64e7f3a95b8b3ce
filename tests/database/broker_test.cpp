// The broker connection of a load against the private broker of the rabbitmq fixture:
// declarations queued by a reader reach the broker and the connection ends with the
// load, also when a later reader throws; with nobody answering the load still ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include "amqp/core/flags.h"
#include "amqp/tcp/tcpchannel.h"
#include "database/tables.h"
#include "database/rabbit.h"
#include "database/tables.h"
#include "local/addresses.h"
#include "fixture.h"
#include "loaderhelpers.h"
#include "sql/core/dsn.h"

namespace {

using namespace LoaderTest;
using Database::UpdateFlag;

class LoaderBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (RabbitTest::broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
        Database::Tables(dsn_).create();
        storeVapidKey(dsn_);
    }

    // queues whose name begins with the prefix, as the broker lists them
    std::vector<std::string> queues(std::string const& name) {
        std::vector<std::string> found;
        std::istringstream lines(RabbitTest::fixture("ctl", "list_queues -q --no-table-headers name"));
        for (std::string line; std::getline(lines, line);)
            if (line == name) found.push_back(line);
        return found;
    }

    // this process's established TCP connections to a port of loopback
    static size_t connectionsTo(int port) {
        std::set<std::string> sockets;
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(dir)) {
                char target[128] = {};
                std::string path = std::string("/proc/self/fd/") + entry->d_name;
                if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
                    sockets.insert(std::string(target + 8, std::strlen(target) - 9));
            }
            closedir(dir);
        }
        size_t count = 0;
        std::ifstream table("/proc/self/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = remote.find(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "01" && sockets.count(inode)) ++count;
        }
        return count;
    }

    Testing::TempDir dir_;
    Tavolen::Sql::Dsn dsn_{"sqlite://" + dir_.path() + "/config.db"};
    // the server's readers read real tables
    bool schema_ = Database::Tables(dsn_).create();
    Config::Identifier identifier_{7};
    Tavolen::Event::ThreadLoop loop_;
    Recorder handler_;
    LogRecorder log_;
};

TEST_F(LoaderBroker, DeclarationsAreSentAndTheConnectionClosesWhenAReaderThrows) {
    std::string queue = "pv-loader-" + std::to_string(getpid());
    int port = std::stoi(RabbitTest::broker("port"));
    Config::Rabbit broker({{"rabbitmq-address", RabbitTest::plainAddress()}});
    size_t during = 0;
    auto readers = Database::Readers::standard();
    readers.addresses = [&](Database::Source& source) -> std::shared_ptr<Local::Addresses const> {
        AMQP::TcpChannel channel(&source.rabbit.connection());
        channel.declareQueue(queue, AMQP::durable);
        Local::Broker none;
        return std::make_shared<Local::Addresses const>(source.sql, none);
    };
    readers.capacities = [&](Database::Source&) -> std::shared_ptr<Capacity::Settings const> {
        during = connectionsTo(port);
        throw std::runtime_error("capacities failed");
    };
    // the first load fails after the declaration was queued: the constructor throws
    // only after the broker connection has sent it and closed (the socket itself may
    // be connected while the readers run; frames go out when the load ends)
    EXPECT_THROW(Database::Loader(&loop_, dsn_, 600, identifier_, broker, &handler_, readers), std::runtime_error);
    EXPECT_LE(during, 1u);
    EXPECT_EQ(connectionsTo(port), 0u);
    EXPECT_EQ(queues(queue), std::vector<std::string>{queue});
    RabbitTest::fixture("ctl", "delete_queue " + queue);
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

namespace {

// a broker that accepts the connection and never says a word
TEST(LoadBroker, SilentPeerIsCutAfterTheLimit) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    Config::Rabbit broker(
        {{"rabbitmq-address", "amqp://guest:guest@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"}});
    {
        Database::Rabbit rabbit(broker, 0.5);
        rabbit.finish();  // returns: the guard dropped the connection
    }
    close(listener);
}

} // namespace
