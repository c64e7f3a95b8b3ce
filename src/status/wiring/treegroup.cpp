#include "status/wiring/treegroup.h"
#include <algorithm>
#include <vector>
#include "status/mtas/mta.h"
#include "status/groups/domaincounters.h"
#include "status/pools/pool.h"
#include "status/pools/pooldomaingroup.h"
#include "status/wiring/treenode.h"
#include "status/wiring/wiredregistries.h"

namespace Status {

// A member domain as the domain group sees it.
class TreeGroup::MemberSide : public DomainGroup::Member {
public:
    MemberSide(WiredRegistries* wiring, Domain* domain) : wiring_(wiring), domain_(domain) {}
    Tavolen::Dns::Hostname const& hostname() const override { return domain_->hostname(); }
    bool smarthost() const override { return domain_->smarthost(); }
    bool configured() const override { return domain_->configured(); }
    // the old group forgets this side on the way: nothing here is touched afterwards
    void install(DomainGroup* group) override {
        if (TreeGroup* wired = wiring_->group(group)) domain_->install(wired);
    }
    Domain* domain() const { return domain_; }

private:
    WiredRegistries* wiring_;
    Domain* domain_;
};

// The matcher that made the group, asked with the wired group and member.
class TreeGroup::OwnerSide : public DomainGroup::Owner {
public:
    OwnerSide(WiredRegistries* wiring, GroupOwner* owner) : wiring_(wiring), owner_(owner) {}
    bool belongs(DomainGroup* group, DomainGroup::Member const* domain) const override {
        TreeGroup* wired = wiring_->group(group);
        auto const* member = dynamic_cast<MemberSide const*>(domain);
        return wired && member && owner_->belongs(wired, member->domain());
    }
    void catchup(Watcher* watcher, DomainGroup* group) const override {
        if (TreeGroup* wired = wiring_->group(group)) owner_->catchup(watcher, wired);
    }

private:
    WiredRegistries* wiring_;
    GroupOwner* owner_;
};

// The group as its sending-address nodes meet it.
class TreeGroup::NodeSide : public NodeGroup {
public:
    explicit NodeSide(TreeGroup* group) : group_(group) {}
    std::string name() const override { return group_->group_.display(); }
    Local::Domains const& names() const override { return group_->names(); }
    std::vector<std::pair<int, Tavolen::Dns::IpAddress>> remotes() const override {
        std::vector<std::pair<int, Tavolen::Dns::IpAddress>> list;
        for (auto const& [weight, ip] : group_->group_.ips()) list.emplace_back(weight, ip->address());
        return list;
    }
    Capacity::Setting const& capacity() const override { return group_->group_.capacity(); }
    double lastUsed() const override { return group_->group_.changed(); }
    bool members() const override { return !group_->group_.members().empty(); }
    bool fracturedEmpty(Tavolen::Dns::IpAddress const& local) const override {
        return group_->group_.queue().empty(local);
    }
    QueueGroup* queueGroup() override { return &group_->group_; }
    ExtWatcher const* watchers() const override { return &group_->group_; }
    // called from the node's own construction and destruction, when the node is not
    // yet (no longer) whole: the wired node links and unlinks itself instead
    void add(MtaDomainGroup*) override {}
    void remove(MtaDomainGroup*) override {}
    double expire(Tavolen::Dns::IpAddress const& remote) const override {
        Identifier::ExpirableIp const* entry = group_->identifier().ips.ip(remote);
        return entry ? entry->expires : 0;
    }
    void catchup(Watcher* watcher, Tag const* tag) const override {
        if (tag)
            group_->catchup(watcher, *tag, true);
        else
            group_->catchup(watcher, true);
    }
    TreeGroup* group() const { return group_; }

private:
    TreeGroup* group_;
};

// A pool node as the domain group meets it.
class TreeGroup::PoolSide : public DomainGroup::PoolNode, public NodePool {
public:
    explicit PoolSide(PoolDomainGroup* node) : node_(node) {}
    void refresh(Capacity::Settings const& settings) override { node_->refresh(settings); }
    void refresh(Local::Pauses const& pauses) override { node_->refresh(pauses); }
    void refresh(Local::Errors const& errors) override { node_->refresh(errors); }
    void add(Email::Deliverable const& message) override { node_->add(message); }
    void prepend(Email::Deliverable const& message) override { node_->queue().prepend(message); }
    // the same pool's node for the other group takes over
    void transfer(DomainGroup* other) override {
        if (TreeGroup* target = group(other)) node_->transfer(node_->pool()->domaingroup(target));
    }
    ExtWatcher const* watchers() const override { return node_->watchers(); }
    // the pool's entry in the group's report: the node's parked and in-memory messages
    void report(DomainCounters& counters) const override;
    // the node's own state (its pauses and blocks)
    void groupCatchup(Watcher* watcher, Tag const* tag) override {
        if (tag)
            node_->catchup(watcher, *tag, true);
        else
            node_->catchup(watcher, true);
    }
    void runqueue() override { node_->runqueue(); }
    PoolDomainGroup* node() const { return node_; }
    WiredRegistries* wiring = nullptr;

private:
    TreeGroup* group(DomainGroup* other) const;
    PoolDomainGroup* node_;
};

TreeGroup* TreeGroup::PoolSide::group(DomainGroup* other) const { return wiring ? wiring->group(other) : nullptr; }

void TreeGroup::PoolSide::report(DomainCounters& counters) const {
    PoolDomainGroup const* node = node_;
    Pool const* pool = node->pool();
    Totals& entry = counters.pool(pool, pool ? pool->id() : 0);
    uint64_t parked = counters.gauge([node](CounterSnapshot::PerTag const& each) { return node->parked(each); },
                                     [node](Tag const& tag) { return node->parked(tag); }, &Counters::updateParked);
    uint64_t queue = counters.gauge([node](CounterSnapshot::PerTag const& each) { return node->inmemory(each); },
                                    [node](Tag const& tag) { return node->inmemory(tag); }, &Counters::updateQueue);
    for (Totals* totals : {&entry, &counters.total}) {
        totals->parked += parked;
        totals->queue += queue;
    }
}

TreeGroup::Enrolment::Enrolment(WiredRegistries* wiring, DomainGroup const* group, TreeGroup* wired)
    : wiring(wiring), group(group) {
    wiring->enroll(group, wired);
}

TreeGroup::Enrolment::~Enrolment() { wiring->withdraw(group); }

TreeGroup::TreeGroup(WiredRegistries* wiring, DomainGroup::Tree* tree, Tavolen::Dns::Hostname const& name,
                     Identifier::ExpirableDomain const& identity, GroupOwner* owner)
    : wiring_(wiring), owner_(owner), ownerside_(owner ? std::make_unique<OwnerSide>(wiring, owner) : nullptr),
      nodeside_(std::make_unique<NodeSide>(this)), enrolment_(wiring, &group_, this),
      group_(tree, name, identity, ownerside_.get()) {
    collect();
}

TreeGroup::TreeGroup(WiredRegistries* wiring, DomainGroup::Tree* tree, Tavolen::Dns::Hostname const& name,
                     Tavolen::Dns::Error error)
    : wiring_(wiring), owner_(nullptr), nodeside_(std::make_unique<NodeSide>(this)),
      enrolment_(wiring, &group_, this), group_(tree, name, error) {}

TreeGroup::~TreeGroup() = default;

Local::Domains const& TreeGroup::names() const {
    auto const& names = group_.names();
    if (names.size() != names_.size() || !std::equal(names.begin(), names.end(), names_.begin(), names_.end(),
                                                     [](auto const& a, auto const& b) { return a == b; }))
        names_ = Local::Domains(names.begin(), names.end());
    return names_;
}

void TreeGroup::collect() {
    servers_.clear();
    for (auto const& server : group_.identity().mx.mxs.servers)
        if (!server.name.empty()) servers_.insert(server.name);
}

Tavolen::Dns::Hostname TreeGroup::name() const {
    std::string display = group_.display();
    return Tavolen::Dns::Hostname(display.c_str(), false);
}

void TreeGroup::catchup(Watcher* watcher, bool names) { group_.catchup(watcher, names); }

void TreeGroup::catchup(Watcher* watcher, Tag const& tag, bool names) { group_.catchup(watcher, tag, names); }

bool TreeGroup::update(Identifier::ExpirableDomain const& domain) { return group_.update(domain); }

void TreeGroup::split(GroupNode* other) {
    if (auto* wired = dynamic_cast<TreeGroup*>(other)) group_.split(&wired->group_);
}

std::size_t TreeGroup::domains(std::function<void(GroupMember const*)> const& function) const {
    return group_.domains([&](DomainGroup::Member const* member) {
        if (auto const* side = dynamic_cast<MemberSide const*>(member)) function(side->domain());
    });
}

void TreeGroup::add(Domain* domain) {
    auto& side = members_[domain];
    if (side) return;
    side = std::make_unique<MemberSide>(wiring_, domain);
    group_.add(side.get());
}

void TreeGroup::remove(Domain* domain, bool keepName) {
    auto found = members_.find(domain);
    if (found == members_.end()) return;
    // the side stays alive until the group has let go of it
    std::unique_ptr<MemberSide> side = std::move(found->second);
    members_.erase(found);
    group_.remove(side.get(), keepName);
}

void TreeGroup::handover(Domain* domain, MemberGroup* successor) {
    auto* next = dynamic_cast<TreeGroup*>(successor);
    if (!next || next == this || members_.size() != 1 || members_.count(domain) == 0) return;
    DomainGroup& target = next->group_;
    if (group_.monitored(true)) static_cast<Watchable&>(group_).transfer(&target);
    for (DomainGroup::MtaNode* node : std::vector<DomainGroup::MtaNode*>(group_.mtas())) {
        auto* wired = dynamic_cast<TreeNode*>(node);
        MtaDomainGroup* own = wired;
        if (!wired || !own->monitored(true) || !wired->address()) continue;
        if (auto* other = dynamic_cast<TreeNode*>(wired->address()->domaingroup(&target, true)))
            static_cast<Watchable*>(own)->transfer(static_cast<MtaDomainGroup*>(other));
    }
    std::vector<PoolDomainGroup*> watched;
    for (auto const& [node, side] : pools_)
        if (node->monitored(true)) watched.push_back(node);
    for (PoolDomainGroup* node : watched)
        static_cast<Watchable*>(node)->transfer(node->pool()->domaingroup(next));
}

void TreeGroup::add(Domain* domain, std::shared_ptr<Email::Message> const& message, bool beforeRoot) {
    group_.add(Email::Deliverable(message, domain), beforeRoot);
}

void TreeGroup::requeue(Domain* domain, std::shared_ptr<Email::Message> const& message, bool immediate) {
    group_.requeue(Email::Deliverable(message, domain), immediate);
}

void TreeGroup::add(PoolDomainGroup* node) {
    auto& side = pools_[node];
    if (side) return;
    side = std::make_unique<PoolSide>(node);
    side->wiring = wiring_;
    group_.add(static_cast<DomainGroup::PoolNode*>(side.get()));
}

void TreeGroup::remove(PoolDomainGroup* node) {
    auto found = pools_.find(node);
    if (found == pools_.end()) return;
    group_.remove(static_cast<DomainGroup::PoolNode*>(found->second.get()));
    pools_.erase(found);
}

NodeGroup* TreeGroup::nodes() { return nodeside_.get(); }

DomainGroup::PoolNode* TreeGroup::poolnode(PoolDomainGroup* node) const {
    auto found = pools_.find(node);
    return found == pools_.end() ? nullptr : found->second.get();
}

NodePool* TreeGroup::nodepool(PoolDomainGroup* node) const {
    auto found = pools_.find(node);
    return found == pools_.end() ? nullptr : found->second.get();
}

DomainGroup::Member* TreeGroup::member(Domain* domain) const {
    auto found = members_.find(domain);
    return found == members_.end() ? nullptr : found->second.get();
}

TreeGroup* TreeGroup::of(NodeGroup* group) {
    auto* side = dynamic_cast<NodeSide*>(group);
    return side ? side->group() : nullptr;
}

} // namespace Status
