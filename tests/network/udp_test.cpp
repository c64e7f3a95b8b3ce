#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <vector>
#include "fixture.h"
#include "loopback.h"
#include "network/peers/certificate.h"
#include "network/peers/udpsocket.h"
#include "openssl/tls/sslcontext.h"
#include "../openssl/testcerts.h"

using namespace Loopback;
using Tavolen::Event::ThreadLoop;
using Tavolen::Network::NetAddress;
using Tavolen::Network::UdpHandler;
using Tavolen::Network::UdpSocket;

namespace {

struct Datagrams : UdpHandler {
    std::vector<std::string> received;
    std::vector<NetAddress> senders;
    void onData(UdpSocket*, NetAddress const& sender, char const* data, ssize_t size) override {
        received.emplace_back(data, std::size_t(size));
        senders.push_back(sender);
    }
};

struct Secured : Recorder {
    int secured = 0;
    void onSecured(TcpSocket*) override { ++secured; }
};

} // namespace

TEST(UdpSocket, DatagramsArriveWhole) {
    ThreadLoop loop;
    Runner runner(&loop);
    Datagrams handler;
    UdpSocket receiver(&loop, &handler, localhost(), 0);
    EXPECT_EQ(receiver.buffersize(), 1500u);
    std::uint16_t port = receiver.address().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(receiver.address().ip(), localhost());

    UdpSocket sender(4);
    EXPECT_FALSE(sender.watching());
    ASSERT_TRUE(sender.bind(localhost(), 0));
    std::string big = pattern(3000);
    EXPECT_EQ(sender.write(localhost(), port, big.data(), big.size()), 3000);
    // an empty datagram leaves the queue without a report
    EXPECT_EQ(sender.write(localhost(), port, "", 0), 0);
    ASSERT_TRUE(sender.connect(localhost(), port));
    EXPECT_EQ(sender.write("small", 5), 5);
    ASSERT_TRUE(runner.until([&] { return handler.received.size() == 2; }, 2.0));
    runner.idle(0.05);
    ASSERT_EQ(handler.received.size(), 2u);
    EXPECT_EQ(handler.received[0], big);
    EXPECT_EQ(handler.received[1], "small");
    EXPECT_EQ(receiver.buffersize(), 3000u);
    EXPECT_EQ(handler.senders[0].ip(), localhost());
    EXPECT_EQ(handler.senders[0].port(), sender.address().port());

    // detached, nothing is received; attached again, the waiting datagram comes
    EXPECT_TRUE(receiver.detach());
    EXPECT_FALSE(receiver.detach());
    sender.write("later", 5);
    runner.idle(0.05);
    EXPECT_EQ(handler.received.size(), 2u);
    receiver.attach(&loop);
    ASSERT_TRUE(runner.until([&] { return handler.received.size() == 3; }, 2.0));
    EXPECT_EQ(handler.received[2], "later");
}

TEST(UdpSocket, OptionsAndVersions) {
    ThreadLoop loop;
    Datagrams handler;
    UdpSocket sendonly(4);
    EXPECT_FALSE(sendonly.multicast(DNS::Ip("239.1.2.3"), 0u, true));
    EXPECT_FALSE(sendonly.interface(DNS::Ip("0.0.0.0"), "no-such-interface0"));
    EXPECT_FALSE(sendonly.interface("no-such-interface0"));
    EXPECT_TRUE(sendonly.interface("lo"));
    EXPECT_TRUE(sendonly.hops(2));
    EXPECT_TRUE(sendonly.loopback(false));
    EXPECT_TRUE(sendonly.buffer(65536));
    EXPECT_GE(sendonly.buffer(), 65536);
    EXPECT_TRUE(sendonly.reusePort(true));

    UdpSocket receiving(&loop, &handler, localhost(), 0);
    EXPECT_FALSE(receiving.multicast(DNS::Ip("239.1.2.3"), "no-such-interface0", true));
    try {
        UdpSocket v6(&loop, &handler, DNS::Ip("::"), 0);
        EXPECT_EQ(v6.version(), 6);
        EXPECT_TRUE(v6.loopback(true));
    } catch (std::runtime_error const&) {
        // no IPv6 on this host
    }
    EXPECT_EQ(receiving.version(), 4);
}

TEST(UdpSocket, CreationFailure) {
    // in a child: the sanitizers' own checks need descriptors, which the test's
    // other cases must not run out of
    std::string message = Testing::inChild([] {
        rlimit none{};
        getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) return std::string("no limit");
        UdpSocket socket(4);
        return std::string("created");
    });
    EXPECT_EQ(message.rfind("threw: Failed to create socket: ", 0), 0u) << message;
}

// the peer certificate of a secured connection
TEST(PeerCertificate, OfASecuredSocket) {
    TestCerts::Maker maker;
    std::string crt = maker.leaf("peer", "/CN=peer.example.com", "subjectAltName=DNS:peer.example.com\n");
    Tavolen::OpenSSL::SslContext serverContext(crt.c_str(), maker.dir.file("leaf.key").c_str());
    ThreadLoop loop;
    Runner runner(&loop);
    Secured serverEvents, clientEvents;
    Server server(&loop, &serverEvents);
    TcpSocket client(&loop, &clientEvents);
    ASSERT_TRUE(client.connect(localhost(), server.port(), 2.0));
    ASSERT_TRUE(runner.until([&] { return client.connected() && server.clients.size() == 1; }));
    EXPECT_THROW(Tavolen::Network::Certificate certificate(&client), std::invalid_argument);
    ASSERT_TRUE(server.clients.front()->startTls(serverContext, 10.0));
    ASSERT_TRUE(client.startTls(10.0, "peer.example.com"));
    ASSERT_TRUE(runner.until([&] { return clientEvents.secured == 1 || clientEvents.ended(); }, 15.0));
    ASSERT_EQ(clientEvents.secured, 1);
    Tavolen::Network::Certificate certificate(&client);
    EXPECT_EQ(certificate.subject().commonName(), "peer.example.com");
    EXPECT_EQ(certificate.issuer().commonName(), "Test CA");
    EXPECT_TRUE(certificate.isValidFor("peer.example.com"));
    // the shared client context does not verify: the library's result says why
    EXPECT_NE(certificate.verification(), 0);
    EXPECT_FALSE(certificate.secure("peer.example.com"));
}
