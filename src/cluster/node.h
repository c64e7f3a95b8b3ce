#pragma once
// The other members of the cluster (`Node`): the presence record a member announced,
// the sending IP addresses it owns and when it was last heard from; and the broker
// connection (`NodeConnection`) through which a message is forwarded straight into a
// member's outbox queue. Forwards are confirmed: a forward's completion hears true only
// once the member's broker has taken the message into a queue, and false when it
// refused it, returned it (no such queue), or the connection ended first. Main loop.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "amqp/confirms/reliable.h"
#include "amqp/fields/metadata.h"
#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "cluster/handler.h"
#include "dns/resolver/ipaddress.h"
#include "rabbit/common/libev.h"

namespace Tavolen::Event {
class Loop;
}

namespace Cluster {

// Hears whether the member's broker confirmed a forwarded message; called exactly once,
// on the loop, never before the publish that took it has returned.
using Completion = std::function<void(bool confirmed)>;

class NodeConnection;

// Destroys objects at the next turn of the loop, in the order they were handed over: a
// broker connection must not be destroyed from inside its own callbacks.
class Graveyard : private Tavolen::Event::TimerHandler {
public:
    explicit Graveyard(Tavolen::Event::Loop* loop) : loop_(loop), timer_(this, 0, 0) {}
    Graveyard(Graveyard const&) = delete;
    Graveyard& operator=(Graveyard const&) = delete;
    // what is still held goes now
    ~Graveyard() { clear(); }

    template <typename T>
    void bury(std::unique_ptr<T> object) {
        if (!object) return;
        dead_.push_back(std::shared_ptr<void>(std::move(object)));
        timer_.start(loop_);
    }
    void clear();
    std::size_t size() const { return dead_.size(); }

private:
    void onExpired() override { clear(); }

    Tavolen::Event::Loop* loop_;
    Tavolen::Event::TimerWatcher timer_;
    std::vector<std::shared_ptr<void>> dead_;
};

// What a member hears from its broker connection.
class NodeConnectionHandler {
public:
    virtual void onError(NodeConnection* connection, char const* message) = 0;
    // closed after it was not used for a while
    virtual void onExpired(NodeConnection* connection) = 0;

protected:
    virtual ~NodeConnectionHandler() = default;
};

// Keeps the members' broker connections until the library lets go of each (after it
// closed or failed), so that a connection outlives the member that opened it while it
// closes; those left at destruction go at once (their unconfirmed forwards fail).
class NodeConnections {
public:
    NodeConnections(Tavolen::Event::Loop* loop, Timing const& timing)
        : loop_(loop), timing_(timing), graveyard_(loop) {}
    NodeConnections(NodeConnections const&) = delete;
    NodeConnections& operator=(NodeConnections const&) = delete;
    virtual ~NodeConnections();

    NodeConnection* open(NodeConnectionHandler* handler, AMQP::Address const& address, bool verify,
                         std::string const& exchange, std::string const& outbox);
    // the library let go of the connection: it is destroyed now
    void release(NodeConnection* connection);

    std::size_t size() const { return list_.size() + graveyard_.size(); }
    // how many were opened since construction
    std::size_t opened() const { return opened_; }

private:
    Tavolen::Event::Loop* loop_;
    Timing timing_;
    std::list<std::unique_ptr<NodeConnection>> list_;
    Graveyard graveyard_;
    std::size_t opened_ = 0;
};

class NodeConnection : public Rabbit::LibEv::Handler, private Tavolen::Event::TimerHandler {
public:
    NodeConnection(NodeConnections* owner, Tavolen::Event::Loop* loop, NodeConnectionHandler* handler,
                   AMQP::Address const& address, bool verify, std::string const& exchange, std::string const& outbox,
                   Timing const& timing);
    NodeConnection(NodeConnection const&) = delete;
    NodeConnection& operator=(NodeConnection const&) = delete;
    ~NodeConnection();

    // publishes the body into the outbox, persistent and mandatory, with the properties
    // (when given) of the copy
    void publish(std::string const& body, Completion done, AMQP::MetaData const* properties = nullptr);
    // the member goes: a graceful close, and nothing more is reported to it
    void detach();
    // (the close waits for the confirms of the forwards still unconfirmed, at most this
    // many seconds)
    static constexpr double confirmLimit = 30;

    // Rabbit::LibEv::Handler
    void onError(AMQP::TcpConnection* connection, char const* message) override;
    void onDetached(AMQP::TcpConnection* connection) override;

private:
    void onExpired() override;

    NodeConnections* owner_;
    Tavolen::Event::Loop* loop_;
    NodeConnectionHandler* handler_;
    double idle_;
    AMQP::Address address_;
    Rabbit::LibEv libev_;
    AMQP::TcpConnection connection_;
    AMQP::TcpChannel channel_;
    AMQP::Reliable<> reliable_;
    std::string exchange_, outbox_;
    double used_;
    Tavolen::Event::TimerWatcher timer_;
    // the member went: the connection closes after the last confirm
    bool detached_ = false;
};

class Node : public NodeConnectionHandler, public std::enable_shared_from_this<Node> {
public:
    using Addresses = std::map<Tavolen::Dns::IpAddress, std::string>;

    // The member keeps only the members of the record that it and the web view read
    // (`kept`), and the addresses of its "ips" (read from the record unless given).
    // Throws std::runtime_error "missing id for cluster node" for a record without "id".
    Node(NodeHandler* handler, Tavolen::Event::Loop* loop, NodeConnections* connections,
         Tavolen::JSON::Value const& record);
    Node(NodeHandler* handler, Tavolen::Event::Loop* loop, NodeConnections* connections,
         Tavolen::JSON::Value const& record, Addresses addresses);
    Node(Node const&) = delete;
    Node& operator=(Node const&) = delete;
    // closes a broker connection it still has
    ~Node() override;

    // a new presence record: seen now, its "ips" replace the addresses (the rest of the
    // record stays as first registered)
    void update(Tavolen::JSON::Value const& record);
    // the same with the addresses read; the addresses it had
    Addresses update(Addresses addresses);

    // The addresses that a record's "ips" names: numeric names only, each in the
    // family it is written in (an IPv6 text that names an IPv4 address, such as
    // "::ffff:192.0.2.1", is no claim on that IPv4 address and is skipped), and only
    // those that can be sending addresses (no IPv6 link-local one); a host text
    // longer than `maxHost` bytes or not in UTF-8 is kept as "".
    static Addresses read(Tavolen::JSON::Value const& record);
    // A copy of the members of a record that a member needs ("id", "amqp", "verify",
    // "exchange", "outbox", "url", "secure", "host", "port"), sharing nothing with it;
    // "id" as the text the record wrote (a number's own digits, not its reprint).
    static Tavolen::JSON::Value kept(Tavolen::JSON::Value const& record);
    // the bytes of text a record keeps: its kept members' texts, and each address's
    // host text
    static std::size_t bytes(Tavolen::JSON::Value const& kept, Addresses const& addresses);
    static constexpr std::size_t maxHost = 255;

    // Forwards a message into the member's outbox (with the properties, when given, that
    // the server's own copies of it carry): false (and done is not called) when no
    // connection can be set up from the record; true when the message was handed to the
    // member's connection, whose completion follows. Never throws.
    bool publish(Tavolen::JSON::Value const& message, Completion done = nullptr,
                 AMQP::MetaData const* properties = nullptr);

    Tavolen::JSON::Value const& record() const { return record_; }
    std::string const& id() const { return id_; }
    Addresses const& addresses() const { return addresses_; }
    double seen() const { return seen_; }
    bool connected() const { return connection_ != nullptr; }
    // Whether the member has a live presence: more than one of its records was heard
    // (a refresh, an answer to a hello, a record after a refusal), or mail is forwarded
    // to it. Records seen once never displace such a member.
    bool live() const { return live_ || connected(); }
    // the member was heard before its first record was taken (it had been refused)
    void heard() { live_ = true; }
    // A member that said it leaves keeps its addresses until then (monotonic clock), so
    // that mail for them goes into its outbox while it restarts; 0 while it has not
    // said so. A new record clears it (the member had not left).
    double leaving() const { return leaving_; }
    void leave(double until) {
        leaving_ = until;
        asked_ = 0;
    }
    // the question by which the members were asked to announce themselves after its
    // leave notice (`Registry::asked`; 0: not yet); a new record clears it
    std::uint64_t asked() const { return asked_; }
    void ask(std::uint64_t question) { asked_ = question; }
    // the record's "port", 0 when it has none
    uint16_t port() const;

private:
    void onError(NodeConnection* connection, char const* message) override;
    void onExpired(NodeConnection* connection) override;
    NodeHandler* handler_;
    Tavolen::Event::Loop* loop_;
    NodeConnections* connections_;
    Tavolen::JSON::Value record_;
    std::string id_;
    Addresses addresses_;
    NodeConnection* connection_ = nullptr;
    double seen_;
    double leaving_ = 0;
    std::uint64_t asked_ = 0;
    bool live_ = false;
};

} // namespace Cluster
