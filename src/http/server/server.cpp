#include "http/server/server.h"
#include <stdexcept>
#include <string>
#include "base/event/loop.h"
#include "dns/ip.h"
#include "http/server/connection.h"
#include "http/server/header.h"
#include "network/netaddress.h"
#include "network/tcpsocket.h"

namespace Tavolen::Httpd {

Server::Server(Event::Loop* loop, OpenSSL::SslContext* context, Httpd::Handler* handler, int maximum)
    : loop_(loop), context_(context), handler_(handler), maximum_(maximum > 0 ? maximum : 0), sync_(loop, this) {
    // the wake-up alone never keeps the loop running
    loop_->unref();
}

Server::~Server() {
    close();
    loop_->ref();
    sync_.stop();
}

bool Server::listen(DNS::Ip const& address, std::uint16_t port, bool secure) {
    if (secure && !context_) return false;
    auto* socket = new Network::TcpSocket(loop_, this);
    if (!socket->listen(address, port, false)) {
        delete socket;
        return false;
    }
    (secure ? secure_ : plain_).push_back(socket);
    return true;
}

void Server::close() {
    for (auto* socket : plain_) delete socket;
    for (auto* socket : secure_) delete socket;
    plain_.clear();
    secure_.clear();
}

std::uint16_t Server::port(bool secure) const {
    auto const& list = secure ? secure_ : plain_;
    std::uint16_t standard = secure ? 443 : 80, last = 0;
    for (auto* socket : list) {
        last = Network::SocketAddress(*socket).port();
        if (last == standard) return last;
    }
    return last;
}

void Server::decrement() {
    std::int64_t before = count_.fetch_sub(1);
    if (maximum_ && before == maximum_) sync_.synchronize();
}

void Server::onConnect(Network::TcpSocket* listener) {
    bool secure = false;
    for (auto* socket : secure_)
        if (socket == listener) secure = true;
    Httpd::Handler* handler = secure_.empty() || secure ? handler_ : this;
    try {
        new Connection(this, loop_, *listener, secure ? context_ : nullptr, handler);
    } catch (std::runtime_error const&) {
        return;
    }
    std::int64_t count = ++count_;
    if (maximum_ && count >= maximum_) {
        for (auto* socket : plain_) socket->detach();
        for (auto* socket : secure_) socket->detach();
    }
}

void Server::onSynchronize() {
    if (maximum_ && count_ >= maximum_) return;
    for (auto* socket : plain_) socket->resume();
    for (auto* socket : secure_) socket->resume();
}

Receiver* Server::onFetch(Connection* connection, Header const& header) {
    Features features(header);
    std::string location = "https://";
    try {
        char const* host = header.get("host");
        if (!host) throw std::runtime_error("no host header set");
        std::string value(host);
        location += value.substr(0, value.find(':'));
    } catch (std::runtime_error const&) {
        connection->close(features, 404, "");
        return nullptr;
    }
    std::uint16_t port = this->port(true);
    if (port != 443) location += ":" + std::to_string(port);
    location.append(header.resource().data(), header.resource().length());

    connection->result(features, 301);
    connection->date();
    connection->header("content-length", "0");
    connection->header("connection", "close");
    connection->header("cache-control", "no-cache");
    connection->header("location", location.c_str());
    connection->buffer("\r\n", 2);
    connection->flush();
    connection->close();
    return nullptr;
}

Collector* Server::onHeader(Connection*, Header const&) { return nullptr; }

Endpoint* Server::onConnect(Connection*, Header const&) { return nullptr; }

} // namespace Tavolen::Httpd
