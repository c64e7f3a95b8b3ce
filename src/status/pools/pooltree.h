#pragma once
// What the pools and their nodes need of the rest of the delivery tree. The root
// implements PoolTree (several calls have the same form as in MtaTree, so one override
// serves both); the domain group implements PoolGroup. Main loop only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "local/pauses.h"

namespace Capacity {
class Setting;
class Settings;
} // namespace Capacity
namespace Local {
class Errors;
}
namespace Tavolen::Dns {
class IpAddress;
}

namespace Status {

class Clock;
class DomainGroup;
class ExtWatcher;
class Mta;
class MtaRoute;
class ParkingQueue;
class PoolDomainGroup;
class QueueGroup;
class QueueTree;
class Tag;
class Watcher;

class PoolTree {
public:
    virtual Clock const* clock() const = 0;
    // the installed snapshot's parts
    virtual Local::Pauses const& pauses() const = 0;
    virtual Local::Errors const& errors() const = 0;
    virtual Capacity::Settings const* capacity() const = 0;
    // a parking queue of that name on the broker, whose messages go back to the root
    virtual std::unique_ptr<ParkingQueue> parking(std::string const& name) = 0;
    // the root's receivers of events (may be null), and whether any live monitor is
    // subscribed anywhere in the tree
    virtual ExtWatcher const* watchers() const = 0;
    virtual bool watched() const = 0;
    // the root's own pauses and blocks to a new monitor of a pool node (all of them, or
    // the node-wide ones and those of the tag); nothing by default
    virtual void catchup(Watcher* watcher, Tag const* tag) const {
        (void)watcher;
        (void)tag;
    }
    // the root's own pauses: the whole root, one tag
    virtual bool paused() const = 0;
    virtual bool paused(Tag const& tag) const = 0;
    // what the node queues need (the root)
    virtual QueueTree* queues() = 0;
    // every sending address (active or not); how many there were
    virtual std::size_t senders(std::function<void(Mta&)> const& function) = 0;
    // the existing route of a sending address towards a remote IP; null when it has
    // none (never made here)
    virtual MtaRoute* findRoute(Mta* mta, Tavolen::Dns::IpAddress const& remote) = 0;

protected:
    ~PoolTree() = default;
};

// the installed capacity settings, or an empty set while none is installed
Capacity::Settings const& capacities(PoolTree const* tree);

// The domain group as its pool nodes meet it.
class PoolGroup {
public:
    // the group as the sending addresses key their nodes
    virtual DomainGroup* domaingroup() = 0;
    // the group as its queues meet it (name and remote IPs)
    virtual QueueGroup* queueGroup() = 0;
    // its recipient domain names (caseless)
    virtual Local::Domains const& names() const = 0;
    // the group's own capacity
    virtual Capacity::Setting const& capacity() const = 0;
    // links and unlinks (every occurrence) a pool node
    virtual void add(PoolDomainGroup* node) = 0;
    virtual void remove(PoolDomainGroup* node) = 0;
    // runs the group's own queue
    virtual void runqueue() = 0;
    // when a domain last joined (seconds), and whether it has any domain now
    virtual double joined() const = 0;
    virtual bool hasDomains() const = 0;
    // the group's monitors
    virtual ExtWatcher const* watchers() const = 0;
    // the group's own state to a new monitor of one of its pool nodes (all of it, or the
    // node-wide entries and those of the tag); nothing by default
    virtual void catchup(Watcher* watcher, bool names) {
        (void)watcher;
        (void)names;
    }
    virtual void catchup(Watcher* watcher, Tag const& tag, bool names) {
        (void)watcher;
        (void)tag;
        (void)names;
    }

protected:
    ~PoolGroup() = default;
};

} // namespace Status
