// The transport against a private RabbitMQ broker, over TCP and TLS.
#include <gtest/gtest.h>

#include "fixture.h"
#include "openssl/library/library.h"
#include "transporttest.h"

namespace {

using Testing::Recorder;
using Testing::TestLoop;
using Strings = std::vector<std::string>;

std::string value(char const* key) { return Testing::fixtureValue("rabbitmq", key); }

class Broker : public ::testing::Test {
protected:
    void SetUp() override {
        if (value("port").empty()) GTEST_SKIP() << "no broker fixture";
        AMQP::openssl(Tavolen::OpenSSL::handle());
    }

    std::string plain() const {
        return "amqp://" + value("user") + ":" + value("password") + "@" + value("host") + ":" + value("port") + "/";
    }
    std::string secure(std::string const& host) const {
        return "amqps://" + value("user") + ":" + value("password") + "@" + host + ":" + value("tls_port") + "/";
    }
    // trusts the test CA on the connection's context
    static void trust(Recorder& handler) {
        handler.securing = [](AMQP::TcpConnection*, AMQP::SSL* ssl) {
            return AMQP::OpenSSL::SSL_CTX_load_verify_locations(AMQP::OpenSSL::SSL_get_SSL_CTX(ssl),
                                                                value("ca").c_str(), nullptr) == 1;
        };
    }

    TestLoop loop;
};

Strings const immediate{"ready", "error connection prematurely closed by client", "lost", "detached",
                        "monitor socket 0", "lost", "detached"};

// Ready over plain TCP; the heartbeats keep the connection through a quiet spell
// longer than the broker's limit; the graceful close ends with the loss of the socket.
TEST_F(Broker, PlainReadyHeartbeatsAndGracefulClose) {
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address(plain()));
    ASSERT_TRUE(loop.runUntil([&] { return handler.ready; })) << handler.error;
    EXPECT_NE(std::find(handler.calls.begin(), handler.calls.end(), "negotiate " + value("heartbeat")),
              handler.calls.end());
    loop.runFor(5);
    EXPECT_EQ(handler.error, "");
    ASSERT_TRUE(connection.ready());
    EXPECT_TRUE(connection.close());
    ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }));
    EXPECT_EQ(handler.courseFrom("ready"), (Strings{"ready", "closed", "monitor socket 0", "lost", "detached"}));
    EXPECT_TRUE(connection.closed());
    EXPECT_FALSE(connection.close());
}

// An immediate close: every report at once, then the socket's loss.
TEST_F(Broker, ImmediateClose) {
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address(plain()));
    ASSERT_TRUE(loop.runUntil([&] { return handler.ready; })) << handler.error;
    EXPECT_TRUE(connection.close(true));
    EXPECT_EQ(handler.courseFrom("ready"), immediate);
    EXPECT_TRUE(connection.closed());
    // a second one reports no error, but the loss once more
    EXPECT_TRUE(connection.close(true));
    EXPECT_EQ(handler.courseFrom("ready").size(), immediate.size() + 2);
}

// An immediate close from a callback inside process (the state that runs is replaced
// and must survive until it returns), over TCP and TLS.
TEST_F(Broker, ImmediateCloseInsideProcess) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        Recorder handler(loop.loop());
        if (tls) trust(handler);
        handler.onReadyHook = [](AMQP::TcpConnection* c) { c->close(true); };
        AMQP::TcpConnection connection(&handler, AMQP::Address(tls ? secure(value("tls_host")) : plain()));
        ASSERT_TRUE(loop.runUntil([&] { return handler.detached; })) << handler.error;
        loop.runFor(0.1);
        EXPECT_EQ(handler.courseFrom("ready"), immediate);
        EXPECT_TRUE(connection.closed());
    }
}

// A handler may destroy the connection inside its callbacks.
TEST_F(Broker, DestroyedInsideCallbacks) {
    for (char const* where : {"ready", "detached"}) {
        SCOPED_TRACE(where);
        Recorder handler(loop.loop());
        auto* connection = new AMQP::TcpConnection(&handler, AMQP::Address(plain()));
        bool gone = false;
        auto destroy = [&](AMQP::TcpConnection* c) {
            EXPECT_EQ(c, connection);
            delete c;
            gone = true;
        };
        if (std::string(where) == "ready") {
            handler.onReadyHook = destroy;
        } else {
            handler.onReadyHook = [](AMQP::TcpConnection* c) { c->close(true); };
            handler.onDetachedHook = destroy;
        }
        ASSERT_TRUE(loop.runUntil([&] { return gone; })) << handler.error;
        auto calls = handler.calls.size();
        loop.runFor(0.2);
        EXPECT_EQ(handler.calls.size(), calls);
    }
}

TEST_F(Broker, TlsReadyWithTheTrustedCa) {
    Recorder handler(loop.loop());
    trust(handler);
    AMQP::TcpConnection connection(&handler, AMQP::Address(secure(value("tls_host"))));
    ASSERT_TRUE(loop.runUntil([&] { return handler.ready; })) << handler.error;
    EXPECT_NE(std::find(handler.calls.begin(), handler.calls.end(), "secured"), handler.calls.end());
    EXPECT_TRUE(connection.close());
    ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }));
    EXPECT_EQ(handler.error, "");
}

// By default the broker is refused when its certificate does not verify (unknown CA)
// or does not name the host of the address.
TEST_F(Broker, TlsRefusedByDefault) {
    struct {
        std::string address;
        bool trusted;
    } const cases[] = {
        {secure(value("tls_host")), false},
        {secure("127.0.0.1"), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address + (c.trusted ? " trusted" : " unknown CA"));
        Recorder handler(loop.loop());
        if (c.trusted) trust(handler);
        AMQP::TcpConnection connection(&handler, AMQP::Address(c.address));
        ASSERT_TRUE(loop.runUntil([&] { return handler.detached; })) << handler.error;
        EXPECT_FALSE(handler.ready);
        EXPECT_EQ(handler.courseFrom("secured refused"),
                  (Strings{"secured refused", "error TLS connection has been rejected", "monitor socket 0", "lost",
                           "detached"}));
    }
}

} // namespace
