#include "status/wiredregistries.h"
#include <stdexcept>
#include "application/localips.h"
#include "database/snapshot.h"
#include "local/externalmtas.h"
#include "local/pools.h"
#include "status/domaingroups.h"
#include "status/groupresponses.h"
#include "status/ips.h"
#include "status/mta.h"
#include "status/pool.h"
#include "status/pools.h"
#include "status/root.h"
#include "status/rootsides.h"
#include "status/scoredroute.h"
#include "status/treegroup.h"
#include "status/treesenders.h"

namespace Status {

WiredRegistries::WiredRegistries(LocalIps const& ips, Settings const& settings, RouteChooser* chooser)
    : TreeRegistries(this, nullptr), ips_(std::make_unique<LocalIps>(ips)), settings_(settings),
      own_(chooser ? nullptr : std::make_unique<ScoredRoute>(this)), chooser_(chooser ? chooser : own_.get()),
      applier_(std::make_unique<ResponseApplier>(settings.saver)),
      groupside_(std::make_unique<GroupTreeSide>(this)), addressside_(std::make_unique<AddressTreeSide>(this)),
      routeside_(std::make_unique<RouteTreeSide>(this)) {}

WiredRegistries::~WiredRegistries() = default;

RouteDecision* WiredRegistries::decision() { return chooser_; }

void WiredRegistries::attach(Root* root) {
    if (root_ && root_ != root) throw std::logic_error("the wired registries serve one root");
    root_ = root;
}

std::unique_ptr<IpRegistry> WiredRegistries::ips(Root* root) {
    attach(root);
    auto made = TreeRegistries::ips(root);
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
    pools_ = pools.get();
    return pools;
}

std::unique_ptr<SenderRegistry> WiredRegistries::senders(Root* root) {
    attach(root);
    auto const& snapshot = root->snapshot();
    if (!snapshot->names || !snapshot->externalmtas)
        throw std::runtime_error("the configuration holds no host names or relays");
    auto senders = std::make_unique<TreeSenders>(root, static_cast<MtaTree*>(addressside_.get()), *ips_,
                                                 *snapshot->externalmtas);
    senders_ = senders.get();
    return senders;
}

bool WiredRegistries::fan(FanVisit const& visit) const {
    bool stopped = false;
    auto each = [&stopped, &visit](ExtWatcher const* node) {
        if (!stopped && node) stopped = visit(node);
    };
    if (grouptree_) (*grouptree_)([&each](GroupNode const& group) { each(group.watchers()); });
    if (remotetree_) (*remotetree_)([&each](Ip const& ip) { each(&ip); });
    if (pools_)
        (*static_cast<Pools const*>(pools_))([&each](Pool const& pool) {
            each(&pool);
            each(&pool.domaingroups());
            each(&pool.ips());
        });
    if (senders_)
        static_cast<Mtas const&>(senders_->mtas())([&stopped, &visit](Mta const& mta) {
            if (!stopped && mta.available()) stopped = mta.fan(visit);
        });
    return stopped;
}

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
    if (pools_)
        (*pools_)([watcher, tag](Pool& pool) {
            if (tag)
                pool.onConnected(watcher, *tag);
            else
                pool.onConnected(watcher);
        });
    if (remotetree_) {
        if (tag)
            remotetree_->catchup(watcher, *tag);
        else
            remotetree_->catchup(watcher);
    }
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

TreeGroup* WiredRegistries::group(DomainGroup const* group) const {
    if (!group) return nullptr;
    auto found = groups_.find(group);
    return found == groups_.end() ? nullptr : found->second;
}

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

} // namespace Status
