/*
 * Makes the four registries for one root and keeps plain pointers to the concrete objects behind
 * them, while the caller owns what is returned. Those pointers are null until the matching factory
 * method has run, so each walk over the tree checks them first. Monitors are served by fan() and
 * catchup(), reports by a walk that adds up figures from pools, addresses, routes and groups. The
 * adapters between the classes are held here as well, with the group side of a remote IP made on
 * first use.
 */
#include "status/wiring/wiredregistries.h"
#include <stdexcept>
#include "network/localips/localips.h"
#include "database/snapshot.h"
#include "local/externalmtas.h"
#include "local/pools.h"
#include "status/groups/domaingroups.h"
#include "status/wiring/groupresponses.h"
#include "status/groups/ips.h"
#include "status/mtas/mta.h"
#include "status/wiring/nodereports.h"
#include "status/pools/pool.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/root/rootcounters.h"
#include "status/wiring/treenode.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/rootsides.h"
#include "status/wiring/scoredroute.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treesenders.h"

namespace Status {

// Members are built in the order the header declares them, so `own_` exists before `chooser_`
// takes its pointer. With a chooser passed in, `own_` stays null and the caller keeps ownership of
// that chooser.
WiredRegistries::WiredRegistries(LocalIps const& ips, Settings const& settings, RouteChooser* chooser)
    : TreeRegistries(this, nullptr), ips_(std::make_unique<LocalIps>(ips)), settings_(settings),
      own_(chooser ? nullptr : std::make_unique<ScoredRoute>(this)), chooser_(chooser ? chooser : own_.get()),
      applier_(std::make_unique<ResponseApplier>(settings.saver)),
      groupside_(std::make_unique<GroupTreeSide>(this)), addressside_(std::make_unique<AddressTreeSide>(this)),
      routeside_(std::make_unique<RouteTreeSide>(this)) {}

WiredRegistries::~WiredRegistries() = default;

RouteDecision* WiredRegistries::decision() { return chooser_; }

// The first root to arrive is kept. Further calls with the same root change nothing, which lets
// every factory method call this in whatever order the root asks; a different root throws, because
// the kept pointers can describe one tree only.
void WiredRegistries::attach(Root* root) {
    if (root_ && root_ != root) throw std::logic_error("the wired registries serve one root");
    root_ = root;
}

std::unique_ptr<IpRegistry> WiredRegistries::ips(Root* root) {
    attach(root);
    auto made = TreeRegistries::ips(root);
    // The base returns an interface; the concrete tree is reached by a cast. If the cast fails,
    // `remotetree_` stays null and later walks pass over the remote IPs.
    if (auto* registry = dynamic_cast<RemoteIpRegistry*>(made.get())) remotetree_ = &registry->ips();
    return made;
}

std::unique_ptr<GroupRegistry> WiredRegistries::groups(Root* root) {
    attach(root);
    auto made = TreeRegistries::groups(root);
    if (auto* registry = dynamic_cast<DomainGroupRegistry*>(made.get())) grouptree_ = &registry->groups();
    return made;
}

std::unique_ptr<PoolRegistry> WiredRegistries::pools(Root* root) {
    attach(root);
    auto const& rows = root->snapshot()->pools;
    if (!rows) throw std::runtime_error("the configuration holds no pool table");
    auto pools = std::make_unique<Pools>(static_cast<PoolTree*>(addressside_.get()), *rows);
    // A plain pointer is taken before ownership moves to the caller, so it is valid only as long
    // as the caller keeps the registry.
    pools_ = pools.get();
    return pools;
}

std::unique_ptr<SenderRegistry> WiredRegistries::senders(Root* root) {
    attach(root);
    auto const& snapshot = root->snapshot();
    // Both tables must be present, although only the relays are passed on here; the names are just
    // tested.
    if (!snapshot->names || !snapshot->externalmtas)
        throw std::runtime_error("the configuration holds no host names or relays");
    auto senders = std::make_unique<TreeSenders>(root, static_cast<MtaTree*>(addressside_.get()), *ips_,
                                                 *snapshot->externalmtas);
    senders_ = senders.get();
    return senders;
}

// Visits groups, remote IPs, pools and then sending addresses until `visit` returns true. The
// registry walks take callbacks without a result and so cannot be cut short: `stopped` makes the
// remaining steps do nothing. If the third group stops the walk, the fourth is still reached, but
// `visit` is not called again and the result is true.
bool WiredRegistries::fan(FanVisit const& visit) const {
    bool stopped = false;
    auto each = [&stopped, &visit](ExtWatcher const* node) {
        if (!stopped && node) stopped = visit(node);
    };
    if (grouptree_) (*grouptree_)([&each](GroupNode const& group) { each(group.watchers()); });
    if (remotetree_) (*remotetree_)([&each](Ip const& ip) { each(&ip); });
    if (pools_)
        (*static_cast<Pools const*>(pools_))([&each](Pool const& pool) {
            // A pool hands on three watcher nodes: itself, its domain groups and its IPs.
            each(&pool);
            each(&pool.domaingroups());
            each(&pool.ips());
        });
    if (senders_)
        static_cast<Mtas const&>(senders_->mtas())([&stopped, &visit](Mta const& mta) {
            // Addresses that are not available are left out. The others fan out over their own
            // nodes and report back whether the visit was stopped.
            if (!stopped && mta.available()) stopped = mta.fan(visit);
        });
    return stopped;
}

// A null tag selects the overloads that catch up without a tag; otherwise each registry gets the
// one tag. The watcher is passed through the groups, the sending addresses, the pools and the
// remote IPs, in that order.
void WiredRegistries::catchup(Watcher* watcher, Tag const* tag) {
    if (grouptree_) {
        if (tag)
            grouptree_->catchup(watcher, *tag, false);
        else
            grouptree_->catchup(watcher, false);
    }
    if (senders_) {
        if (tag)
            senders_->mtas().catchup(watcher, *tag, true);
        else
            senders_->mtas().catchup(watcher, true);
    }
    if (pools_) {
        if (tag)
            pools_->catchup(watcher, *tag, true);
        else
            pools_->catchup(watcher, true);
    }
    if (remotetree_) {
        if (tag)
            remotetree_->catchup(watcher, *tag);
        else
            remotetree_->catchup(watcher);
    }
}

namespace {

using PerTag = RootCounters::PerTag;

// The name can be null, and building a std::string from a null pointer is undefined, so such a
// group gets an empty name.
std::string groupName(DomainGroup const& group) {
    char const* name = group.name().unicode();
    return name ? name : "";
}

// The walk of the root's report: each route is read once and its figures reused for
// the groups it serves.
class ReportWalk {
public:
    explicit ReportWalk(RootCounters& counters) : c_(counters) {}

    // Adds a pool's row, including the rows of its sending addresses.
    void pool(Pool const& pool) {
        std::size_t index = c_.poolrow(Tavolen::JSON::Value(static_cast<long long>(pool.id())));
        // mta() has already added these figures to the root total, so the returned copy goes into
        // the pool row only. Adding it to the total here would count it twice.
        pool.mtas([this, index](Mta& mta) { c_.poolrows[index].second += this->mta(mta); });
        // Parked and queue figures are gauges, read without a time, so a history report leaves
        // them out here and in the other steps of the walk.
        if (c_.history()) return;
        for (auto const& [group, node] : pool.domaingroups().nodes()) {
            uint64_t parked = c_.gauge([&node](PerTag const& each) { return node.parked(each); },
                                       [&node](Tag const& tag) { return node.parked(tag); }, &Counters::updateParked);
            uint64_t queue = c_.gauge([&node](PerTag const& each) { return node.inmemory(each); },
                                      [&node](Tag const& tag) { return node.inmemory(tag); }, &Counters::updateQueue);
            // A node's figures go into the pool row, the total and, for a wired group, the group's
            // row. With 3 parked and 5 queued, each of the three grows by 3 and 5. group() does
            // not read the pool nodes, so it does not add them again.
            for (Totals* totals : {&c_.poolrows[index].second, &c_.total}) {
                totals->parked += parked;
                totals->queue += queue;
            }
            if (auto const* wired = dynamic_cast<TreeGroup const*>(group)) {
                Totals& row = c_.row(groupName(wired->group()));
                row.parked += parked;
                row.queue += queue;
            }
        }
        // What is parked at the pool itself belongs to no single group, so no group row takes it.
        uint64_t parked = c_.gauge([&pool](PerTag const& each) { return pool.parked(each); },
                                   [&pool](Tag const& tag) { return pool.parked(tag); }, &Counters::updateParked);
        c_.poolrows[index].second.parked += parked;
        c_.total.parked += parked;
    }

    // the row of an active sending address (also added to the root); a copy of it
    Totals mta(Mta& mta) {
        std::size_t index = c_.mtarow(Tavolen::JSON::Value(mta.text().c_str()));
        Totals own;
        own.norecipients += c_.read(mta.counter(), &Counters::updateNorecipients);
        // Reading the routes here also fills `routes_`, from which group() later takes the same
        // figures.
        for (auto const& [address, route] : mta.routeMap())
            if (auto const* wired = dynamic_cast<TreeRoute const*>(route.get())) own += this->route(*wired);
        for (auto const& [group, node] : mta.nodeMap()) {
            auto* pair = dynamic_cast<MtaDomainGroup*>(node.get());
            if (!pair) continue;
            // On a pair node, counter 0 holds the forced errors and counter 1 the forced
            // greylistings; group() uses the same indexes.
            own.forcederrors += c_.read(pair->counter(0), &Counters::updateForcedErrors);
            own.forcedgreylisted += c_.read(pair->counter(1), &Counters::updateForcedGreylisted);
            if (c_.history()) continue;
            own.parked += c_.gauge([pair](PerTag const& each) { return pair->parked(each); },
                                   [pair](Tag const& tag) { return pair->parked(tag); }, &Counters::updateParked);
            own.queue += c_.gauge([pair](PerTag const& each) { return pair->inmemory(each); },
                                  [pair](Tag const& tag) { return pair->inmemory(tag); }, &Counters::updateQueue);
        }
        // Parked at the address itself, in addition to what its pair nodes hold.
        if (!c_.history())
            own.parked += c_.gauge([&mta](PerTag const& each) { return mta.parked(each); },
                                   [&mta](Tag const& tag) { return mta.parked(tag); }, &Counters::updateParked);
        c_.mtarows[index].second += own;
        c_.total += own;
        return own;
    }

    // Reads a route through `Reports::route` and keeps the result by the route's pointer. The
    // pointer serves as a key within this walk only.
    Totals route(TreeRoute const& route) {
        Totals figures = Reports::route(route, c_);
        routes_[&route] = figures;
        return figures;
    }

    // Fills a group's row from three sources: its own counters, its pair nodes and the route
    // figures kept by mta(). Only what is read from the group itself also goes into the total.
    void group(TreeGroup const& wired) {
        DomainGroup const& group = wired.group();
        // A group without member domains returns before anything is added, to its row or to the
        // total.
        if (wired.domains([](GroupMember const*) {}) == 0) return;
        Totals& row = c_.row(groupName(group));
        Totals own;
        own.expired = c_.read(group.expired(), &Counters::updateExpired);
        own.noips = c_.read(const_cast<DomainGroup&>(group).noips(), &Counters::updateNoips);
        own.notsecure = c_.read(const_cast<DomainGroup&>(group).notsecure(), &Counters::updateNotsecure);
        own.nobody = c_.read(group.nobody(), &Counters::updateNobody);
        row += own;
        c_.total += own;
        for (DomainGroup::MtaNode const* node : group.mtas()) {
            auto const* pair = dynamic_cast<TreeNode const*>(node);
            if (!pair) continue;
            auto* counted = const_cast<TreeNode*>(pair);
            // counted into the root and the tags with the sending address already
            Tag const* tag = c_.tag();
            // The counters are read directly instead of through `c_.read`: with a tag for that tag
            // alone, without one as the total.
            row.forcederrors += tag ? counted->counter(0)(*tag, c_.second()) : counted->counter(0).total()(c_.second());
            row.forcedgreylisted +=
                tag ? counted->counter(1)(*tag, c_.second()) : counted->counter(1).total()(c_.second());
            for (auto const& [preference, side] : pair->routes()) {
                auto const* route = dynamic_cast<TreeRoute::NodeSide const*>(side);
                if (!route) continue;
                // A route is found only if a pool's sending address was walked before; otherwise
                // it adds nothing to the group's row.
                auto found = routes_.find(route->route());
                if (found != routes_.end()) row += found->second;
            }
            if (c_.history()) continue;
            // Row only: the total received the pair's queue and parked figures in mta().
            row.queue += tag ? pair->inmemory(*tag) : pair->inmemory();
            row.parked += tag ? pair->parked(*tag) : pair->parked();
        }
        if (c_.history()) return;
        // Messages queued or parked at the group itself have not been counted by the pool walk, so
        // they go into both the row and the total.
        uint64_t queue =
            c_.gauge([&group](PerTag const& each) { return group.queue().inmemory(each); },
                     [&group](Tag const& tag) { return group.queue().inmemory(tag); }, &Counters::updateQueue);
        uint64_t parked = c_.gauge([&group](PerTag const& each) { return group.parked(each); },
                                   [&group](Tag const& tag) { return group.parked(tag); }, &Counters::updateParked);
        for (Totals* totals : {&row, &c_.total}) {
            totals->queue += queue;
            totals->parked += parked;
        }
    }

private:
    RootCounters& c_;
    // Filled while the pools are walked, read while the groups are.
    std::unordered_map<TreeRoute const*, Totals> routes_;
};

} // namespace

// The pools must be walked before the groups, since group() relies on the route figures that the
// pool walk leaves in `routes_`. In the other order the group rows would lack their route figures.
void WiredRegistries::report(RootCounters& counters) const {
    ReportWalk walk(counters);
    if (pools_) (*static_cast<Pools const*>(pools_))([&walk](Pool const& pool) { walk.pool(pool); });
    if (grouptree_)
        (*grouptree_)([&walk](GroupNode const& group) {
            if (auto const* wired = dynamic_cast<TreeGroup const*>(&group)) walk.group(*wired);
        });
}

std::unique_ptr<GroupNode> WiredRegistries::group(Root* root, Tavolen::Dns::Hostname const& name,
                                                  Identifier::ExpirableDomain const& domain, GroupOwner* owner) {
    attach(root);
    return std::make_unique<TreeGroup>(this, groupside_.get(), name, domain, owner);
}

std::unique_ptr<GroupNode> WiredRegistries::group(Root* root, Tavolen::Dns::Hostname const& name,
                                                  Tavolen::Dns::Error error) {
    attach(root);
    return std::make_unique<TreeGroup>(this, groupside_.get(), name, error);
}

// Finds only groups that were entered with enroll() and not yet taken out with withdraw().
TreeGroup* WiredRegistries::group(DomainGroup const* group) const {
    if (!group) return nullptr;
    auto found = groups_.find(group);
    return found == groups_.end() ? nullptr : found->second;
}

// Indexing the map creates an empty slot at once. If there is no root yet, or the root gives no
// node for the address, the slot is erased again, so the map keeps no null entries and a later
// call tries afresh. References into a std::map stay valid when other entries are added, so `side`
// can be filled after the call to the root.
DomainGroup::RemoteIp* WiredRegistries::remote(Tavolen::Dns::IpAddress const& address) {
    auto& side = remotes_[address];
    if (!side) {
        Ip* ip = root_ ? root_->remote(address) : nullptr;
        if (!ip) {
            remotes_.erase(address);
            return nullptr;
        }
        side = std::make_unique<RemoteSide>(this, ip);
    }
    return side.get();
}

// Destroys the side, so pointers that remote() returned for this address must not be used
// afterwards.
void WiredRegistries::forget(Tavolen::Dns::IpAddress const& address) { remotes_.erase(address); }

} // namespace Status
