#pragma once
// The registries of the delivery state tree that the root owns but other parts of the
// tree build (domain groups, pools, sending addresses, remote IPs), as the root meets
// them: the calls of a snapshot install, of a release and of the road of a message.
// The root makes them through `Registries`, in the order of its construction.
#include <cstdint>
#include <memory>
#include <set>
#include "dns/names/hostname.h"
#include "email/message/message.h"
#include "status/root/domain.h"
#include "status/core/fanouts.h"
#include "status/groups/groupnode.h"

class LocalIps;
namespace Capacity {
class Settings;
}
namespace Local {
class Errors;
class ExternalMtas;
class IpRangeGroups;
class MxPatternGroups;
class Names;
class Pauses;
class Pools;
} // namespace Local
namespace Responses {
class Settings;
}

namespace Status {

class Ip;
class Mta;
class MtaInfo;
class Root;
class RootCounters;
class Tag;
class Tags;

// The domain groups with their matchers.
class GroupRegistry : public GroupFinder {
public:
    virtual ~GroupRegistry() = default;
    virtual void refresh(Local::IpRangeGroups const& groups) = 0;
    virtual void refresh(Local::MxPatternGroups const& groups) = 0;
    virtual void refresh(Capacity::Settings const& settings) = 0;
    virtual void refresh(Local::Pauses const& pauses) = 0;
    virtual void refresh(Local::Errors const& errors) = 0;
    virtual void refresh(Responses::Settings const& settings) = 0;
    // runs the queues of every group again
    virtual void runqueues() = 0;
    virtual void release(bool all) = 0;
    virtual void release(Tag const& tag) = 0;
};

// The configured pools and the default pool.
class PoolRegistry {
public:
    virtual ~PoolRegistry() = default;
    virtual void refresh(Local::Pools const& pools) = 0;
    virtual void refresh(Local::Pauses const& pauses) = 0;
    virtual void refresh(Local::Errors const& errors) = 0;
    // a pool of that name, of that id (0: the default pool)
    virtual bool exists(char const* name) const = 0;
    virtual bool exists(int32_t id) const = 0;
    // the node of an existing pool towards a remote IP (made when missing)
    virtual void node(int32_t id, Tavolen::Dns::IpAddress const& remote) = 0;
    // the node of an existing pool for a domain's group (made when missing); whether
    // there is one now
    virtual bool enforce(int32_t id, MemberGroup* group) {
        (void)id;
        (void)group;
        return false;
    }
    virtual void release(bool all) = 0;
    virtual void release(Tag const& tag) = 0;
};

// The sending addresses (local IPs and external relays). Their lookup by IP for the
// message model comes through `Email::Senders`.
class SenderRegistry : public Email::Senders {
public:
    virtual ~SenderRegistry() = default;
    virtual void refresh(LocalIps const& ips) = 0;
    virtual void refresh(Local::Names const& names) = 0;
    virtual void refresh(Local::ExternalMtas const& relays) = 0;
    virtual void refresh(Local::Pauses const& pauses) = 0;
    virtual void refresh(Local::Errors const& errors) = 0;
    // an active sending address has that IP
    virtual bool active(Tavolen::Dns::IpAddress const& address) const = 0;
    // what a result records of the address now
    virtual std::shared_ptr<MtaInfo> info(Mta const* mta) const = 0;
    // a message without a usable recipient, on the address's counter
    virtual void norecipient(Mta* mta, Tags const& tags) = 0;
    // the route of an active sending address towards a remote IP (made when missing)
    virtual void node(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) = 0;
    // the node of an active sending address for a domain's group (made when missing)
    virtual void enforce(Tavolen::Dns::IpAddress const& local, MemberGroup* group) {
        (void)local;
        (void)group;
    }
    virtual void release(bool all) = 0;
    virtual void release(Tag const& tag) = 0;
    // every sending address as one watcher (null: none)
    virtual ExtWatcher const* watchers() const { return nullptr; }
};

// The remote server IPs.
class IpRegistry {
public:
    virtual ~IpRegistry() = default;
    // the node of the address (made when missing; null: the registry keeps no nodes)
    virtual Ip* get(Tavolen::Dns::IpAddress const& address) = 0;
    virtual void refresh(Local::Pauses const& pauses) = 0;
};

// Makes the domain groups themselves for the group registry (through the root, as
// `GroupsTree`). Every group it makes is also the `MemberGroup` its member domains see.
class GroupFactory {
public:
    virtual ~GroupFactory() = default;
    // a group of a matcher, for a domain's servers and addresses
    virtual std::unique_ptr<GroupNode> group(Root* root, Tavolen::Dns::Hostname const& name,
                                             Identifier::ExpirableDomain const& domain, GroupOwner* owner) = 0;
    // the group of one domain whose lookup failed
    virtual std::unique_ptr<GroupNode> group(Root* root, Tavolen::Dns::Hostname const& name,
                                             Tavolen::Dns::Error error) = 0;
};

// The route decision for one message taken out of a queue: the sending address and
// remote IP it must use on a repeated attempt (each may be null); whether it was taken.
class RouteDecision {
public:
    virtual ~RouteDecision() = default;
    virtual bool decide(Email::Deliverable const& message, Mta* from, Ip* to) = 0;
};

// Makes the registries for a root, in this order: remote IPs, domain groups, pools,
// sending addresses.
class Registries {
public:
    virtual ~Registries() = default;
    // what makes the groups (null: no group can be made, domains keep waiting)
    virtual GroupFactory* factory() { return nullptr; }
    // what decides the route of a queued message (null: queues keep their messages)
    virtual RouteDecision* decision() { return nullptr; }
    virtual std::unique_ptr<IpRegistry> ips(Root* root) = 0;
    virtual std::unique_ptr<GroupRegistry> groups(Root* root) = 0;
    virtual std::unique_ptr<PoolRegistry> pools(Root* root) = 0;
    virtual std::unique_ptr<SenderRegistry> senders(Root* root) = 0;

    // What the root's monitoring needs of the registries (nothing by default):
    // every node of the tree but the root, in the root's fan-out order (domain groups,
    // remote IPs, each pool with its pool x group and pool x IP nodes, each active
    // sending address with its pair nodes and routes); true when the visit stopped
    virtual bool fan(FanVisit const& visit) const {
        (void)visit;
        return false;
    }
    // a new monitor of the whole tree, or of one tag: the catch-up of every domain group,
    // sending address (deep), pool (deep) and remote IP
    virtual void catchup(Watcher* watcher, Tag const* tag) {
        (void)watcher;
        (void)tag;
    }
    // the root's report of one second: every pool with its active sending addresses
    // (their routes and pair nodes), then every domain group with member domains
    virtual void report(RootCounters& counters) const { (void)counters; }
};

} // namespace Status
