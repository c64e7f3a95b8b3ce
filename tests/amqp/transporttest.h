#pragma once
// Helpers of the transport tests: a libev loop that runs until a condition holds, a
// handler that records its course, and a scripted peer on loopback.
#include <arpa/inet.h>
#include <ev.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amqp/frames/connection/connectionopenokframe.h"
#include "amqp/frames/connection/connectionstartframe.h"
#include "amqp/frames/connection/connectiontuneframe.h"
#include "amqp/frames/heartbeatframe.h"
#include "amqp/libev/libevhandler.h"
#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpconnection.h"
#include "amqp/fields/table.h"
#include "fakebroker.h"

namespace Testing {

using Clock = std::chrono::steady_clock;

// A private libev loop.
class TestLoop {
public:
    TestLoop() : loop_(ev_loop_new(EVFLAG_AUTO)) {}
    ~TestLoop() { ev_loop_destroy(loop_); }
    struct ev_loop* loop() const { return loop_; }

    // runs until the condition holds or the time is up; true when it holds
    bool runUntil(std::function<bool()> const& done, double seconds = 10) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        ev_timer tick;
        ev_timer_init(&tick, [](struct ev_loop*, ev_timer*, int) {}, 0.02, 0.02);
        ev_timer_start(loop_, &tick);
        bool result = true;
        while (!done()) {
            if (Clock::now() > deadline) {
                result = false;
                break;
            }
            ev_run(loop_, EVRUN_ONCE);
        }
        ev_timer_stop(loop_, &tick);
        return result;
    }
    void runFor(double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        runUntil([&] { return Clock::now() >= end; }, seconds + 1);
    }

private:
    struct ev_loop* loop_;
};

// The adapter with every call of the course recorded: monitor calls name the
// descriptor "pipe" (the first one seen) or "socket", with their flags.
class Recorder : public AMQP::LibEvHandler {
public:
    explicit Recorder(struct ev_loop* loop, double startup = 60) : LibEvHandler(loop, startup) {}

    std::vector<std::string> calls;
    std::string error;
    bool ready = false, detached = false;
    std::function<void(AMQP::TcpConnection*)> onReadyHook, onErrorHook, onClosedHook, onLostHook, onDetachedHook;
    std::function<bool(AMQP::TcpConnection*, AMQP::SSL*)> securing;
    int pipe = -1;

    void onAttached(AMQP::TcpConnection*) override { calls.push_back("attached"); }
    void onConnected(AMQP::TcpConnection*) override { calls.push_back("connected"); }
    bool onSecuring(AMQP::TcpConnection* c, AMQP::SSL* ssl) override {
        calls.push_back("securing");
        return securing ? securing(c, ssl) : true;
    }
    bool onSecured(AMQP::TcpConnection* c, AMQP::SSL const* ssl) override {
        bool ok = LibEvHandler::onSecured(c, ssl);
        calls.push_back(ok ? "secured" : "secured refused");
        return ok;
    }
    uint16_t onNegotiate(AMQP::TcpConnection* c, uint16_t interval) override {
        calls.push_back("negotiate " + std::to_string(interval));
        return LibEvHandler::onNegotiate(c, interval);
    }
    void onReady(AMQP::TcpConnection* c) override {
        calls.push_back("ready");
        ready = true;
        if (onReadyHook) onReadyHook(c);
    }
    void onError(AMQP::TcpConnection* c, char const* message) override {
        calls.push_back(std::string("error ") + message);
        error = message;
        if (onErrorHook) onErrorHook(c);
    }
    void onClosed(AMQP::TcpConnection* c) override {
        calls.push_back("closed");
        if (onClosedHook) onClosedHook(c);
    }
    void onLost(AMQP::TcpConnection* c) override {
        calls.push_back("lost");
        if (onLostHook) onLostHook(c);
    }
    void onDetached(AMQP::TcpConnection* c) override {
        calls.push_back("detached");
        detached = true;
        LibEvHandler::onDetached(c);
        if (onDetachedHook) onDetachedHook(c);
    }
    void monitor(AMQP::TcpConnection* c, int fd, int flags) override {
        if (pipe < 0) pipe = fd;
        calls.push_back(std::string("monitor ") + (fd == pipe ? "pipe " : "socket ") + std::to_string(flags));
        LibEvHandler::monitor(c, fd, flags);
    }

    // the course without the watch requests that depend on timing (those with flags)
    std::vector<std::string> course() const {
        std::vector<std::string> out;
        for (auto const& call : calls) {
            if (call.rfind("monitor ", 0) == 0 && call.back() != '0') continue;
            if (call.rfind("negotiate", 0) == 0) continue;
            out.push_back(call);
        }
        return out;
    }
    // the course from the first call equal to the marker on
    std::vector<std::string> courseFrom(std::string const& marker) const {
        auto all = course();
        auto at = std::find(all.begin(), all.end(), marker);
        return std::vector<std::string>(at, all.end());
    }
};

// A broker played by a thread on a loopback socket: it runs the handshake with the
// given heartbeat and frame size, then the test's script.
class ScriptedPeer {
public:
    ScriptedPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~ScriptedPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }

    uint16_t port() const { return port_; }

    // handshake, then the script (which runs on the peer's thread)
    void start(uint16_t heartbeat, uint32_t frameMax, std::function<void(ScriptedPeer&)> script) {
        thread_ = std::thread([this, heartbeat, frameMax, script] {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 5000) <= 0) return;
            peer_ = ::accept(listener_, nullptr, nullptr);
            if (!receive()) return;
            AMQP::Table server;
            send(AMQP::ConnectionStartFrame(0, 9, server, "PLAIN", "en_US"));
            if (!receive()) return;
            send(AMQP::ConnectionTuneFrame(64, frameMax, heartbeat));
            if (!receive() || !receive()) return;
            send(AMQP::ConnectionOpenOKFrame());
            opened_ = Clock::now();
            open_ = true;
            script(*this);
        });
    }

    void send(AMQP::Frame const& frame) { write(Wire::serialise(frame)); }
    void write(std::string const& bytes) { ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void hangUp() {
        ::shutdown(peer_, SHUT_RDWR);
    }
    // drops the connection with a reset, unread input and all
    void reset() {
        linger abort{1, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(peer_);
        peer_ = -1;
    }

    // the next frame of the client (false on end of input, time-out or stop)
    bool receive(SentFrame* frame = nullptr, double seconds = 5) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (!reader_.available()) {
            if (stop_ || Clock::now() > deadline) return false;
            pollfd wait{peer_, POLLIN, 0};
            if (::poll(&wait, 1, 20) <= 0) continue;
            char buffer[4096];
            ssize_t got = ::recv(peer_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                eof_ = true;
                return false;
            }
            reader_.add(buffer, got);
        }
        SentFrame next = reader_.next();
        if (frame) *frame = next;
        return true;
    }

    // records the arrival of the client's frames until end of input or stop
    void listen(double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        SentFrame frame;
        while (Clock::now() < end && !stop_) {
            if (receive(&frame, 0.05)) {
                std::lock_guard<std::mutex> lock(mutex_);
                arrivals_.push_back({frame.type, Clock::now()});
            } else if (eof_) {
                return;
            }
        }
    }

    std::vector<std::pair<uint8_t, Clock::time_point>> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

    std::atomic<bool> open_{false};
    std::atomic<bool> eof_{false};
    std::atomic<bool> stop_{false};
    Clock::time_point opened_;

private:
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
    FrameReader reader_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<uint8_t, Clock::time_point>> arrivals_;
};

} // namespace Testing
