/*
 * Turns socket readiness from the event loop into recorded queries and writes back the bytes the
 * script chooses. onReadable() drains the UDP socket, accepts connections, or hands a connected
 * descriptor to readTcp(), which cuts the stream into messages. Both transports meet in
 * received(), which stores the query and then runs the script, which may call reply(), raw() or
 * close(). The connection map, keyed by descriptor, ties a TCP query to its socket and must be
 * looked up again after the script has run.
 */
#include "responder.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Testing {

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

namespace {

sockaddr_in endpoint(std::string const& address, unsigned short port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return in;
}

// The socket is non-blocking because the read and accept loops below end on the failed call that
// reports nothing left.
int bound(std::string const& address, int type) {
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in = endpoint(address, 53);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) < 0) {
        // close() may overwrite errno, so the bind error is kept first.
        int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot bind " + address + ":53: " + std::strerror(error));
    }
    return fd;
}

} // namespace

Responder::Responder(Tavolen::Event::Loop* loop, std::string const& address, bool tcp)
    : loop_(loop), address_(address) {
    udp_ = bound(address, SOCK_DGRAM);
    udpWatcher_ = std::make_unique<Tavolen::Event::IoWatcher>(loop_, this, udp_, 1);
    if (tcp) {
        listen_ = bound(address, SOCK_STREAM);
        ::listen(listen_, 64);
        listenWatcher_ = std::make_unique<Tavolen::Event::IoWatcher>(loop_, this, listen_, 1);
    }
}

Responder::~Responder() {
    // Watchers go before the descriptors they were made for are closed.
    udpWatcher_.reset();
    listenWatcher_.reset();
    for (auto& [fd, connection] : connections_map_) {
        connection.watcher.reset();
        ::close(fd);
    }
    if (udp_ >= 0) ::close(udp_);
    if (listen_ >= 0) ::close(listen_);
}

std::size_t Responder::count(bool tcp) const {
    std::size_t n = 0;
    for (auto const& query : queries_) n += query.tcp == tcp;
    return n;
}

void Responder::onReadable(int fd) {
    if (fd == udp_) {
        while (true) {
            // 65536 bytes exceed the largest UDP payload over IPv4 (65507), so a datagram is not
            // cut short.
            Wire::Bytes buffer(65536);
            sockaddr_storage sender{};
            socklen_t length = sizeof sender;
            ssize_t got = recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (got <= 0) return;
            buffer.resize(std::size_t(got));
            received(std::move(buffer), false, sender, -1);
        }
    }
    if (fd == listen_) {
        while (true) {
            int connection = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (connection < 0) return;
            ++connections_;
            auto& entry = connections_map_[connection];
            entry.ordinal = connections_;
            entry.watcher = std::make_unique<Tavolen::Event::IoWatcher>(loop_, this, connection, 1);
        }
    }
    readTcp(fd);
}

void Responder::readTcp(int fd) {
    auto found = connections_map_.find(fd);
    if (found == connections_map_.end()) return;
    unsigned char chunk[4096];
    while (true) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
            found->second.watcher.reset();
            ::close(fd);
            connections_map_.erase(found);
            return;
        }
        found->second.buffer.insert(found->second.buffer.end(), chunk, chunk + got);
    }
    auto& buffer = found->second.buffer;
    while (buffer.size() >= 2) {
        // DNS over TCP puts a two-byte big-endian length first: 0x01 0x2c means 300, and the
        // message is taken once 302 bytes are buffered.
        std::size_t length = std::size_t(buffer[0] << 8 | buffer[1]);
        if (buffer.size() < length + 2) break;
        Wire::Bytes message(buffer.begin() + 2, buffer.begin() + 2 + long(length));
        // The message leaves the buffer before the script runs, because the script may close the
        // connection and so destroy the buffer.
        buffer.erase(buffer.begin(), buffer.begin() + 2 + long(length));
        received(std::move(message), true, sockaddr_storage{}, fd);
        // After a close() from the script the buffer reference is dead, so the loop must end here.
        if (!connections_map_.count(fd)) return;
    }
}

void Responder::received(Wire::Bytes bytes, bool tcp, sockaddr_storage const& sender, int connection) {
    std::size_t ordinal = tcp ? connections_map_[connection].ordinal : 0;
    queries_.push_back(Query{std::move(bytes), now(), tcp, sender, connection, ordinal});
    // A copy, since a reference into queries_ would dangle if the vector grew while the script
    // runs.
    Query query = queries_.back();
    if (script) script(*this, query);
}

void Responder::reply(Query const& query, Wire::Bytes const& bytes) {
    if (!query.tcp) {
        sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr const*>(&query.sender), sizeof(sockaddr_in));
        return;
    }
    Wire::Bytes framed;
    Wire::put16(framed, unsigned(bytes.size()));
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    raw(query, framed);
}

// A short-lived socket bound to the other address gives the answer a source the client did not
// ask. This needs a UDP query: a TCP one carries a zeroed sender.
void Responder::replyFrom(std::string const& address, Query const& query, Wire::Bytes const& bytes) {
    int fd = bound(address, SOCK_DGRAM);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr const*>(&query.sender), sizeof(sockaddr_in));
    ::close(fd);
}

void Responder::raw(Query const& query, Wire::Bytes const& bytes) {
    // UDP queries carry connection -1, which is no key of the map, so they end here, as does a
    // query whose connection was closed.
    if (!connections_map_.count(query.connection)) return;
    ::send(query.connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void Responder::close(Query const& query) {
    auto found = connections_map_.find(query.connection);
    if (found == connections_map_.end()) return;
    found->second.watcher.reset();
    ::close(found->first);
    connections_map_.erase(found);
}

} // namespace Testing
