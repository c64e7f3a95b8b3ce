#pragma once
// The node of one remote mail-server address: its reverse name, the pauses that name
// it, and links to the domain groups, routes and pool nodes that use it. Main loop only.
#include <memory>
#include "dns/handler.h"
#include "dns/hostname.h"
#include "dns/ipaddress.h"
#include "status/groupnode.h"
#include "status/paused.h"
#include "status/vector.h"
#include "status/watchable.h"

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
    };
    // A route from a sending address to this address.
    class Route {
    public:
        virtual ~Route() = default;
        virtual void release() = 0;
        virtual void release(Tag const& tag) = 0;
        virtual ExtWatcher const* watchers() const = 0;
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

    // the current pauses, to a monitor of the root or of a sending address (of one tag)
    void catchup(Watcher const* watcher) const;
    void catchup(Watcher const* watcher, Tag const& tag) const;

    // monitoring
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

    // the same pauses: the same whole-delivery flag, the same tags in order and the same
    // pause ids entry by entry
    static bool same(Paused const& a, Paused const& b);

private:
    Paused build(Local::Pauses const* pauses) const;

    Tree* tree_;
    Tavolen::Dns::IpAddress address_;
    Tavolen::Dns::Hostname hostname_;
    Vector<GroupNode> groups_;
    Vector<PoolNode> poolnodes_;
    Vector<Route> routes_;
    Paused paused_;
    bool resolving_ = false;
};

} // namespace Status
