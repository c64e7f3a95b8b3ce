#include "dns/core/sockets.h"
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "dns/core/query.h"

namespace DNS {

Udp::~Udp() {
    close();
}

bool Udp::open(int version) {
    if (fd_ >= 0) return true;
    fd_ = ::socket(version == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (buffersize_ != 0) {
        int size = int(buffersize_);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    watch_ = loop_->add(fd_, 1, this);
    return true;
}

void Udp::close() {
    if (fd_ < 0) return;
    if (watch_) loop_->remove(watch_, fd_, this);
    watch_ = nullptr;
    ::close(fd_);
    fd_ = -1;
}

Inbound* Udp::send(Ip const& server, Query const& query) {
    if (!open(server.version())) return nullptr;
    sockaddr_storage address;
    socklen_t length = nameServerAddress(server, &address);
    ssize_t sent = ::sendto(fd_, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
    return sent < 0 ? nullptr : this;
}

void Udp::notify() {
    while (fd_ >= 0) {
        std::vector<unsigned char> buffer(EDNSPacketSize);
        sockaddr_storage sender{};
        socklen_t length = sizeof sender;
        // MSG_TRUNC gives the real length of a datagram longer than the buffer
        ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 1) return;
        bool cut = std::size_t(got) > buffer.size();
        if (!cut) buffer.resize(std::size_t(got));
        add(reinterpret_cast<sockaddr*>(&sender), std::move(buffer), cut);
    }
}

Sockets::Sockets(Loop* loop, Handler* handler) : loop_(loop), handler_(handler) {
    udp_.emplace_back(loop_, this);
    current_ = &udp_.front();
}

Sockets::~Sockets() {
    // a delivery further up the stack may still hold connections: they must make
    // no call into this pool or its lookups any more
    for (auto& connection : tcp_) connection->close();
}

void Sockets::sockets(std::size_t count) {
    while (udp_.size() < count) {
        udp_.emplace_back(loop_, this);
        udp_.back().buffersize(udp_.front().buffersize());
    }
}

void Sockets::buffersize(unsigned long size) {
    for (auto& udp : udp_) udp.buffersize(size);
}

Inbound* Sockets::datagram(Ip const& server, Query const& query) {
    for (auto& udp : udp_) {
        if (udp.subscribers() != 0) continue;
        current_ = &udp;
        return udp.send(server, query);
    }
    return current_->send(server, query);
}

Connecting* Sockets::connect(Ip const& server, Connector* connector) {
    for (auto& connection : tcp_) {
        if (connection->server() != server) continue;
        if (Connecting* handle = connection->subscribe(connector)) return handle;
    }
    std::shared_ptr<Tcp> connection;
    try {
        connection = std::make_shared<Tcp>(loop_, server, this);
    } catch (std::runtime_error const&) {
        return nullptr;
    }
    tcp_.push_back(connection);
    return connection->subscribe(connector);
}

std::size_t Sockets::deliver(std::size_t maxcalls) {
    Watcher watcher(this);
    std::size_t total = 0;
    for (auto& udp : udp_) {
        if (total >= maxcalls) return total;
        total += udp.process(maxcalls - total);
        if (!watcher.valid()) return total;
    }
    // connections may leave the pool meanwhile; the copy keeps them alive
    auto connections = tcp_;
    for (auto& connection : connections) {
        if (total >= maxcalls) return total;
        total += connection->process(maxcalls - total);
        if (!watcher.valid()) return total;
    }
    return total;
}

bool Sockets::active() const {
    for (auto const& udp : udp_)
        if (udp.active()) return true;
    for (auto const& connection : tcp_)
        if (connection->active()) return true;
    return false;
}

void Sockets::onActive(Socket*) {
    handler_->onActive(this);
}

void Sockets::onUnused(Tcp* connection) {
    std::erase_if(tcp_, [connection](std::shared_ptr<Tcp> const& held) { return held.get() == connection; });
}

} // namespace DNS
