#pragma once
// What a sending address and its registry need of the rest of the delivery tree: the
// clock, the installed settings, the counted reverse lookups, the pools, the broker's
// parking queues and the nodes an address owns (routes, nodes per domain group). The
// root implements MtaTree; the pool, route and domain-group node classes implement
// their roles here. All of it runs on the main loop.
#include <cstdint>
#include <memory>
#include <string>
#include "status/core/fanouts.h"

namespace Capacity {
class Settings;
}
namespace Email {
class Message;
}
namespace Local {
class Errors;
class Names;
class Pauses;
} // namespace Local
namespace Tavolen::Dns {
class Handler;
class IpAddress;
} // namespace Tavolen::Dns

namespace Status {

class Clock;
class DomainGroup;
class ExtWatcher;
class Mta;
class MtaCounters;
class Tag;
class Watcher;

// Where runtime state goes (the database saver of the root).
class MtaSaver {
public:
    // hits of an error rule (0 stores nothing)
    virtual void error(unsigned long id, unsigned long count) = 0;
    // a sending address of this server
    virtual void ip(Tavolen::Dns::IpAddress const& address) = 0;

protected:
    virtual ~MtaSaver() = default;
};

// The pool that holds a sending address.
class MtaPool {
public:
    virtual void add(Mta* mta) = 0;
    virtual void remove(Mta* mta) = 0;
    // compared byte-wise with a message's "pool"
    virtual std::string const& name() const = 0;
    virtual int64_t id() const = 0;
    // for a sending address's fan-out: the pool's monitors, those of its nodes towards
    // domain groups and towards remote IPs (null: none)
    virtual ExtWatcher const* watchers() const { return nullptr; }
    virtual ExtWatcher const* groupWatchers() const { return nullptr; }
    virtual ExtWatcher const* ipWatchers() const { return nullptr; }

protected:
    virtual ~MtaPool() = default;
};

// A route of a sending address towards one remote server IP.
class MtaRoute {
public:
    virtual ~MtaRoute() = default;
    virtual void refresh(Local::Pauses const& pauses) = 0;
    // gives up its messages (of one tag)
    virtual void release() = 0;
    virtual void release(Tag const& tag) = 0;
    virtual void cleanup() = 0;
    virtual bool used() const = 0;
    // the route's monitors (null: none can watch it)
    virtual ExtWatcher const* watchers() const { return nullptr; }
    // its row in the report of its sending address (`MtaCounters::route`); nothing by
    // default
    virtual void report(MtaCounters& counters) const { (void)counters; }
    // its part of a monitor's catch-up on its sending address (of one tag when given)
    virtual void addressCatchup(Watcher* watcher, Tag const* tag) {
        (void)watcher;
        (void)tag;
    }
};

// The node of a sending address for one domain group.
class MtaNode {
public:
    virtual ~MtaNode() = default;
    virtual void refresh(Local::Pauses const& pauses) = 0;
    virtual void refresh(Local::Errors const& errors) = 0;
    virtual void refresh(Capacity::Settings const& capacity) = 0;
    virtual void release(bool parking) = 0;
    virtual void release(Tag const& tag) = 0;
    // ages its counters
    virtual void cleanup() = 0;
    virtual bool used() const = 0;
    // hit counts and schedule state
    virtual void save(MtaSaver* saver) = 0;
    // the node's monitors (null: none can watch it)
    virtual ExtWatcher const* watchers() const { return nullptr; }
    // its group row in the report of its sending address, after the routes' rows
    // (`MtaCounters::group`; none while its group has no member domain); nothing by
    // default
    virtual void report(MtaCounters& counters) const { (void)counters; }
    // its own state in a monitor's catch-up on its sending address (of one tag when
    // given), without its routes
    virtual void addressCatchup(Watcher* watcher, Tag const* tag) {
        (void)watcher;
        (void)tag;
    }
};

// A temporary broker queue in which messages wait ("from:" + address [+ " tag:" +
// tag]). Destroying it flushes its messages back.
class ParkingQueue {
public:
    virtual ~ParkingQueue() = default;
    virtual bool park(std::shared_ptr<Email::Message> const& message) = 0;
    // the parked messages go back to the root
    virtual void flush() = 0;
    // messages parked as the broker last reported, and taken back into memory
    virtual uint64_t size() const = 0;
    virtual uint64_t loaded() const = 0;
    virtual std::string const& name() const = 0;
};

class MtaTree {
public:
    virtual Clock const* clock() const = 0;
    // the installed snapshot's parts
    virtual Local::Names const& names() const = 0;
    virtual Local::Pauses const& pauses() const = 0;
    virtual Local::Errors const& errors() const = 0;
    virtual Capacity::Settings const* capacity() const = 0;
    // the first pool that holds the address, else the default pool
    virtual MtaPool* pool(Tavolen::Dns::IpAddress const& address) = 0;
    // a counted reverse lookup; the handler hears exactly once unless cancelled
    virtual void reverse(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler) = 0;
    // the handler's running lookups report to nobody
    virtual void cancel(Tavolen::Dns::Handler* handler) = 0;
    virtual std::unique_ptr<ParkingQueue> parking(std::string const& name) = 0;
    virtual std::unique_ptr<MtaRoute> route(Mta* mta, Tavolen::Dns::IpAddress const& remote) = 0;
    virtual std::unique_ptr<MtaNode> node(Mta* mta, DomainGroup* group) = 0;
    // the root's receivers of the events of every sending address (may be null), and
    // whether any live monitor is subscribed anywhere
    virtual ExtWatcher const* watchers() const = 0;
    virtual bool watched() const = 0;
    // the root as the fan-outs meet it (null: an address's events reach its own
    // monitors and the root's)
    virtual FanRoot const* fanRoot() const { return nullptr; }
    // what a new monitor of a sending address learns of the rest of the tree (of one tag
    // when given): the root's state, every domain group's own state and every remote
    // IP's; nothing by default
    virtual void addressCatchup(Watcher* watcher, Tag const* tag) {
        (void)watcher;
        (void)tag;
    }

protected:
    virtual ~MtaTree() = default;
};

} // namespace Status
