#pragma once
// A scripted TCP peer on loopback for the HTTP client tests: every accepted connection
// runs the session function on a thread of its own with a blocking socket. Sessions
// see stopping() and give up when the peer goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Testing {

class Peer {
public:
    using Session = std::function<void(Peer& peer, int fd)>;

    explicit Peer(Session session, char const* address = "127.0.0.1") : session_(std::move(session)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sin.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(listener_, 64);
        socklen_t length = sizeof sin;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &length);
        port_ = ntohs(sin.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    Peer(Peer const&) = delete;
    Peer& operator=(Peer const&) = delete;
    ~Peer() {
        stop_ = true;
        acceptor_.join();
        for (auto& thread : sessions_) thread.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    bool stopping() const { return stop_; }

    // reads up to the empty line of a request header (records it); false when the
    // client closed or the peer stops first
    bool readHeader(int fd) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!readable(fd)) return false;
            char piece[4096];
            ssize_t got = ::recv(fd, piece, sizeof piece, 0);
            if (got <= 0) return false;
            request.append(piece, size_t(got));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        return true;
    }
    // reads exactly n bytes
    std::string read(int fd, size_t n) {
        std::string data;
        while (data.size() < n && readable(fd)) {
            char piece[512];
            ssize_t got = ::recv(fd, piece, std::min(sizeof piece, n - data.size()), 0);
            if (got <= 0) break;
            data.append(piece, size_t(got));
        }
        return data;
    }
    static void send(int fd, std::string const& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += size_t(n);
        }
    }
    // waits until the client closes (or the peer stops), dropping what it sends
    void drain(int fd) {
        while (readable(fd)) {
            char piece[4096];
            if (::recv(fd, piece, sizeof piece, 0) <= 0) return;
        }
    }
    void pause(int milliseconds) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!stop_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int accepted() const { return accepted_; }

private:
    // waits for input in small steps so that the peer can stop
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            sessions_.emplace_back([this, fd] {
                session_(*this, fd);
                ::close(fd);
            });
        }
    }

    Session session_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

} // namespace Testing
