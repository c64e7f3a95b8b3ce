#pragma once
// What the route decision (`Status::Processor`) and the search for an idle
// connection's next message (`Status::NextDelivery`) need of the nodes of the tree:
// the root, the message's domain group, the sending addresses, the pools and their
// nodes towards the group, the sending-address nodes and their routes. The tree's
// classes (or small adapters over them) implement these roles; the decision holds
// plain pointers for the time of one call and owns none of them. Main loop only.
//
// Parking places are the queues the nodes already have: `Status::Overflow` (root,
// domain group, sending-address node) and `Status::ParkingQueue` (sending address,
// pool, pool node). Blocks are the nodes' `Status::Errors`.
#include <cstdint>
#include <functional>
#include <memory>
#include "dns/resolver/error.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/deliverable.h"
#include "status/route/mtaip.h"
#include "status/node/sender.h"

namespace Email {
class Message;
}
namespace Result {
class Failure;
}
namespace Responses {
class Matches;
}

namespace Status {

class Clock;
class Errors;
class FracturedQueue;
class MtaInfo;
class Overflow;
class ParkingQueue;
class PipePatterns;
class Pipes;
class Queue;
class Tag;
class Tags;

class DecisionGroup;
class DecisionNode;
class DecisionSender;

// A route: one sending address towards one remote server IP (`Status::MtaIp`).
class DecisionRoute {
public:
    virtual ~DecisionRoute() = default;
    virtual Tavolen::Dns::IpAddress const& from() const = 0;
    virtual Tavolen::Dns::IpAddress const& to() const = 0;
    // its own pauses or its remote IP's stop it (wholly / for the tag); with `all` also
    // those of its sending address, pool and the root
    virtual bool paused(bool all) const = 0;
    virtual bool paused(Tag const& tag, bool all) const = 0;
    // offline for those connection settings: it keeps a failure younger than their
    // connection_offlinetime
    virtual bool offline(Capacity::Connection const& connection) const = 0;
    // the kept failure and the response rules that matched it (null when none)
    virtual std::shared_ptr<Result::Failure const> failure() const = 0;
    virtual std::shared_ptr<Responses::Matches const> matches() const = 0;
    // whether one more connection may be opened now under the setting
    virtual bool mayConnect(Capacity::Setting const& setting) const = 0;
    // the earliest time of the next attempt (0: now) / of a new connection for a node
    // with these limits and times
    virtual double nextAttempt(Sender const& sender) const = 0;
    virtual double nextConnect(Sender const& sender) const = 0;
    // connections opened over the last 60 seconds
    virtual std::uint64_t connects() const = 0;
    // the TLS facts learnt from its connections
    virtual MtaIp::Security const& security() const = 0;
    // its connection slots
    virtual Pipes const& pipes() const = 0;
    // raises the per-tag counter of results recorded without an attempt
    virtual void untried(Tags const& tags) = 0;
    // opens a new connection for the message from `when` on (for the node's queue)
    virtual bool connect(DecisionNode* node, Email::Deliverable const& deliverable, Tags const& tags,
                         double when) = 0;
    // hands the message to the idle connection from `when` on
    virtual bool reuse(Pipe* pipe, Email::Deliverable const& deliverable, Tags const& tags, double when) = 0;
    // queues the message behind a busy connection (`Pipes::enqueue`); false without any
    virtual bool enqueue(Email::Deliverable const& deliverable, std::size_t fill) = 0;
};

// The pool of a sending address towards the group (`Status::PoolDomainGroup`).
class DecisionPoolNode {
public:
    virtual ~DecisionPoolNode() = default;
    // where a message with these tags waits (null: it may go on)
    virtual ParkingQueue* parking(Tags const& tags) = 0;
    virtual Errors const& errors() const = 0;
    virtual Queue& queue() = 0;
};

// One sending address towards the group (`Status::MtaDomainGroup`). As a `Sender` it
// gives the limits and times its routes pace by.
class DecisionNode : public Sender {
public:
    ~DecisionNode() override = default;
    // the sending IP
    virtual Tavolen::Dns::IpAddress const& from() const = 0;
    // the information of its sending address (what results record)
    virtual std::shared_ptr<MtaInfo> info() const = 0;
    // where a message with these tags waits (null: it may go on)
    virtual Overflow* parking(Tags const& tags) = 0;
    // its own pauses (or a flood reduction's pause) hold it
    virtual bool paused() const = 0;
    virtual Errors const& errors() const = 0;
    // its routes with their preference, smallest first (equal ones in the order they were
    // added); the visit stops when the function returns false
    virtual void routes(std::function<bool(int preference, DecisionRoute* route)> const& visit) = 0;
    // the pool node of its sending address towards the same group (null: none)
    virtual DecisionPoolNode* pooldomaingroup() = 0;
    virtual DecisionGroup* domaingroup() = 0;
    virtual Queue& queue() = 0;
    // raises the per-tag counter of messages failed (greylisted: deferred) by a block
    virtual void forced(Tags const& tags, bool greylisted) = 0;
};

// The domain group of the message (`Status::DomainGroup`).
class DecisionGroup {
public:
    virtual ~DecisionGroup() = default;
    // the DNS failure that made the group (0: none)
    virtual Tavolen::Dns::Error error() const = 0;
    // it has remote server IPs (of the IP version)
    virtual bool addresses() const = 0;
    virtual bool supports(unsigned long version) const = 0;
    // the address is one of its remote server IPs
    virtual bool serves(Tavolen::Dns::IpAddress const& address) const = 0;
    // its capacity asks to retry bind errors ("retry_bind_errors")
    virtual bool retryBindErrors() const = 0;
    // where a message with these tags waits (null: it may go on)
    virtual Overflow* parking(Tags const& tags) = 0;
    virtual Errors const& errors() const = 0;
    virtual FracturedQueue& queue() = 0;
    // raise the per-tag counters of messages without a remote or sending address, and of
    // messages whose TLS demand no route meets
    virtual void noip(Tags const& tags) = 0;
    virtual void notsecure(Tags const& tags) = 0;
};

// A pool (`Status::Pool`).
class DecisionPool {
public:
    virtual ~DecisionPool() = default;
    virtual ParkingQueue* parking(Tags const& tags) = 0;
    virtual Errors const& errors() const = 0;
    // its node towards the group, made when missing
    virtual DecisionPoolNode* domaingroup(DecisionGroup* group) = 0;
    // its available sending addresses in the order they joined
    virtual void mtas(std::function<void(DecisionSender*)> const& visit) = 0;
};

// A sending address (`Status::Mta`).
class DecisionSender {
public:
    virtual ~DecisionSender() = default;
    virtual Tavolen::Dns::IpAddress const& address() const = 0;
    // whether the message may leave through it (with `choice`, its "ips" and "pool" first)
    virtual bool usable(Email::Deliverable const& deliverable, bool choice) const = 0;
    virtual ParkingQueue* parking(Tags const& tags) = 0;
    virtual Errors const& errors() const = 0;
    // its pool (null: none)
    virtual DecisionPool* pool() = 0;
    // its node towards the group, made when missing (null when none can be)
    virtual DecisionNode* domaingroup(DecisionGroup* group) = 0;
};

// The root (`Status::Root`).
class DecisionTree {
public:
    virtual ~DecisionTree() = default;
    virtual Clock const* clock() const = 0;
    // the root's parking queue for a message with these tags (null: none)
    virtual Overflow* parking(Tags const& tags) = 0;
    // the root's blocks (null: none)
    virtual Errors const* errors() const = 0;
    // the domain group of the message's recipient domain (null: none yet)
    virtual DecisionGroup* domaingroup(Email::Deliverable const& deliverable) = 0;
    // the active sending address with that IP (null: none)
    virtual DecisionSender* mta(Tavolen::Dns::IpAddress const& address) = 0;
    // the pool of that name; the default pool for null; null when there is no such pool
    virtual DecisionPool* pool(char const* name) = 0;
    // the information of the sending address the message is accounted to
    virtual std::shared_ptr<MtaInfo> info(Email::Message const& message) const = 0;
    // the configured default attempt limit (0: none)
    virtual std::int64_t maxattempts() const = 0;
    // how matched response rules are applied (null: they are not)
    virtual PipePatterns const* patterns() const = 0;
};

} // namespace Status
