#pragma once
#include "base/event/watchers.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcpwatcher.h"

namespace Tavolen::Network {

// The watcher of a connect under way: waits for the descriptor to become
// writable, or for the time-out. Bytes written meanwhile are kept and sent
// after the connection is made.
class TcpConnectWatcher : public TcpWatcher, public Event::IoHandler, public Event::TimerHandler {
public:
    // starts at once on the loop (required); time-out in seconds
    TcpConnectWatcher(Event::Loop* loop, TcpSocket* socket, double timeout);
    ~TcpConnectWatcher() override;

    bool detach() override;
    bool attach(Event::Loop* loop) override;
    bool close() override;
    using TcpWatcher::write;
    std::size_t write(void const* data, std::size_t size, bool buffered) override;

    void onWritable(int fd) override;
    void onExpired() override;

    // the bytes written while connecting
    Buffer& output() { return output_; }

private:
    Event::IoWatcher io_;
    Event::TimerWatcher timer_;
    Buffer output_;
    bool closing_ = false;
    // seconds that were left when the watcher was detached; negative when attached
    double remaining_ = -1.0;
};

} // namespace Tavolen::Network
