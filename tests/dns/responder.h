#pragma once
// A scripted name server for the tests: UDP and (optionally) TCP on port 53 of
// one loopback address, on the test's own event loop. What it answers is up to
// the test's script; by default it stays silent.
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "wire.h"

namespace Testing {

class Responder : public Tavolen::Event::IoHandler {
public:
    struct Query {
        Wire::Bytes bytes;
        double time;
        bool tcp;
        // UDP: the sender; TCP: the connection's descriptor
        sockaddr_storage sender;
        int connection;
        // TCP: the number of the connection in accept order, from 1
        std::size_t ordinal;
        std::string name() const { return Wire::questionName(bytes); }
    };

    Responder(Tavolen::Event::Loop* loop, std::string const& address, bool tcp = true);
    ~Responder() override;

    std::string const& address() const { return address_; }
    std::vector<Query> const& queries() const { return queries_; }
    std::size_t count(bool tcp) const;
    // TCP connections accepted so far
    std::size_t connections() const { return connections_; }

    // called for each query received
    std::function<void(Responder&, Query const&)> script;

    // answers over the transport the query came by
    void reply(Query const& query, Wire::Bytes const& bytes);
    // answers a UDP query from another address of ours (port 53 there)
    void replyFrom(std::string const& address, Query const& query, Wire::Bytes const& bytes);
    // writes raw bytes on a query's TCP connection, or closes it
    void raw(Query const& query, Wire::Bytes const& bytes);
    void close(Query const& query);

    void onReadable(int fd) override;

private:
    void readTcp(int fd);
    void received(Wire::Bytes bytes, bool tcp, sockaddr_storage const& sender, int connection);

    Tavolen::Event::Loop* loop_;
    std::string address_;
    int udp_ = -1;
    int listen_ = -1;
    std::unique_ptr<Tavolen::Event::IoWatcher> udpWatcher_;
    std::unique_ptr<Tavolen::Event::IoWatcher> listenWatcher_;
    struct Connection {
        std::unique_ptr<Tavolen::Event::IoWatcher> watcher;
        Wire::Bytes buffer;
        std::size_t ordinal;
    };
    std::map<int, Connection> connections_map_;
    std::vector<Query> queries_;
    std::size_t connections_ = 0;
};

// Seconds since the epoch, as the resolver core counts time.
double now();

} // namespace Testing
