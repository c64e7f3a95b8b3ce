// A broker connection that can no longer open a channel (closed, as while the broker
// restarts): the flush of a temporary queue fails as its channel would, nothing is thrown
// into the publisher's loop, and the owner hears of the connection's loss.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "config/sections/rabbit.h"
#include "rabbit/common/libev.h"
#include "rabbit/clients/operation.h"

namespace {

// a loopback port that takes connections and never answers
class Silent {
public:
    Silent() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no loopback listener";
        port_ = ntohs(address.sin_port);
    }
    ~Silent() { close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

class Handler : public Rabbit::LibEv::Handler {
public:
    void onError(AMQP::TcpConnection*, char const*) override {}
};

class Flushes : public Rabbit::FlushOperation::Parent, public Tavolen::Event::TimerHandler {
public:
    explicit Flushes(Tavolen::Event::Loop* loop) : loop_(loop) {}
    void onCompleted(Rabbit::Operation*) override {
        ++completed;
        loop_->stop();
    }
    void onFlushed(std::string const& name, bool settled) override { flushed.emplace_back(name, settled); }
    void onConnectionLost(char const* message) override { lost.emplace_back(message); }
    // the bound of the wait
    void onExpired() override { loop_->stop(); }

    int completed = 0;
    std::vector<std::pair<std::string, bool>> flushed;
    std::vector<std::string> lost;

private:
    Tavolen::Event::Loop* loop_;
};

TEST(UnusableConnection, FlushFailsAsItsChannelWould) {
    Silent broker;
    Tavolen::Event::ThreadLoop loop;
    Config::Rabbit rabbit(std::map<std::string, std::string>{});
    AMQP::Address address("amqp://guest:guest@127.0.0.1:" + std::to_string(broker.port()) + "/");
    Handler handler;
    Rabbit::LibEv adapter(loop.loop(), address, false, &handler);
    AMQP::TcpConnection connection(&adapter, address);
    connection.close(true);
    ASSERT_FALSE(connection.usable());

    Flushes parent(&loop);
    Tavolen::Event::TimerWatcher bound(&parent, 30.0);
    bound.start(loop.loop());
    for (bool takeUp : {false, true}) {
        SCOPED_TRACE(takeUp);
        parent.completed = 0;
        parent.flushed.clear();
        parent.lost.clear();
        EXPECT_NO_THROW(new Rabbit::FlushOperation(&parent, &loop, &connection, rabbit,
                                                   Rabbit::TempQueueProperties(rabbit), "parked", 5.0, takeUp));
        loop.run();
        EXPECT_EQ(parent.completed, 1);
        // not settled: the name stays in the record for the next run
        EXPECT_EQ(parent.flushed, (std::vector<std::pair<std::string, bool>>{{"parked", false}}));
        // a loss of the connection, not a fault of this queue alone
        ASSERT_EQ(parent.lost.size(), 1u);
        EXPECT_NE(parent.lost[0].find("connection is not active"), std::string::npos) << parent.lost[0];
    }
    bound.stop();
}

} // namespace
