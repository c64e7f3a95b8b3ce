#pragma once
// A small blocking pump that drives an AMQP connection over a loopback TCP
// socket, for the tests and benchmarks against a real broker: what the
// connection sends is collected and written out before each wait, and what
// arrives is parsed as it comes.
#include "amqp/connection.h"
#include "amqp/connectionhandler.h"
#include "amqp/login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace Testing {

class SocketPump : public AMQP::ConnectionHandler {
public:
    bool ready = false;
    bool closed = false;
    std::string error;
    std::unique_ptr<AMQP::Connection> connection;

    SocketPump(std::string const& host, int port, std::string const& user, std::string const& password,
               std::string const& vhost) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to the broker at " + host + ":" + std::to_string(port));
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connection = std::make_unique<AMQP::Connection>(this, AMQP::Login(user, password), vhost);
    }
    ~SocketPump() override {
        connection.reset();
        flushOut();
        ::close(fd_);
    }

    void onData(AMQP::Connection*, char const* data, uint64_t size) override { out_.append(data, size); }
    void onReady(AMQP::Connection*) override { ready = true; }
    void onError(AMQP::Connection*, char const* message) override { error = message; }
    void onClosed(AMQP::Connection*) override { closed = true; }

    // Pumps until the condition holds or the time is up; returns the condition.
    bool run(std::function<bool()> const& until, int milliseconds = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!until()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !step(static_cast<int>(left.count()))) return until();
        }
        step(0);
        return true;
    }

    // One round: writes what it can, reads what arrives within the time and
    // parses it. False when the connection is gone.
    bool step(int milliseconds) {
        pollfd p{fd_, static_cast<short>(POLLIN | (out_.size() > sent_ ? POLLOUT : 0)), 0};
        int n = ::poll(&p, 1, milliseconds);
        if (n < 0) return false;
        if (p.revents & POLLOUT) {
            ssize_t sent = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN) {
                error = "send failed";
                return false;
            }
            if (sent > 0) sent_ += static_cast<size_t>(sent);
            if (sent_ == out_.size()) {
                out_.clear();
                sent_ = 0;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                if (error.empty()) error = "connection lost";
                return false;
            }
            if (got > 0) {
                in_.append(chunk, static_cast<size_t>(got));
                uint64_t used = connection ? connection->parse(in_.data(), in_.size()) : in_.size();
                in_.erase(0, used);
            }
        }
        return true;
    }

    // Bytes waiting to be written.
    size_t backlog() const { return out_.size() - sent_; }

private:
    void flushOut() {
        while (backlog() > 0 && step(1000)) {
        }
    }

    int fd_ = -1;
    size_t sent_ = 0;
    std::string in_;
    std::string out_;
};

} // namespace Testing
