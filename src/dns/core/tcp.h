#pragma once
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <vector>
#include "dns/core/query.h"
#include "dns/core/socket.h"

namespace DNS {

// The status flags of a descriptor, read once and changed by add and remove.
class FcntlFlags {
public:
    explicit FcntlFlags(int fd);
    virtual ~FcntlFlags() = default;
    bool add(int flags);
    bool remove(int flags);

private:
    int fd_;
    int flags_;
};

// Makes a descriptor blocking for its lifetime.
class Blocking {
public:
    explicit Blocking(int fd) : flags_(fd) { flags_.remove(O_NONBLOCK); }
    Blocking(Blocking const&) = delete;
    Blocking& operator=(Blocking const&) = delete;
    ~Blocking() { flags_.add(O_NONBLOCK); }

private:
    FcntlFlags flags_;
};

// One TCP connection to port 53 of a name server, shared by the lookups whose
// UDP answers were truncated. Messages travel with a 2-byte length prefix.
class Tcp : public Socket, public Monitor, public Connecting {
public:
    class Handler : public Socket::Handler {
    public:
        // the connection has neither subscribers nor waiting connectors
        virtual void onUnused(Tcp* connection) = 0;
    };

    enum State { connecting = 0, failed = 1, connected = 2, lost = 3 };

    // starts a non-blocking connect; throws when that cannot even start
    Tcp(Loop* loop, Ip const& server, Handler* handler);
    ~Tcp() override;

    void reset() override;
    void onReceivedId(unsigned short id) override;
    std::size_t process(std::size_t maxcalls) override;
    bool active() const override;
    void notify() override;
    void unsubscribe(Connector* connector) override;

    using Inbound::subscribe;
    // waits for the connection (told in the next delivery); null when the
    // connection failed or was lost: such a connection takes nobody new
    Connecting* subscribe(Connector* connector);
    // sends a query, or parks it while one with the same identifier is in
    // flight; null when it cannot be sent
    Tcp* send(Query const& query);

    Ip const& server() const { return server_; }
    State state() const { return state_; }
    int descriptor() const { return fd_; }

    // closes the descriptor and forgets every subscriber, connector and the
    // owner: the connection makes no further calls (its pool is going)
    void close();

private:
    bool sendimpl(Query const& query);
    void upgrade();
    void fail(State state);

    Loop* loop_;
    Ip server_;
    int fd_ = -1;
    unsigned char prefix_[2] = {0, 0};
    std::vector<unsigned char> body_;
    std::size_t transferred_ = 0;
    void* watch_ = nullptr;
    State state_ = connecting;
    std::set<unsigned short> inflight_;
    std::multimap<unsigned short, Query> parked_;
    std::deque<Connector*> waiting_;
    Handler* owner_;
};

} // namespace DNS
