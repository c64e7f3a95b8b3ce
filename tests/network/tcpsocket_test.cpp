/*
 * Drives TcpSocket over real loopback connections and checks both what its calls return and which
 * events its handler gets. A Runner turns the loop until a condition holds, while a Recorder notes
 * event names and received bytes in order. Tests that start from an established connection use the
 * Pair fixture; the others build their own loop to cover connecting, refusal, timeout, listening
 * and blocking mode. Event lists are often compared whole, so that a missing, extra or repeated
 * event fails the test.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <thread>
#include <unistd.h>
#include "loopback.h"
#include "network/tcp/tcpwatcher.h"

using namespace Loopback;
using Tavolen::Event::ThreadLoop;

namespace {

// A connected pair on one loop: client (this side) and the server's accepted socket.
class Pair : public ::testing::Test {
protected:
    // Waits for both sides, because the client may be connected before the server has accepted.
    // The "connected" event is then dropped, so tests start with an empty list.
    void SetUp() override {
        ASSERT_NE(server.port(), 0);
        ASSERT_TRUE(client.connect(localhost(), server.port(), 2.0));
        ASSERT_TRUE(runner.until([&] { return client.state() == TcpSocket::Connected && server.clients.size() == 1; }));
        ASSERT_EQ(clientEvents.events, (std::vector<std::string>{"connected"}));
        clientEvents.events.clear();
    }
    // Valid once SetUp() has seen the one accepted socket; the server owns it.
    TcpSocket& peer() { return *server.clients.front(); }

    // a small send buffer, so that writes leave output pending
    void smallSendBuffer() {
        int size = 4096;
        ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    }

    // The order matters: members are built from top to bottom and destroyed in reverse, so the
    // loop and the recorders outlive the sockets that point to them.
    ThreadLoop loop;
    Runner runner{&loop};
    Recorder peerEvents;
    Server server{&loop, &peerEvents};
    Recorder clientEvents;
    TcpSocket client{&loop, &clientEvents};
};

// a port with nothing listening on it
std::uint16_t closedPort() {
    // Binding to port 0 reserves a free port. As the socket never listens and is closed again, a
    // connect to that port is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::uint16_t port = portOf(fd);
    close(fd);
    return port;
}

} // namespace

TEST_F(Pair, BufferedWriteOfOneHundredKilobytesArrivesWholeAndInOrder) {
    smallSendBuffer();
    std::string data = pattern(100 * 1024);
    // With buffering the call accepts all 102400 bytes, although the kernel takes only part of
    // them; the loop sends the rest as the peer reads.
    EXPECT_EQ(client.write(data.data(), data.size(), true), data.size());
    // output is pending: an unbuffered write may not overtake it, TLS may not start
    EXPECT_EQ(client.write("x", 1, false), 0u);
    EXPECT_FALSE(client.watcher()->tlsStartable());
    ASSERT_TRUE(runner.until([&] { return peerEvents.received.size() >= data.size(); }));
    EXPECT_EQ(peerEvents.received, data);
    // the drain is reported once
    ASSERT_TRUE(runner.until([&] { return clientEvents.count("writable") == 1; }));
    EXPECT_TRUE(client.watcher()->tlsStartable());
}

// Without buffering the return value is the only record of what was sent: the caller still owns
// everything after the first `taken` bytes. Four megabytes are far more than the kernel accepts at
// once.
TEST_F(Pair, UnbufferedWriteReturnsWhatTheKernelTook) {
    smallSendBuffer();
    std::string data = pattern(4 * 1024 * 1024);
    std::size_t taken = client.write(data.data(), data.size(), false);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, data.size());
    ASSERT_TRUE(runner.until([&] { return peerEvents.received.size() >= taken; }));
    EXPECT_EQ(peerEvents.received, data.substr(0, taken));
}

TEST_F(Pair, SliceWritesKeepTheirOrder) {
    smallSendBuffer();
    std::string a = pattern(50000), b = "middle", c = pattern(70000);
    iovec slices[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    EXPECT_EQ(client.write(slices, 3, true), a.size() + b.size() + c.size());
    // The count limits the slices used: this call sends a and b but not c, queued behind whatever
    // the first call left. In all 2 * 50006 + 70000 = 170012 bytes arrive.
    EXPECT_EQ(client.write(slices, 2, true), a.size() + b.size());
    ASSERT_TRUE(runner.until([&] { return peerEvents.received.size() >= 2 * (a.size() + b.size()) + c.size(); }));
    EXPECT_EQ(peerEvents.received, a + b + c + a + b);
}

// A close with output pending succeeds at once but only starts the end: new writes are refused,
// the descriptor stays open and no event comes until the peer has taken the rest.
TEST_F(Pair, CloseWithPendingOutputShutsDownAfterTheDrain) {
    smallSendBuffer();
    peer().detach();    // the peer reads nothing for now
    std::string data = pattern(512 * 1024);
    ASSERT_EQ(client.write(data.data(), data.size(), true), data.size());
    EXPECT_TRUE(client.close());
    EXPECT_EQ(client.write("late", 4, true), 0u);
    runner.idle(0.1);
    EXPECT_EQ(clientEvents.count("closed"), 0);
    EXPECT_NE(client.fd(), -1);
    peer().resume();
    ASSERT_TRUE(runner.until([&] { return clientEvents.ended() && peerEvents.ended(); }));
    EXPECT_EQ(peerEvents.received, data);
    // The drain before a close is not reported as "writable"; "closed" is the single event.
    EXPECT_EQ(clientEvents.events, (std::vector<std::string>{"closed"}));
    // The descriptor was already given up when the handler was called. The peer, which did not
    // close itself, sees "lost".
    EXPECT_EQ(clientEvents.fdInCallback, -1);
    EXPECT_EQ(peerEvents.count("lost"), 1);
}

TEST_F(Pair, CloseWithNothingPendingEndsAtOnce) {
    EXPECT_TRUE(client.close());
    // A second close before the loop has run also returns true, but adds no second event.
    EXPECT_TRUE(client.close());
    ASSERT_TRUE(runner.until([&] { return clientEvents.ended() && peerEvents.ended(); }));
    EXPECT_EQ(clientEvents.events, (std::vector<std::string>{"closed"}));
    EXPECT_EQ(client.state(), TcpSocket::Idle);
}

// An end that comes from the other side is "lost", not "closed". The socket is reset before the
// handler hears of it, so writes are refused and a new connect may follow directly.
TEST_F(Pair, PeerCloseGivesLostWithTheSocketAlreadyIdle) {
    peer().disconnect();
    ASSERT_TRUE(runner.until([&] { return clientEvents.ended(); }));
    EXPECT_EQ(clientEvents.events, (std::vector<std::string>{"lost"}));
    EXPECT_EQ(clientEvents.fdInCallback, -1);
    EXPECT_EQ(client.write("x", 1, true), 0u);
    // the object can connect again at once
    ASSERT_TRUE(client.connect(localhost(), server.port(), 2.0));
    ASSERT_TRUE(runner.until([&] { return clientEvents.count("connected") == 1; }));
}

// The socket can be written to all along, so a request that stayed active would be answered again
// and again during the idle time.
TEST_F(Pair, WaitGivesExactlyOneWritable) {
    EXPECT_TRUE(client.wait());
    runner.idle(0.1);
    EXPECT_EQ(clientEvents.count("writable"), 1);
}

// The refusal must leave the existing connection untouched.
TEST_F(Pair, SecondConnectOnAConnectedSocketIsRefused) {
    EXPECT_FALSE(client.connect(localhost(), server.port(), 1.0));
    EXPECT_EQ(client.state(), TcpSocket::Connected);
}

TEST_F(Pair, MovedSocketKeepsTheConnectionAndTellsTheHandler) {
    TcpSocket moved(std::move(client));
    EXPECT_EQ(clientEvents.events.back(), "moved");
    EXPECT_EQ(client.fd(), -1);
    EXPECT_EQ(client.state(), TcpSocket::Idle);
    // The fixture destroys `client` at the end of the test, so a live object has to stand in its
    // place after this explicit destructor call.
    client.~TcpSocket();
    new (&client) TcpSocket(&loop, &clientEvents);    // the old object is gone; the connection is not
    EXPECT_EQ(moved.write("after move", 10, true), 10u);
    ASSERT_TRUE(runner.until([&] { return peerEvents.received == "after move"; }));
    peer().write("back", 4, true);
    std::string got;
    // Set before the loop runs again, so the peer's answer cannot arrive unseen. The handler must
    // be given the new object's address, not the old one's.
    clientEvents.whenData = [&](TcpSocket* socket, Buffer* buffer) {
        EXPECT_EQ(socket, &moved);
        got.append(buffer->buffer(0, buffer->size()), buffer->size());
        // Removes the bytes just taken, so that the next call does not deliver them again.
        buffer->shrink(buffer->size());
    };
    ASSERT_TRUE(runner.until([&] { return got == "back"; }));
}

TEST_F(Pair, DetachedSocketContinuesOnAnotherThreadsLoop) {
    std::string data = pattern(3 * 1024 * 1024);
    peer().write(data.data(), data.size(), true);
    // take part of the stream here, then hand the socket over mid-stream
    bool handed = false;
    // Collects the stream and detaches from within the callback once more than 100000 bytes are
    // in. The flag prevents a second detach.
    clientEvents.whenData = [&](TcpSocket* socket, Buffer* buffer) {
        std::string chunk(buffer->size(), '\0');
        buffer->copyto(chunk.data());
        clientEvents.received += chunk;
        buffer->shrink(buffer->size());
        if (clientEvents.received.size() > 100000 && !handed) {
            handed = socket->detach();
        }
    };
    ASSERT_TRUE(runner.until([&] { return handed; }));
    std::size_t here = clientEvents.received.size();
    // Something must still be outstanding, or the second loop would have nothing to prove.
    EXPECT_LT(here, data.size());

    // Atomic because one thread sets it while the other polls it.
    std::atomic<bool> done{false};
    // Continues the same stream on a loop that belongs to this thread. Clearing whenData hands
    // collecting back to the Recorder, which adds to the same string. The socket must be detached
    // before the function ends, as the loop is destroyed there.
    std::thread other([&] {
        ThreadLoop theirs;
        Runner theirRunner(&theirs);
        clientEvents.whenData = nullptr;
        client.attach(&theirs);
        theirRunner.until([&] { return clientEvents.received.size() >= data.size(); });
        client.detach();
        done = true;
    });
    // the sender keeps writing on this thread
    ASSERT_TRUE(runner.until([&] { return done.load(); }, 10.0));
    other.join();
    EXPECT_EQ(clientEvents.received.size(), data.size());
    // Compared as a plain truth value, so that a mismatch does not print megabytes.
    EXPECT_TRUE(clientEvents.received == data);
    // Returns the socket to the fixture's loop once the other thread is gone.
    client.attach(&loop);
}

TEST(TcpSocket, RefusedConnectGivesExactlyOneFailure) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder events;
    TcpSocket socket(&loop, &events);
    // True means only that the attempt has started. The refusal is reported from the loop, and the
    // idle time afterwards would reveal a second event.
    ASSERT_TRUE(socket.connect(localhost(), closedPort(), 2.0));
    EXPECT_TRUE(events.events.empty());
    ASSERT_TRUE(runner.until([&] { return events.ended(); }));
    runner.idle(0.1);
    EXPECT_EQ(events.events, (std::vector<std::string>{"failure"}));
    EXPECT_EQ(events.fdInCallback, -1);
}

TEST(TcpSocket, ConnectTimeOutGivesExactlyOneTimeout) {
    // a listener whose accept queue is full drops further connection requests
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With a backlog of 0 Linux still queues one finished connection. The filler takes that place
    // and is never accepted, so the next request gets no answer.
    ASSERT_EQ(listen(listener, 0), 0);
    std::uint16_t port = portOf(listener);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = htons(port);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ThreadLoop loop;
    Runner runner(&loop);
    Recorder events;
    TcpSocket socket(&loop, &events);
    ASSERT_TRUE(socket.connect(localhost(), port, 0.2));
    ASSERT_TRUE(runner.until([&] { return events.ended(); }));
    // Idles longer than the 0.2 second limit, so a timer that fired twice would be noticed.
    runner.idle(0.3);
    EXPECT_EQ(events.events, (std::vector<std::string>{"timeout"}));
    EXPECT_EQ(events.fdInCallback, -1);
    close(filler);
    close(listener);
}

TEST(TcpSocket, BytesWrittenWhileConnectingArriveFirst) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder peerEvents;
    Server server(&loop, &peerEvents);
    Recorder events;
    TcpSocket socket(&loop, &events);
    // Writes from inside the connect event, which must come after the bytes accepted earlier: 5 +
    // 7 = 12 in total.
    events.whenConnected = [](TcpSocket* s) { s->write(" second", 7, true); };
    ASSERT_TRUE(socket.connect(localhost(), server.port(), 2.0));
    // even a connect that completes inside the call is reported from the loop
    EXPECT_TRUE(events.events.empty());
    // While connecting, even an unbuffered write is accepted whole and kept until the connection
    // stands. buffer() takes nothing in this state, so "never" must not reach the peer.
    EXPECT_EQ(socket.write("first", 5, false), 5u);
    EXPECT_EQ(socket.buffer("never", 5), 0u);
    ASSERT_TRUE(runner.until([&] { return peerEvents.received.size() >= 12; }));
    EXPECT_EQ(peerEvents.received, "first second");
}

// Closing in mid-connect gives neither "connected" nor "failure", just one "closed", and that from
// the loop rather than inside close().
TEST(TcpSocket, CloseDuringConnectEndsFromTheLoop) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder peerEvents;
    Server server(&loop, &peerEvents);
    Recorder events;
    TcpSocket socket(&loop, &events);
    ASSERT_TRUE(socket.connect(localhost(), server.port(), 2.0));
    EXPECT_TRUE(socket.close());
    EXPECT_TRUE(events.events.empty());
    ASSERT_TRUE(runner.until([&] { return events.ended(); }));
    runner.idle(0.05);
    EXPECT_EQ(events.events, (std::vector<std::string>{"closed"}));
}

TEST(TcpSocket, IdleAndListeningSockets) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder events;
    TcpSocket socket(&loop, &events);
    // On an idle socket each of these calls reports that it did nothing, unlike a repeated close
    // of a connection that is already ending.
    EXPECT_EQ(socket.write("x", 1, true), 0u);
    EXPECT_FALSE(socket.close());
    EXPECT_FALSE(socket.wait());
    EXPECT_FALSE(socket.detach());
    // versions of local and remote address differ: nothing is made
    EXPECT_FALSE(socket.connect(localhost(), DNS::Ip("::1"), 25, 1.0));
    EXPECT_EQ(socket.fd(), -1);

    TcpSocket listener(&loop, &events);
    ASSERT_TRUE(listener.listen());
    EXPECT_NE(portOf(listener.fd()), 0);
    EXPECT_FALSE(listener.listen());
    // A listener closes on the spot and without an event, even after the loop has run.
    EXPECT_TRUE(listener.close());
    EXPECT_EQ(listener.fd(), -1);
    runner.idle(0.02);
    EXPECT_TRUE(events.events.empty());

    // a socket without a loop cannot start anything
    TcpSocket loopless(&events);
    EXPECT_FALSE(loopless.connect(localhost(), 25, 1.0));
    EXPECT_FALSE(loopless.listen());
}

// The second socket asks for the same local and remote address and port as a live connection,
// which the system cannot allow twice. The refusal may come at the bind or at the connect, hence
// two accepted error codes.
TEST(TcpSocket, FixedLocalPortCollisionFailsWithoutRetry) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder peerEvents;
    Server server(&loop, &peerEvents);
    Recorder events;
    TcpSocket first(&loop, &events);
    ASSERT_TRUE(first.connect(localhost(), server.port(), 2.0));
    ASSERT_TRUE(runner.until([&] { return events.count("connected") == 1; }));
    std::uint16_t local = portOf(first.fd());
    TcpSocket second(&loop, &events);
    // Cleared so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_FALSE(second.connect(localhost(), local, localhost(), server.port(), 2.0));
    EXPECT_TRUE(errno == EADDRNOTAVAIL || errno == EADDRINUSE) << errno;
    EXPECT_EQ(second.state(), TcpSocket::Idle);
    EXPECT_EQ(second.fd(), -1);
}

TEST(TcpSocket, IPv6Loopback) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder events;
    TcpSocket listener(&loop, &events);
    if (!listener.listen(DNS::Ip("::1"), 0, false)) GTEST_SKIP() << "no IPv6 loopback";
    struct Acceptor : Recorder {
        Loop* loop;
        std::unique_ptr<TcpSocket> accepted;
        // The event arrives on the listener, and the new socket is built from it with this same
        // object as handler, so its data lands in `received` here.
        void onConnect(TcpSocket* socket) override { accepted = std::make_unique<TcpSocket>(loop, *socket, this); }
    } acceptor;
    acceptor.loop = &loop;
    // The handler is exchanged before the client connects, so no connection can be reported to the
    // old one.
    listener.handler(&acceptor);
    TcpSocket client(&loop, &events);
    ASSERT_TRUE(client.connect(DNS::Ip("::1"), portOf(listener.fd()), 2.0));
    client.write("six", 3, true);
    ASSERT_TRUE(runner.until([&] { return acceptor.received == "six"; }));
}

TEST(TcpSocket, BlockingModeWritesPendingOutput) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder peerEvents;
    Server server(&loop, &peerEvents);
    Recorder events;
    TcpSocket socket(&loop, &events);
    ASSERT_TRUE(socket.connect(localhost(), server.port(), 2.0));
    ASSERT_TRUE(runner.until([&] { return events.count("connected") == 1 && server.clients.size() == 1; }));
    int size = 4096;
    setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::string data = pattern(300000);
    socket.write(data.data(), data.size(), true);
    // the peer reads on another thread while this one blocks in the flush
    int peerFd = server.clients.front()->fd();
    // Stops the loop from reading this socket, so the raw reads in the other thread get the whole
    // stream.
    server.clients.front()->detach();
    std::string got;
    std::thread reader([&] {
        char chunk[65536];
        while (got.size() < data.size()) {
            // The descriptor may have nothing to read yet: EAGAIN means a short sleep and another
            // try, while end of stream or another error ends the loop.
            ssize_t n = read(peerFd, chunk, sizeof chunk);
            if (n > 0) got.append(chunk, std::size_t(n));
            else if (n == 0 || errno != EAGAIN) break;
            else usleep(1000);
        }
    });
    // The loop is not run after the write, so the pending part can leave only inside this call. It
    // needs the reader thread running, or it would wait on a full connection.
    socket.blocking(true);
    reader.join();
    EXPECT_EQ(got, data);
    socket.blocking(false);
    EXPECT_TRUE(socket.setNodelay(true));
    EXPECT_TRUE(socket.nodelay());
}
