/*
 * Lets socket tests run in one thread without hanging: the event loop turns until a condition
 * holds or a deadline passes. Server listens on a port picked by the system and gives accepted
 * connections to a handler of the test's choice, often a Recorder, which notes callbacks by name.
 * A test usually connects a client to port(), lets Runner::until wait for the events it expects,
 * and then looks at the recorded state. The loop is held by plain pointer and has to outlive these
 * objects.
 */
#pragma once
// Helpers of the socket tests: a loop runner with a deadline, a recording
// handler and a listening server, all on loopback.
#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcpsocket.h"

namespace Loopback {

using Tavolen::Event::Loop;
using Tavolen::Network::Buffer;
using Tavolen::Network::TcpHandler;
using Tavolen::Network::TcpSocket;

inline DNS::Ip localhost() { return DNS::Ip("127.0.0.1"); }

// the local port of a descriptor
inline std::uint16_t portOf(int fd) {
    // Zeroed and large enough for IPv4 and IPv6. If getsockname fails, the family stays 0 and the
    // result is port 0.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Runs the loop until the condition holds or the deadline passes; true when it held.
class Runner : public Tavolen::Event::TimerHandler {
public:
    explicit Runner(Loop* loop) : loop_(loop), timer_(this, 0.002, 0.002) {}

    // The condition is tested before the loop starts, on timer ticks and once more at the end, so
    // it should have no side effects. If it holds already, the loop does not run at all and
    // pending events stay unhandled.
    bool until(std::function<bool()> condition, double seconds = 5.0) {
        condition_ = std::move(condition);
        deadline_ = loop_->now() + seconds;
        if (condition_()) return true;
        timer_.start(loop_);
        loop_->run();
        timer_.stop();
        return condition_();
    }
    // runs the loop for a while (to see that nothing more happens)
    void idle(double seconds) {
        // The condition never holds, so only the deadline ends the run.
        until([] { return false; }, seconds);
    }

private:
    void onExpired() override {
        // Stopping the loop makes run() return inside until(). The timer has to repeat by itself,
        // as nothing here restarts it.
        if (condition_() || loop_->now() >= deadline_) loop_->stop();
    }
    Loop* loop_;
    Tavolen::Event::TimerWatcher timer_;
    std::function<bool()> condition_;
    double deadline_ = 0;
};

// Records every callback; consumes all data unless told otherwise.
class Recorder : public TcpHandler {
public:
    std::vector<std::string> events;
    std::string received;
    bool consume = true;
    // The descriptor the socket still reported while its ending callback ran.
    int fdInCallback = 0;
    std::function<void(TcpSocket*)> whenConnected;
    std::function<void(TcpSocket*)> whenWritable;
    std::function<void(TcpSocket*, Buffer*)> whenData;

    int count(std::string const& event) const {
        int n = 0;
        for (auto const& e : events) n += e == event;
        return n;
    }
    bool ended() const {
        return count("failure") + count("timeout") + count("closed") + count("lost") > 0;
    }

    void onFailure(TcpSocket* socket) override { end("failure", socket); }
    void onTimeout(TcpSocket* socket) override { end("timeout", socket); }
    void onClosed(TcpSocket* socket) override { end("closed", socket); }
    void onLost(TcpSocket* socket) override { end("lost", socket); }
    void onConnected(TcpSocket* socket) override {
        events.push_back("connected");
        if (whenConnected) whenConnected(socket);
    }
    void onWritable(TcpSocket* socket) override {
        events.push_back("writable");
        if (whenWritable) whenWritable(socket);
    }
    void onMoved(TcpSocket*, TcpSocket*) override { events.push_back("moved"); }
    void onData(TcpSocket* socket, Buffer* buffer) override {
        // A whenData hook takes over completely: received is not filled, and the hook must shrink
        // the buffer itself.
        if (whenData) return whenData(socket, buffer);
        // Without consuming, the bytes stay in the buffer and received does not change.
        if (!consume) return;
        std::string data(buffer->size(), '\0');
        buffer->copyto(data.data());
        received += data;
        buffer->shrink(buffer->size());
    }

private:
    void end(char const* event, TcpSocket* socket) {
        events.push_back(event);
        fdInCallback = socket->fd();
    }
};

// A listening socket on 127.0.0.1 that accepts every connection with one handler.
class Server : public TcpHandler {
public:
    Server(Loop* loop, TcpHandler* peer) : loop_(loop), peer_(peer), listener(loop, this) {
        // Port 0 lets the system choose a free port, which port() reads back from the descriptor.
        listener.listen(localhost(), 0, false);
    }
    std::uint16_t port() const { return portOf(listener.fd()); }
    void onConnect(TcpSocket* socket) override {
        // The new socket reports to peer_, not to this server. Holding it by unique_ptr keeps its
        // address stable while the vector grows.
        clients.push_back(std::make_unique<TcpSocket>(loop_, *socket, peer_));
    }

    Loop* loop_;
    TcpHandler* peer_;
    TcpSocket listener;
    std::vector<std::unique_ptr<TcpSocket>> clients;
};

// The bytes range from 'A' to 'u' (index 4 gives 52, index 5 wraps to 12, 'M'), so CR and LF never
// occur and the text can serve as a line. The i / 251 term shifts the 53-byte cycle, so that
// blocks far apart differ.
inline std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = char('A' + (i * 13 + i / 251) % 53);
    return out;
}

} // namespace Loopback
