#pragma once
#include "base/event/watchers.h"
#include "network/tcp/tcpwatcher.h"

namespace Tavolen::Network {

// The watcher of a listening socket: every waiting connection becomes onConnect.
class TcpListenWatcher : public TcpWatcher, public Event::IoHandler {
public:
    TcpListenWatcher(Event::Loop* loop, TcpSocket* socket);
    ~TcpListenWatcher() override;

    bool detach() override;
    bool attach(Event::Loop* loop) override;

    void onReadable(int fd) override;

private:
    Event::IoWatcher io_;
};

} // namespace Tavolen::Network
