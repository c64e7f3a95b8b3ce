// The connection against a scripted broker on a loopback socket: the broker runs
// on a thread of its own and plays its side of the conversation byte by byte.
#include "fakebroker.h"

#include "amqp/core/channel.h"
#include "amqp/deferred/deferred.h"
#include "amqp/frames/channel/channelcloseokframe.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/connection/connectioncloseframe.h"
#include "amqp/frames/connection/connectioncloseokframe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Testing;
using Testing::Wire::serialise;

namespace {

// The broker's end: a listening loopback socket and one accepted peer.
class SocketBroker {
public:
    // The port is left at 0, so the system picks a free one and test runs do not collide;
    // getsockname then tells which it was. Listening starts here and not in accept, so a client
    // can connect before the script thread gets that far.
    SocketBroker() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~SocketBroker() {
        // No peer when accept was never reached or hangUp has already closed it.
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }

    uint16_t port() const { return port_; }

    void accept() {
        peer_ = ::accept(listener_, nullptr, nullptr);
        // Two seconds at most for each read. A frame that never comes then ends in an empty
        // result, so the script thread runs on and can be joined.
        timeval timeout{2, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    void send(AMQP::Frame const& frame) { write(serialise(frame)); }
    // MSG_NOSIGNAL turns a write to a closed connection into an error code; a SIGPIPE would end
    // the whole test program.
    void write(std::string const& bytes) { ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void hangUp() {
        ::close(peer_);
        // Keeps the destructor from closing the same descriptor number twice, by when it could
        // belong to another socket.
        peer_ = -1;
    }

    // the next frame of the client; an empty frame after a time-out or end of input
    SentFrame receive() {
        // TCP keeps no frame borders: one read may bring half a frame or several. What is left
        // over stays in reader_ for the next call.
        while (!reader_.available()) {
            char buffer[4096];
            ssize_t got = ::recv(peer_, buffer, sizeof buffer, 0);
            if (got <= 0) return {};
            reader_.add(buffer, got);
        }
        return reader_.next();
    }

private:
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
    FrameReader reader_;
};

// The client's end: a connection whose handler writes to the socket.
class SocketClient : public RecordingHandler {
public:
    explicit SocketClient(uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect on loopback");
        // Made last, so that the socket is connected before the connection can hand its first
        // bytes to onData.
        connection = std::make_unique<AMQP::Connection>(this, AMQP::Login("user", "secret"));
    }
    ~SocketClient() override {
        // Goes first, while the socket is open and this object is whole, because the connection
        // holds it as its handler and writes through it.
        connection.reset();
        ::close(socket_);
    }

    void onData(AMQP::Connection* c, char const* data, uint64_t size) override {
        RecordingHandler::onData(c, data, size);
        ::send(socket_, data, size, MSG_NOSIGNAL);
    }

    // reads and parses until the condition holds, the peer hangs up or time runs out
    bool runUntil(std::function<bool()> const& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The condition is tested before each read, so a call whose condition already holds
        // returns without touching the socket.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd poll{socket_, POLLIN, 0};
            // Waiting in slices of 100 ms brings the loop back to the deadline even when the peer
            // stays silent.
            if (::poll(&poll, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
            // The last parsed bytes may have met the condition just before the peer hung up, so it
            // decides the result here as well.
            if (got <= 0) return done();
            input_.append(buffer, got);
            uint64_t used = connection->parse(input_.data(), input_.size());
            // parse handles whole frames and reports how many octets it used. The start of an
            // unfinished frame stays at the front and is completed by the next read.
            input_.erase(0, used);
        }
        return true;
    }

    std::unique_ptr<AMQP::Connection> connection;

private:
    int socket_ = -1;
    std::string input_;
};

void brokerHandshake(SocketBroker& broker) {
    AMQP::Table server;
    broker.accept();
    broker.receive(); // protocol header
    broker.send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US"));
    broker.receive();
    // 64 channels, frames of up to 65536 octets and no heartbeat. The test for the graceful close
    // looks for this frame size on the client's side.
    broker.send(AMQP::ConnectionTuneFrame(64, 65536, 0));
    // The client answers the tuning with two frames, its tune-ok and the request to open. Both
    // have to be read here, or the second would be taken for the channel's open.
    broker.receive();
    broker.receive();
    broker.send(AMQP::ConnectionOpenOKFrame());
}

TEST(Loopback, ChannelAndGracefulClose) {
    SocketBroker broker;
    // Filled by the script thread and read by the test after join, so it needs no lock.
    std::vector<std::string> seen;
    std::thread script([&] {
        brokerHandshake(broker);
        auto open = broker.receive();
        seen.push_back("open " + std::to_string(open.channel));
        broker.send(AMQP::ChannelOpenOKFrame(open.channel));
        auto ack = broker.receive();
        seen.push_back("method " + std::to_string(ack.methodID));
        auto channelClose = broker.receive();
        seen.push_back("method " + std::to_string(channelClose.methodID));
        broker.send(AMQP::ChannelCloseOKFrame(channelClose.channel));
        auto close = broker.receive();
        seen.push_back("method " + std::to_string(close.methodID));
        broker.send(AMQP::ConnectionCloseOKFrame());
    });
    {
        SocketClient client(broker.port());
        // issued during the handshake, sent after it
        AMQP::Channel channel(client.connection.get());
        bool ready = false;
        channel.onReady([&] { ready = true; });
        EXPECT_TRUE(client.runUntil([&] { return ready; }));
        EXPECT_EQ(client.connection->maxFrame(), 65536u);
        // An ack has no reply, so the test sees it through the script, which reads it ahead of the
        // channel's close.
        EXPECT_TRUE(channel.ack(42));
        bool closed = false;
        channel.close().onSuccess([&] { closed = true; });
        EXPECT_TRUE(client.runUntil([&] { return closed; }));
        EXPECT_TRUE(client.connection->close());
        EXPECT_TRUE(client.runUntil([&] { return client.connection->closed(); }));
        EXPECT_EQ(client.calls.back(), "closed");
    }
    script.join();
    // The numbers are method ids: 80 is the ack, 40 the close of the channel and 50 the close of
    // the connection.
    EXPECT_THAT(seen, ::testing::ElementsAre("open 1", "method 80", "method 40", "method 50"));
}

TEST(Loopback, BrokerRefusesTheLogin) {
    SocketBroker broker;
    std::thread script([&] {
        AMQP::Table server;
        broker.accept();
        broker.receive();
        broker.send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US"));
        broker.receive();
        // 10 and 11 name the class and method being refused, the client's start-ok that carried
        // the login.
        broker.send(AMQP::ConnectionCloseFrame(403, "ACCESS_REFUSED - Login was refused", 10, 11));
        broker.hangUp();
    });
    {
        SocketClient client(broker.port());
        // Opened while the login is still undecided, so the refusal has to reach the waiting
        // channel as well as the connection's handler.
        AMQP::Channel channel(client.connection.get());
        std::string channelError;
        channel.onError([&](char const* message) { channelError = message; });
        EXPECT_TRUE(client.runUntil([&] { return !client.lastError.empty(); }));
        EXPECT_EQ(client.lastError, "ACCESS_REFUSED - Login was refused");
        EXPECT_EQ(channelError, "ACCESS_REFUSED - Login was refused");
        // A refused login must not be reported as ready at any point before the error.
        EXPECT_THAT(client.calls, ::testing::Not(::testing::Contains("ready")));
    }
    script.join();
}

} // namespace
