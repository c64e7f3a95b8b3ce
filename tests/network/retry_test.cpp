// The connect retry after a local port collision, with connect() replaced in
// this test program so that collisions happen on demand.
#include <gtest/gtest.h>
#include <cerrno>
#include <dlfcn.h>
#include "../support/freeport.h"
#include "loopback.h"

namespace {
int collisions = 0;    // connects still to fail with EADDRNOTAVAIL
int attempts = 0;      // connects made
} // namespace

extern "C" int connect(int fd, sockaddr const* address, socklen_t length) {
    using Connect = int (*)(int, sockaddr const*, socklen_t);
    static auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    ++attempts;
    if (collisions > 0) {
        --collisions;
        errno = EADDRNOTAVAIL;
        return -1;
    }
    return real(fd, address, length);
}

using namespace Loopback;
using Tavolen::Event::ThreadLoop;

TEST(ConnectRetry, CollisionOfAChosenPortTriesAFreshSocket) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder peerEvents;
    Server server(&loop, &peerEvents);
    Recorder events;
    TcpSocket socket(&loop, &events);
    collisions = 3;
    attempts = 0;
    ASSERT_TRUE(socket.connect(localhost(), server.port(), 2.0));
    EXPECT_EQ(attempts, 4);
    ASSERT_TRUE(runner.until([&] { return events.count("connected") == 1; }));
}

TEST(ConnectRetry, EndlessCollisionsEndAfterTheBound) {
    ThreadLoop loop;
    Recorder events;
    TcpSocket socket(&loop, &events);
    collisions = 1000000;
    attempts = 0;
    errno = 0;
    EXPECT_FALSE(socket.connect(localhost(), 2525, 2.0));
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_EQ(attempts, TcpSocket::connectAttempts);
    EXPECT_EQ(socket.fd(), -1);
    EXPECT_EQ(socket.state(), TcpSocket::Idle);
    // a fixed local port is never tried twice (one that is free now: a port in use
    // fails at its bind, before any connect)
    int local = Testing::freePort();
    ASSERT_NE(local, 0);
    collisions = 1000000;
    attempts = 0;
    EXPECT_FALSE(socket.connect(localhost(), local, localhost(), 2525, 2.0));
    EXPECT_EQ(attempts, 1);
    collisions = 0;
}
