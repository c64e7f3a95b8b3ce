#pragma once
// Monitors that follow the host's addresses and hand every new set to a handler on
// the loop's thread: through the kernel's notification socket where it can be had,
// otherwise by collecting the set again at an interval.
#include <memory>
#include "network/localips/localips.h"
#include "base/event/watchers.h"

namespace Tavolen::Event {
class Loop;
}

namespace Net {

class IpMonitor {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // the new set, valid during the call only
        virtual void onIpsChanged(LocalIps const& ips) = 0;
    };

    explicit IpMonitor(Handler* handler) : handler_(handler) {}
    IpMonitor(IpMonitor const&) = delete;
    IpMonitor& operator=(IpMonitor const&) = delete;
    virtual ~IpMonitor() = default;

protected:
    Handler* handler_;
};

// Collects the set at an interval and reports it when it differs from the set it
// reported last (or collected at its start).
class PollingIpMonitor : public IpMonitor, private Tavolen::Event::TimerHandler {
public:
    PollingIpMonitor(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, double interval = 60.0);
    ~PollingIpMonitor() override = default;

private:
    void onExpired() override;

    LocalIps last_;
    Tavolen::Event::TimerWatcher timer_;
};

// Listens to the kernel's interface-address notifications (IPv4 and IPv6) and reports
// a fresh set for every batch of them, whether the set changed or not.
class NetlinkIpMonitor : public IpMonitor, private Tavolen::Event::IoHandler {
public:
    // told when the kernel has closed the socket; the monitor is silent from then on
    // and may be destroyed inside the call
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void onClosed(NetlinkIpMonitor* monitor) = 0;
    };

    // throws std::runtime_error "failed to create netlink socket" or "failed to bind
    // to netlink socket"
    NetlinkIpMonitor(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, Owner* owner = nullptr);
    // over a descriptor that the monitor takes over (made non-blocking here)
    NetlinkIpMonitor(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, int fd, Owner* owner);
    ~NetlinkIpMonitor() override;

    // the socket, -1 once the kernel closed it
    int fd() const { return fd_; }

private:
    void onReadable(int fd) override;

    int fd_;
    Owner* owner_;
    Tavolen::Event::IoWatcher watcher_;
};

// The monitor in use: the netlink monitor, or the polling one where that cannot be
// set up or when the kernel closes its socket.
class IpMonitorWrapper : private NetlinkIpMonitor::Owner {
public:
    IpMonitorWrapper(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, double interval = 60.0);
    IpMonitorWrapper(IpMonitorWrapper const&) = delete;
    IpMonitorWrapper& operator=(IpMonitorWrapper const&) = delete;
    virtual ~IpMonitorWrapper() = default;

    IpMonitor const* monitor() const { return monitor_.get(); }

protected:
    // a netlink monitor over a descriptor that stands for the kernel's socket (tests)
    IpMonitorWrapper(Tavolen::Event::Loop* loop, IpMonitor::Handler* handler, double interval, int fd);

private:
    void onClosed(NetlinkIpMonitor* monitor) override;

    Tavolen::Event::Loop* loop_;
    IpMonitor::Handler* handler_;
    double interval_;
    std::unique_ptr<IpMonitor> monitor_;
};

} // namespace Net
