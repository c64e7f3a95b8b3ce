#pragma once
// A TcpHandler that drives its connections from a libev loop: io watchers for the
// descriptors they ask to have watched, and one timer per connection that sends
// heartbeats and closes a connection whose broker has gone silent.
#include <cstdint>
#include <list>
#include <memory>

#include "amqp/tcp/tcpconnection.h"
#include "amqp/tcp/tcphandler.h"

struct ev_loop;

namespace AMQP {

class LibEvHandler : public TcpHandler {
public:
    // startup: how long a connection may take from the first watch to the end of its
    // handshake (60 seconds unless a test asks for less)
    explicit LibEvHandler(struct ev_loop* loop, double startup = 60.0);
    LibEvHandler(LibEvHandler const&) = delete;
    LibEvHandler& operator=(LibEvHandler const&) = delete;
    ~LibEvHandler() override;

    uint16_t onNegotiate(TcpConnection* connection, uint16_t interval) override;
    void onDetached(TcpConnection* connection) override;
    void monitor(TcpConnection* connection, int fd, int flags) override;

    // A graceful close of the connection, begun or about to begin, ends within the
    // seconds: past them the connection is closed at once, as a silent broker's is. A
    // broker that blocks the connection (a memory or disk alarm) never answers a close,
    // and its heartbeats go on. Nothing happens for a connection the handler no longer
    // drives; the bound keeps no loop running.
    void bound(TcpConnection* connection, double seconds);

    // the heartbeat step of an interval: half of it, at least 1 second
    static uint16_t step(uint16_t interval) { return interval / 2 < 1 ? 1 : interval / 2; }

private:
    class Watchable {
    public:
        virtual ~Watchable() = default;
        virtual void onActive(int fd, int events) = 0;
        virtual void onExpired() = 0;
    };
    class Watcher;
    class Wrapper;

    Wrapper* wrapper(TcpConnection* connection);

    struct ev_loop* _loop;
    double _startup;
    std::list<std::unique_ptr<Wrapper>> _wrappers;
};

} // namespace AMQP
