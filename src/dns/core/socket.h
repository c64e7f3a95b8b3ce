#pragma once
#include <cstddef>
#include <deque>
#include <set>
#include <vector>
#include "dns/core/ip.h"
#include "dns/core/loop.h"

struct sockaddr_storage;

struct sockaddr;

namespace DNS {

class Response;
class Tcp;

// Receives the answers of a socket on which a lookup waits. Both operations
// give true when the lookup finished, so that the core frees its slot.
class Processor {
public:
    virtual ~Processor() = default;
    virtual bool onReceived(Ip const& server, Response const& response) = 0;
    // the connection closed before the answer came
    virtual bool onLost(Ip const& server) = 0;
};

// Waits for a TCP connection to a name server.
class Connector {
public:
    virtual ~Connector() = default;
    virtual bool onConnected(Ip const& server, Tcp* connection) = 0;
    virtual bool onFailure(Ip const& server) = 0;
};

// The handle a connector holds while it waits for a connection.
class Connecting {
public:
    virtual ~Connecting() = default;
    virtual void unsubscribe(Connector* connector) = 0;
};

// The lookups that wait for answers on one socket, by identifier and server.
class Inbound {
public:
    Inbound() = default;
    Inbound(Inbound const&) = delete;
    Inbound& operator=(Inbound const&) = delete;
    virtual ~Inbound() = default;

    void subscribe(Processor* processor, Ip const& server, unsigned short id);
    // the last subscriber leaving resets the socket (which may release it)
    void unsubscribe(Processor* processor, Ip const& server, unsigned short id);
    std::size_t subscribers() const { return subscribers_.size(); }

    // called when the last subscriber has gone
    virtual void reset() = 0;

protected:
    struct Subscription {
        unsigned short id;
        Ip server;
        Processor* processor;
        bool operator<(Subscription const& that) const;
    };
    std::set<Subscription> subscribers_;
};

// A socket that queues what it receives and hands it to its subscribers when
// the core asks (never from inside its own read callback).
class Socket : public Inbound, public Watchable {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // the socket has something to deliver
        virtual void onActive(Socket* socket) = 0;
    };

    explicit Socket(Handler* handler) : handler_(handler) {}

    // queues a received message (senders of other families are dropped)
    void add(sockaddr const* sender, std::vector<unsigned char>&& bytes, bool cut = false);
    void add(Ip const& sender, std::vector<unsigned char>&& bytes, bool cut = false);

    virtual void onReceivedId(unsigned short) {}
    // hands queued answers to their subscribers until maxcalls lookups finished;
    // gives how many finished
    virtual std::size_t process(std::size_t maxcalls);
    // something waits to be processed
    virtual bool active() const { return !received_.empty(); }

protected:
    struct Received {
        Ip sender;
        std::vector<unsigned char> bytes;
        // the datagram was longer than the receive buffer
        bool cut;
    };

    Handler* handler_;
    std::deque<Received> received_;
};

// Fills in the address of a name server at port 53; returns its length.
unsigned int nameServerAddress(Ip const& server, sockaddr_storage* address);

} // namespace DNS
