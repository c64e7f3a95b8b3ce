#include "network/localips/ipmonitor.h"
#include <cerrno>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Net {

// --- PollingIpMonitor

PollingIpMonitor::PollingIpMonitor(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, double interval)
    : IpMonitor(handler), timer_(loop, this, interval, interval) {}

void PollingIpMonitor::onExpired() {
    LocalIps now;
    if (now == last_) return;
    last_ = now;
    handler_->onIpsChanged(last_);
}

// --- NetlinkIpMonitor

namespace {

int netlinkSocket() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) throw std::runtime_error("failed to create netlink socket");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("failed to bind to netlink socket");
    }
    return fd;
}

int nonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

} // namespace

NetlinkIpMonitor::NetlinkIpMonitor(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, Owner* owner)
    : NetlinkIpMonitor(loop, handler, netlinkSocket(), owner) {}

NetlinkIpMonitor::NetlinkIpMonitor(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, int fd, Owner* owner)
    : IpMonitor(handler), fd_(nonBlocking(fd)), owner_(owner), watcher_(loop, this, fd, EV_READ) {}

NetlinkIpMonitor::~NetlinkIpMonitor() {
    watcher_.stop();
    if (fd_ >= 0) ::close(fd_);
}

void NetlinkIpMonitor::onReadable(int) {
    // the messages are not parsed: any notification is a change. Read what is
    // pending without ever blocking the loop.
    char buffer[4096];
    bool first = true;
    while (true) {
        ssize_t result = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (result == 0 && first) {
            // the kernel closed the socket: silent from now on
            watcher_.stop();
            ::close(fd_);
            fd_ = -1;
            // the owner may destroy this monitor: nothing is touched after the call
            if (owner_) owner_->onClosed(this);
            return;
        }
        first = false;
        if (result < 0 && errno == EINTR) continue;
        // a short read, nothing more pending, or a failure (an overrun of the
        // socket's buffer counts as a change too)
        if (result < ssize_t(sizeof buffer)) break;
    }
    LocalIps ips;
    handler_->onIpsChanged(ips);
}

// --- IpMonitorWrapper

IpMonitorWrapper::IpMonitorWrapper(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, double interval)
    : loop_(loop), handler_(handler), interval_(interval) {
    try {
        NetlinkIpMonitor::Owner* self = this;
        monitor_ = std::make_unique<NetlinkIpMonitor>(loop, handler, self);
    } catch (std::runtime_error const&) {
        monitor_ = std::make_unique<PollingIpMonitor>(loop, handler, interval);
    }
}

IpMonitorWrapper::IpMonitorWrapper(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, double interval, int fd)
    : loop_(loop), handler_(handler), interval_(interval) {
    NetlinkIpMonitor::Owner* self = this;
    monitor_ = std::make_unique<NetlinkIpMonitor>(loop, handler, fd, self);
}

void IpMonitorWrapper::onClosed(NetlinkIpMonitor*) {
    // the kernel's notifications are gone: follow the addresses by polling
    monitor_ = std::make_unique<PollingIpMonitor>(loop_, handler_, interval_);
}

} // namespace Net
