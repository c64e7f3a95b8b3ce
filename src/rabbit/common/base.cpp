#include "rabbit/common/base.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include "config/sections/rabbit.h"

namespace Rabbit {

double Base::closeLimit = 3.0;

namespace {

// 0 (or less) sets no bound on unconfirmed publishes
uint64_t limit(int64_t throttle) {
    return throttle <= 0 ? std::numeric_limits<uint64_t>::max() : uint64_t(throttle);
}

} // namespace

Base::Base(Parent* parent, Config::Rabbit const& rabbit, Config::Email const* email)
    : parent_(parent),
      loop_(),
      adapter_(loop_.loop(), rabbit.address(), rabbit.verify(), this),
      rabbit_(rabbit),
      email_(email),
      connection_(&adapter_, rabbit.address()),
      channel_(&connection_),
      reliable_(channel_, limit(rabbit.throttle())),
      wakeup_(&loop_, this) {
    // mandatory publishes that no queue takes come back as failures
    reliable_.trackReturns();
}

Base::~Base() {
    wakeup_.stop();
    // the members go in reverse order: the reliable channel (its pending results
    // are dropped), the channel, the connection, the adapter's records, the loop
}

void Base::run() {
    wakeup_.start(&loop_);
    // the hand-overs, acknowledgements and reports of one round wake their loops once
    loop_.gatherWakeups();
    loop_.run();
}

namespace {

// "address:port" of the local end of a socket; throws with the system's text
std::string socketAddress(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (fd < 0) throw std::runtime_error(strerror(EBADF));
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) throw std::runtime_error(strerror(errno));
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    void const* where = nullptr;
    if (address.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        where = &in->sin_addr;
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&address);
        where = &in->sin6_addr;
        port = ntohs(in->sin6_port);
    } else {
        throw std::runtime_error(strerror(EAFNOSUPPORT));
    }
    if (!inet_ntop(address.ss_family, where, host, sizeof(host))) throw std::runtime_error(strerror(errno));
    return std::string(host) + ":" + std::to_string(port);
}

} // namespace

std::string Base::localAddress() {
    std::lock_guard<std::mutex> guard(addressLock_);
    if (address_.empty()) throw std::runtime_error(strerror(ENOTCONN));
    return address_;
}

void Base::onReady(AMQP::TcpConnection* connection) {
    std::string address;
    try {
        address = socketAddress(connection->fileno());
    } catch (std::exception const&) {
        // none to tell: localAddress() says so
    }
    std::lock_guard<std::mutex> guard(addressLock_);
    address_ = std::move(address);
}

void Base::onDetached(AMQP::TcpConnection*) {
    std::lock_guard<std::mutex> guard(addressLock_);
    address_.clear();
}

void Base::onError(AMQP::TcpConnection* connection, char const* message) {
    (void)connection;
    wakeup_.stop();
    parent_->report(message);
}

} // namespace Rabbit
