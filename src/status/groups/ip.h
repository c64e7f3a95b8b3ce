#pragma once
// The node of one remote mail-server address: its reverse name, the pauses that name
// it, and links to the domain groups, routes and pool nodes that use it. Main loop only.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include "base/json/value.h"
#include "dns/resolver/handler.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "status/core/fanouts.h"
#include "status/groups/groupnode.h"
#include "status/core/paused.h"
#include "status/core/totals.h"
#include "status/core/vector.h"
#include "status/core/watchable.h"

namespace Local {
class Pauses;
}

namespace Status {


class Ip : public Tavolen::Dns::Handler, public Watchable {
public:
    // What the node needs of the tree.
    class Tree {
    public:
        virtual ~Tree() = default;
        virtual Clock const* clock() const = 0;
        // the pauses of the installed configuration (may be null)
        virtual std::shared_ptr<Local::Pauses const> pauses() const = 0;
        // starts a counted reverse lookup of the address that reports to the handler once
        virtual void reverse(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler) = 0;
        // --- live monitoring (the defaults: a tree without a root to tell)
        // the root as the fan-outs meet it
        virtual FanRoot const* fanRoot() const { return nullptr; }
        // the sending addresses as one watcher (null: none)
        virtual ExtWatcher const* senders() const { return nullptr; }
        // the root's catch-up (of one tag when given), for a new monitor of the address
        virtual void catchup(Watcher* watcher, Tag const* tag) const {
            (void)watcher;
            (void)tag;
        }
    };
    // A route from a sending address to this address.
    class Route {
    public:
        virtual ~Route() = default;
        virtual void release() = 0;
        virtual void release(Tag const& tag) = 0;
        virtual ExtWatcher const* watchers() const = 0;
        // --- live monitoring (the defaults: nothing to tell)
        // the route's catch-up (its pauses and offline state; of one tag when given)
        virtual void catchup(Watcher* watcher, Tag const* tag) const {
            (void)watcher;
            (void)tag;
        }
        // the route's figures of one second (see `NodeRoute::figures`)
        virtual Totals figures(Status::Counters& set, int64_t second, bool history, Tag const* tag) const {
            (void)set;
            (void)second;
            (void)history;
            (void)tag;
            return Totals();
        }
        // its sending address as text (throws std::runtime_error when it cannot be
        // printed) and its pool's id (-1: none)
        virtual Tavolen::JSON::Value sendingAddress() const { return Tavolen::JSON::Value(); }
        virtual int64_t pool() const { return -1; }
        // the monitors of the sending-address nodes that use the route, in order; true
        // when the visit stopped
        virtual bool nodes(FanVisit const& visit) const {
            (void)visit;
            return false;
        }
    };
    // A pool's node for this address.
    class PoolNode {
    public:
        virtual ~PoolNode() = default;
        virtual ExtWatcher const* watchers() const = 0;
    };
    // A sending address, asked to run its queue towards a group of this address.
    class Sender {
    public:
        virtual ~Sender() = default;
        // the sending address's node for the group (made when missing) runs its queue
        virtual void runqueue(GroupNode* group) = 0;
    };

    // named "[address]" until the reverse lookup, started here, finds a name
    Ip(Tree* tree, Tavolen::Dns::IpAddress const& address);
    Ip(Ip const&) = delete;
    Ip& operator=(Ip const&) = delete;
    ~Ip() override = default;

    // the reverse lookup
    void onResolved(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname&& hostname) override;
    void onError(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error, char const* message) override;
    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;

    // links (groups tell their monitors about the group), unlinks every occurrence
    void add(GroupNode* group);
    void remove(GroupNode* group);
    void add(Route* route) { routes_.add(route); }
    void remove(Route* route) { routes_.remove(route); }
    void add(PoolNode* node) { poolnodes_.add(node); }
    void remove(PoolNode* node) { poolnodes_.remove(node); }

    // the sending address runs its queue towards every group of this address
    void runqueues(Sender* sender);

    // takes the pauses of a new configuration; routes release what a new pause holds
    void refresh(Local::Pauses const& pauses);

    // whether anything still needs the node
    bool used() const;

    // the current pauses ("paused" per node-wide pause, then per tag pause; of one tag:
    // the node-wide ones and the tag's), to a monitor of the root, a sending address, a
    // route, a sending-address node or a domain group
    void catchup(Watcher const* watcher) const;
    void catchup(Watcher const* watcher, Tag const& tag) const;

    // monitoring: a new monitor gets the pauses, a "domain" event per group (with the
    // group's "expire" for the address), the root's catch-up and every route's; then one
    // "counters" event a second over the routes ("pools", "mtas")
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    ExtWatcher const* watchers() const { return this; }

    // the keys that name the node in events: "to" and "ip"
    void describe(Events::Message& event) const;

    Tavolen::Dns::IpAddress const& address() const { return address_; }
    Tavolen::Dns::Hostname const& hostname() const { return hostname_; }
    bool resolving() const { return resolving_; }
    Paused const& paused() const { return paused_; }
    Vector<GroupNode> const& domaingroups() const { return groups_; }
    Vector<Route> const& routes() const { return routes_; }
    Vector<PoolNode> const& poolnodes() const { return poolnodes_; }

    Tree* tree() const { return tree_; }

    // the same pauses: the same whole-delivery flag, the same tags in order and the same
    // pause ids entry by entry
    static bool same(Paused const& a, Paused const& b);

private:
    Paused build(Local::Pauses const* pauses) const;
    void connect(Watcher* watcher, Tag const* tag);
    void counters(Watcher* watcher, Tag const* tag, int64_t second, bool history) const;

    Tree* tree_;
    Tavolen::Dns::IpAddress address_;
    Tavolen::Dns::Hostname hostname_;
    Vector<GroupNode> groups_;
    Vector<PoolNode> poolnodes_;
    Vector<Route> routes_;
    Paused paused_;
    bool resolving_ = false;
};

// The figures of one remote IP for one second (of one tag when given): every route's
// figures as a row of its sending address ("mtas", in route order), summed per pool
// ("pools", by pool id) and overall.
class IpCounters : public Counters {
public:
    IpCounters(Ip const* ip, int64_t second, bool history, Tag const* tag = nullptr);
    void mtas(Visitor const& visitor) const override;
    void pools(Visitor const& visitor) const override;

    std::map<int64_t, Totals> poolrows;
    std::vector<std::pair<Ip::Route const*, Totals>> rows;
};

// Where a change of the address's pauses goes: the address's monitors, its domain
// groups', each route's and the route's sending-address nodes', every sending
// address's, then the root's (not its pool nodes'). Nobody watches, counting tag
// monitors, while no monitor is connected anywhere (the root's count, asked first).
// Made on the stack for one change; owns nothing.
class IpWatchers : public ExtWatcher {
public:
    explicit IpWatchers(Ip const* ip);
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

private:
    Ip const* ip_;
    FanRoot const* root_;
    ExtWatcher const* senders_;
};

} // namespace Status
