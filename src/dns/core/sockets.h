#pragma once
#include <list>
#include <memory>
#include <vector>
#include "dns/core/socket.h"
#include "dns/core/tcp.h"

namespace DNS {

class Query;

// A UDP socket towards name servers of one family. It is open only while
// lookups wait on it: the last subscriber leaving closes it, and the next query
// opens a new one (a new source port).
class Udp : public Socket, public Monitor {
public:
    Udp(Loop* loop, Socket::Handler* handler) : Socket(handler), loop_(loop) {}
    ~Udp() override;

    void reset() override { close(); }
    void notify() override;

    bool open(int version);
    void close();
    bool valid() const { return fd_ >= 0; }
    // sends the query to port 53 of the server; this socket, or null on failure
    Inbound* send(Ip const& server, Query const& query);

    // send and receive buffer sizes at the next open (0: the system's)
    void buffersize(unsigned long size) { buffersize_ = size; }
    unsigned long buffersize() const { return buffersize_; }
    int descriptor() const { return fd_; }

private:
    Loop* loop_;
    void* watch_ = nullptr;
    int fd_ = -1;
    unsigned long buffersize_ = 0;
};

// The sockets towards the name servers of one family: a few UDP sockets and
// the TCP connections.
class Sockets : public Watchable, public Tcp::Handler {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // a socket of the pool received something
        virtual void onActive(Sockets* sockets) = 0;
    };

    Sockets(Loop* loop, Handler* handler);
    ~Sockets() override;

    // grows the pool to that many UDP sockets (never shrinks it)
    void sockets(std::size_t count);
    std::size_t sockets() const { return udp_.size(); }
    void buffersize(unsigned long size);

    // sends over an idle UDP socket when there is one, else over the current one
    Inbound* datagram(Ip const& server, Query const& query);
    // a connection to the server for the connector, an existing one if it takes it
    Connecting* connect(Ip const& server, Connector* connector);
    // hands received answers to their lookups; gives how many finished
    std::size_t deliver(std::size_t maxcalls);
    // something waits to be delivered
    bool active() const;
    std::size_t connections() const { return tcp_.size(); }

    void onActive(Socket* socket) override;
    void onUnused(Tcp* connection) override;

private:
    Loop* loop_;
    Handler* handler_;
    std::list<Udp> udp_;
    Udp* current_;
    std::vector<std::shared_ptr<Tcp>> tcp_;
};

} // namespace DNS
