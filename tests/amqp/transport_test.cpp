// The TCP transport and the libev adapter against scripted peers on loopback.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/connection/connectioncloseokframe.h"
#include "amqp/tcp/tcpbuffers.h"
#include "amqp/tcp/tcpchannel.h"
#include "transporttest.h"

namespace {

using Testing::Clock;
using Testing::Recorder;
using Testing::ScriptedPeer;
using Testing::SentFrame;
using Testing::TestLoop;
using Strings = std::vector<std::string>;

std::string longLabel() { return std::string(64, 'a') + ".invalid"; }

// a loopback port whose accept queue is full: connects to it never complete
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
            fillers_.push_back(fd);
        }
        ::usleep(100000);
    }
    ~FullListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_;
    uint16_t port_;
    std::vector<int> fillers_;
};

// a peer's script: a heartbeat every half second for the seconds, reading what comes
std::function<void(ScriptedPeer&)> beating(double seconds) {
    return [seconds](ScriptedPeer& p) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end && !p.stop_) {
            p.send(AMQP::HeartbeatFrame());
            p.listen(0.5);
        }
    };
}

uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Failures before the connection to the broker exists: the handler hears the error,
// the end of the connection and the stop of the pipe's watch, in that order.
TEST(TcpConnection, FailuresWhileConnecting) {
    FullListener full;
    struct {
        std::string address;
        std::string error; // empty: any text
        double seconds;
    } const cases[] = {
        {"amqp://" + longLabel(), "", 5},
        {"amqp://127.0.0.1:" + std::to_string(closedPort()), "Connection refused", 5},
        {"amqp://127.0.0.1:" + std::to_string(full.port()) + "?connectTimeout=1", "connection timed out", 5},
        // a negative time-out means the default of 5 seconds, not an endless wait
        {"amqp://127.0.0.1:" + std::to_string(full.port()) + "?connectTimeout=-1", "connection timed out", 9},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        TestLoop loop;
        Recorder handler(loop.loop());
        auto started = Clock::now();
        AMQP::TcpConnection connection(&handler, AMQP::Address(c.address, AMQP::Login("u", "p")));
        EXPECT_EQ(connection.fileno(), -1);
        EXPECT_GT(connection.queued(), 0u); // the protocol header waits
        ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }, c.seconds + 2));
        double took = std::chrono::duration<double>(Clock::now() - started).count();
        if (!c.error.empty()) {
            EXPECT_EQ(handler.error, c.error);
        }
        EXPECT_FALSE(handler.error.empty());
        EXPECT_EQ(handler.course(), (Strings{"attached", "error " + handler.error, "detached", "monitor pipe 0"}));
        EXPECT_TRUE(connection.closed());
        EXPECT_EQ(connection.fileno(), -1);
        if (c.address.find("=-1") != std::string::npos) {
            EXPECT_GE(took, 4.5);
        }
    }
}

// A connection destroyed while its resolver runs stops the watch of the pipe, and no
// timer of the adapter reaches it afterwards.
TEST(TcpConnection, DestroyedWhileResolving) {
    FullListener full;
    TestLoop loop;
    Recorder handler(loop.loop(), 0.2);
    {
        AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(full.port()) +
                                                               "?connectTimeout=1"));
        EXPECT_EQ(connection.fileno(), -1);
    }
    EXPECT_EQ(handler.calls, (Strings{"monitor pipe 1", "attached", "monitor pipe 0"}));
    loop.runFor(0.5);
    EXPECT_EQ(handler.calls.size(), 3u);
    EXPECT_EQ(ev_pending_count(loop.loop()), 0u);
}

// The peer goes away without a close: "connection lost", the watch stops, the loss.
TEST(TcpConnection, PeerHangsUp) {
    ScriptedPeer peer;
    peer.start(0, 4096, [](ScriptedPeer& p) { p.hangUp(); });
    TestLoop loop;
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }));
    EXPECT_EQ(handler.courseFrom("connected"),
              (Strings{"connected", "monitor pipe 0", "ready", "error connection lost", "monitor socket 0", "lost",
                       "detached"}));
    EXPECT_TRUE(connection.closed());
}

// With a 2-second interval the client sends a heartbeat every second; a peer that
// stays silent is closed at once after 1.5 intervals.
TEST(LibEvHandler, HeartbeatsAndSilentPeer) {
    ScriptedPeer peer;
    peer.start(2, 4096, [](ScriptedPeer& p) { p.listen(6); });
    TestLoop loop;
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(loop.runUntil([&] { return handler.ready; }));
    auto ready = Clock::now();
    ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }, 6));
    double silent = std::chrono::duration<double>(Clock::now() - ready).count();
    EXPECT_GE(silent, 2.8);
    EXPECT_LE(silent, 4.0);
    EXPECT_EQ(handler.courseFrom("ready"),
              (Strings{"ready", "error connection prematurely closed by client", "lost", "detached",
                       "monitor socket 0", "lost", "detached"}));
    // the peer saw the end of the connection, and heartbeats one second apart before it
    ASSERT_TRUE(loop.runUntil([&] { return peer.eof_.load(); }, 3));
    std::vector<Clock::time_point> beats;
    for (auto const& [type, at] : peer.arrivals())
        if (type == 8) beats.push_back(at);
    ASSERT_GE(beats.size(), 2u);
    EXPECT_LE(beats.size(), 3u);
    for (size_t i = 1; i < beats.size(); ++i) {
        double gap = std::chrono::duration<double>(beats[i] - beats[i - 1]).count();
        EXPECT_NEAR(gap, 1.0, 0.3);
    }
}

// A peer that answers heartbeats keeps the connection; heartbeats go out every second.
TEST(LibEvHandler, HeartbeatsKeepTheConnection) {
    ScriptedPeer peer;
    peer.start(2, 4096, [](ScriptedPeer& p) {
        auto end = Clock::now() + std::chrono::milliseconds(3500);
        while (Clock::now() < end && !p.stop_) {
            p.send(AMQP::HeartbeatFrame());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        p.listen(0.5);
    });
    TestLoop loop;
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(loop.runUntil([&] { return handler.ready; }));
    loop.runFor(3.5);
    EXPECT_FALSE(handler.detached);
    EXPECT_EQ(handler.error, "");
    EXPECT_TRUE(connection.ready());
}

// A loop held longer than the silence limit by one long callback (a large message
// built or parsed) is not a silent broker: the heartbeats that arrived meanwhile wait
// in the socket. The connection stays up and a heartbeat goes out at once.
TEST(LibEvHandler, StalledLoopIsNotASilentPeer) {
    ScriptedPeer peer;
    peer.start(2, 4096, beating(6.5));
    TestLoop loop;
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(loop.runUntil([&] { return handler.ready; }));
    loop.runFor(0.5);
    // 4 s without a turn of the loop: past the 3 s the broker may stay silent
    std::this_thread::sleep_for(std::chrono::seconds(4));
    auto resumed = Clock::now();
    loop.runFor(1.5);
    EXPECT_EQ(handler.error, "");
    EXPECT_FALSE(handler.detached);
    EXPECT_TRUE(connection.ready());
    bool beat = false;
    for (auto const& [type, at] : peer.arrivals())
        if (type == 8 && at >= resumed && at - resumed < std::chrono::milliseconds(700)) beat = true;
    EXPECT_TRUE(beat) << "no heartbeat right after the stall";
}

// A broker that blocks the connection (a memory alarm) answers no close while its
// heartbeats go on: a bounded close ends without the answer at its bound; without a bound
// the connection waits, as the protocol has it.
TEST(LibEvHandler, CloseBound) {
    for (double bound : {1.0, 0.0}) {
        ScriptedPeer peer;
        peer.start(2, 4096, beating(3.5));
        TestLoop loop;
        Recorder handler(loop.loop());
        AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
        ASSERT_TRUE(loop.runUntil([&] { return handler.ready; }));
        connection.close(false);
        if (bound > 0) handler.bound(&connection, bound);
        auto closed = Clock::now();
        bool ended = loop.runUntil([&] { return handler.detached; }, 2.5);
        double seconds = std::chrono::duration<double>(Clock::now() - closed).count();
        if (bound > 0) {
            EXPECT_TRUE(ended);
            EXPECT_NEAR(seconds, bound, 0.4);
            EXPECT_EQ(handler.error, "connection prematurely closed by client");
        } else {
            EXPECT_FALSE(ended) << seconds;
        }
    }
}

// A broker that accepts the connection and never answers is closed at the end of
// the start-up limit.
TEST(LibEvHandler, StartupLimit) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    TestLoop loop;
    Recorder handler(loop.loop(), 0.5);
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
    ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }, 3));
    EXPECT_EQ(handler.error, "connection prematurely closed by client");
    ::close(listener);
}

// Without a frame limit the input block grows to the frame that the core expects.
TEST(TcpConnection, FrameMaxZeroReadsLargeFrames) {
    ScriptedPeer peer;
    std::string text = "closing with a large frame";
    peer.start(0, 0, [text](ScriptedPeer& p) {
        // connection.close whose payload runs on well past 4096 bytes
        std::string payload;
        auto put16 = [&](uint16_t v) { payload += char(v >> 8), payload += char(v & 0xff); };
        put16(10), put16(50), put16(320);
        payload += char(text.size());
        payload += text;
        put16(0), put16(0);
        payload += std::string(20000, '\0');
        std::string frame;
        frame += char(1);
        frame += std::string(2, '\0');
        uint32_t size = payload.size();
        for (int shift = 24; shift >= 0; shift -= 8) frame += char((size >> shift) & 0xff);
        frame += payload;
        frame += char(0xCE);
        p.write(frame);
        p.listen(2);
    });
    TestLoop loop;
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(loop.runUntil([&] { return !handler.error.empty(); }));
    EXPECT_EQ(handler.error, text);
}

// A read takes what the free part of the block holds; the block grows only when the
// core expects more than it holds, and the bytes left after a consumed part move
// to the front.
TEST(TcpInBuffer, GrowsOnlyForALargerFrame) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += char(i);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), 100);
    AMQP::TcpInBuffer in(16);
    auto held = [&] { return std::string(in.data(0, in.size()), in.size()); };
    EXPECT_EQ(in.receivefrom(fds[0], 7), 16);
    EXPECT_EQ(in.capacity(), 16u);
    // the core took nothing and expects no more than the block holds: no read, no growth
    errno = 0;
    EXPECT_EQ(in.receivefrom(fds[0], 7), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(in.capacity(), 16u);
    in.shrink(10);
    EXPECT_EQ(held(), bytes.substr(10, 6));
    EXPECT_EQ(in.receivefrom(fds[0], 7), 10);
    EXPECT_EQ(held(), bytes.substr(10, 16));
    // a frame of 40 bytes: the block grows to hold it, and no further
    EXPECT_EQ(in.receivefrom(fds[0], 40), 24);
    EXPECT_EQ(in.capacity(), 40u);
    EXPECT_EQ(held(), bytes.substr(10, 40));
    in.shrink(40);
    EXPECT_EQ(in.size(), 0u);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A broker that breaks the protocol (a frame beyond the frame limit) and goes on
// sending: one error report, nothing more parsed, and the connection ends when the
// broker closes its side.
TEST(TcpConnection, ProtocolErrorIsReportedOnce) {
    ScriptedPeer peer;
    peer.start(0, 4096, [](ScriptedPeer& p) {
        // a body frame header that announces 100000 bytes, then a stream of bytes
        p.write(std::string("\x03\x00\x01\x00\x01\x86\xa0", 7));
        for (int i = 0; i < 40 && !p.stop_ && !p.eof_; ++i) {
            p.write(std::string(4096, char(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        p.listen(3);
        p.hangUp();
    });
    TestLoop loop;
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }));
    EXPECT_EQ(handler.error, "frame size exceeded");
    EXPECT_EQ(handler.courseFrom("ready"),
              (Strings{"ready", "error frame size exceeded", "monitor socket 0", "lost", "detached"}));
    EXPECT_FALSE(connection.usable());
}

// The protocol header and frames sent before the connect completes go out in order.
TEST(TcpConnection, OutputWhileResolvingIsKept) {
    ScriptedPeer peer;
    peer.start(0, 4096, [](ScriptedPeer& p) { p.listen(1); });
    TestLoop loop;
    Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
    EXPECT_EQ(connection.queued(), 8u);
    ASSERT_TRUE(loop.runUntil([&] { return handler.ready; }));
    EXPECT_EQ(connection.queued(), 0u);
    EXPECT_GE(connection.fileno(), 0);
}

// A handler may destroy the connection from inside its reports (the loss of the peer
// found by a read or by a write, a protocol error, the end of a close): the
// transport touches nothing of it afterwards, which AddressSanitizer checks. The
// course ends with the stop of the socket's watch by the destructor (from onLost the
// watch has stopped already).
TEST(TcpConnectionDestroyed, InsideItsReports) {
    enum class Action { none, publish, close };
    struct Case {
        char const* name;
        Action action; // done when ready: publish a message larger than the socket
                       // buffers hold (the peer stops reading), or close
        std::function<void(ScriptedPeer&, std::atomic<bool> const& stalled)> script;
        std::function<void(AMQP::TcpConnection*)> Recorder::*hook;
        Strings course; // from "ready" on
    };
    auto untilMethod = [](ScriptedPeer& p, uint16_t classID, uint16_t methodID) {
        SentFrame frame;
        while (p.receive(&frame)) {
            if (frame.classID == classID && frame.methodID == methodID) return frame;
        }
        return frame;
    };
    Case const cases[] = {
        {"peer hangs up, destroyed in onError", Action::none,
         [](ScriptedPeer& p, std::atomic<bool> const&) { p.hangUp(); }, &Recorder::onErrorHook,
         {"ready", "error connection lost", "monitor socket 0"}},
        {"peer hangs up, destroyed in onLost", Action::none,
         [](ScriptedPeer& p, std::atomic<bool> const&) { p.hangUp(); }, &Recorder::onLostHook,
         {"ready", "error connection lost", "monitor socket 0", "lost"}},
        {"peer sends garbage, destroyed in onError", Action::none,
         [](ScriptedPeer& p, std::atomic<bool> const&) {
             // a frame that announces 16 MB, more than the frame limit
             p.write(std::string("\x03\x00\x01\x01\x00\x00\x00", 7) + std::string(4096, 'x'));
             p.listen(10);
         },
         &Recorder::onErrorHook, {"ready", "error frame size exceeded", "monitor socket 0"}},
        {"peer resets while output waits, destroyed in onError", Action::publish,
         [&](ScriptedPeer& p, std::atomic<bool> const& stalled) {
             SentFrame open = untilMethod(p, 20, 10);
             p.send(AMQP::ChannelOpenOKFrame(open.channel));
             auto deadline = Clock::now() + std::chrono::seconds(20);
             while (!stalled && !p.stop_ && Clock::now() < deadline)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             p.reset();
         },
         &Recorder::onErrorHook, {"ready", "error connection lost", "monitor socket 0"}},
        {"close completes, destroyed in onClosed", Action::close,
         [&](ScriptedPeer& p, std::atomic<bool> const&) {
             untilMethod(p, 10, 50);
             p.send(AMQP::ConnectionCloseOKFrame());
             p.listen(10);
         },
         &Recorder::onClosedHook, {"ready", "closed", "monitor socket 0"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stalled{false};
        ScriptedPeer peer;
        peer.start(0, 131072, [&](ScriptedPeer& p) { c.script(p, stalled); });
        TestLoop loop;
        Recorder handler(loop.loop());
        auto connection = std::make_unique<AMQP::TcpConnection>(
            &handler, AMQP::Address("amqp://127.0.0.1:" + std::to_string(peer.port())));
        std::unique_ptr<AMQP::TcpChannel> channel;
        std::string body(c.action == Action::publish ? std::size_t{32} << 20 : 0, 'm');
        handler.onReadyHook = [&](AMQP::TcpConnection* tcp) {
            if (c.action == Action::close) tcp->close();
            if (c.action != Action::publish) return;
            channel = std::make_unique<AMQP::TcpChannel>(tcp);
            channel->publish("", "queue", body.data(), body.size());
        };
        handler.*c.hook = [&](AMQP::TcpConnection* tcp) {
            ASSERT_EQ(tcp, connection.get());
            channel.reset();
            connection.reset();
        };
        if (c.action == Action::publish) {
            ASSERT_TRUE(loop.runUntil([&] { return connection && connection->queued() > 0; }, 20));
            stalled = true;
        }
        ASSERT_TRUE(loop.runUntil([&] { return !connection; }, 20));
        loop.runFor(0.2);
        EXPECT_EQ(handler.courseFrom("ready"), c.course);
    }
}

// The same from onSecuring, called while the socket passes from the resolver's state
// to the TLS handshake.
TEST(TcpConnectionDestroyed, InsideOnSecuring) {
    void* library = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) GTEST_SKIP() << "no TLS library: " << dlerror();
    AMQP::openssl(library);
    ScriptedPeer peer; // listens; the handshake never starts
    TestLoop loop;
    Recorder handler(loop.loop());
    auto connection = std::make_unique<AMQP::TcpConnection>(
        &handler, AMQP::Address("amqps://127.0.0.1:" + std::to_string(peer.port())));
    handler.securing = [&](AMQP::TcpConnection*, AMQP::SSL*) {
        connection.reset();
        return true;
    };
    ASSERT_TRUE(loop.runUntil([&] { return !connection; }, 20));
    loop.runFor(0.2);
    EXPECT_EQ(handler.course(), (Strings{"attached", "connected", "securing", "monitor pipe 0"}));
}

} // namespace
