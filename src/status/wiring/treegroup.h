#pragma once
// A domain group as every neighbour meets it: the registry and its matchers
// (`GroupNode`), the member domains (`MemberGroup`), the pool nodes (`PoolGroup`) and,
// through `nodes()`, the sending-address nodes (`NodeGroup`). It owns the
// `DomainGroup` and answers the group's calls to its members, its matcher and its pool
// nodes through small sides. Main loop only.
#include <map>
#include <memory>
#include <set>
#include "status/root/domain.h"
#include "status/groups/domaingroup.h"
#include "status/groups/groupnode.h"
#include "status/node/nodeowners.h"
#include "status/pools/pooltree.h"

namespace Status {

class PoolDomainGroup;
class WiredRegistries;

class TreeGroup : public GroupNode, public MemberGroup, public PoolGroup {
public:
    // the group of a matcher
    TreeGroup(WiredRegistries* wiring, DomainGroup::Tree* tree, Tavolen::Dns::Hostname const& name,
              Identifier::ExpirableDomain const& identity, GroupOwner* owner);
    // the group of a failing domain
    TreeGroup(WiredRegistries* wiring, DomainGroup::Tree* tree, Tavolen::Dns::Hostname const& name,
              Tavolen::Dns::Error error);
    TreeGroup(TreeGroup const&) = delete;
    TreeGroup& operator=(TreeGroup const&) = delete;
    ~TreeGroup() override;

    // GroupNode
    bool holds(Tavolen::Dns::Hostname const& domain) const override { return group_.holds(domain); }
    Tavolen::Dns::Hostname name() const override;
    Identifier::ExpirableDomain const& identifier() const override { return group_.identity(); }
    void refresh(Local::Pauses const& pauses) override { group_.refresh(pauses); }
    void refresh(Capacity::Settings const& capacities) override { group_.refresh(capacities); }
    void refresh(Local::Errors const& errors) override { group_.refresh(errors); }
    void refresh(Responses::Settings const& responses) override { group_.refresh(responses); }
    void onExpired() override { group_.onExpired(); }
    void release(bool all) override { group_.release(all); }
    void release(Tag const& tag) override { group_.release(tag); }
    void catchup(Watcher* watcher, bool names) override;
    void catchup(Watcher* watcher, Tag const& tag, bool names) override;
    ExtWatcher const* watchers() const override { return &group_; }
    Errors const& blocks() const override { return group_.blocks(); }
    void cleanup() override { group_.cleanup(); }
    bool used() const override { return group_.used(); }
    bool update(Identifier::ExpirableDomain const& domain) override;
    void split(GroupNode* other) override;
    std::size_t domains(std::function<void(GroupMember const*)> const& function) const override;

    // MemberGroup
    void add(Domain* domain) override;
    void remove(Domain* domain, bool keepName) override;
    void add(Domain* domain, std::shared_ptr<Email::Message> const& message, bool beforeRoot) override;
    void requeue(Domain* domain, std::shared_ptr<Email::Message> const& message, bool immediate) override;
    bool addresses() const override { return !group_.ips().empty(); }
    uint64_t queued() const override { return group_.queue().total(); }
    std::set<Tavolen::Dns::Hostname> const& servers() const override { return servers_; }
    DomainGroup const* domaingroup() const override { return &group_; }
    // the last member leaves for another wired group: the group's monitors move to it,
    // those of its sending-address and pool nodes to the same address's or pool's node
    // for it (made when missing)
    void handover(Domain* domain, MemberGroup* successor) override;

    // PoolGroup
    DomainGroup* domaingroup() override { return &group_; }
    QueueGroup* queueGroup() override { return &group_; }
    Local::Domains const& names() const override;
    Capacity::Setting const& capacity() const override { return group_.capacity(); }
    void add(PoolDomainGroup* node) override;
    void remove(PoolDomainGroup* node) override;
    void runqueue() override { group_.runqueue(); }
    double joined() const override { return group_.changed(); }
    bool hasDomains() const override { return !group_.members().empty(); }

    // the group as its sending-address nodes meet it
    NodeGroup* nodes();
    // the group side of one of its pool nodes (null: not linked)
    DomainGroup::PoolNode* poolnode(PoolDomainGroup* node) const;
    // the same, as the sending-address nodes run it (null: not linked)
    NodePool* nodepool(PoolDomainGroup* node) const;
    // the wired group behind a group's node side (null: none)
    static TreeGroup* of(NodeGroup* group);
    // the member side of one of its domains (null: not a member)
    DomainGroup::Member* member(Domain* domain) const;

    DomainGroup& group() { return group_; }
    DomainGroup const& group() const { return group_; }
    WiredRegistries* wiring() const { return wiring_; }

    class MemberSide;
    class OwnerSide;
    class NodeSide;
    class PoolSide;

private:
    // the mail-server names the group was made for
    void collect();

    WiredRegistries* wiring_;
    GroupOwner* owner_;
    std::unique_ptr<OwnerSide> ownerside_;
    std::unique_ptr<NodeSide> nodeside_;
    std::map<Domain*, std::unique_ptr<MemberSide>> members_;
    std::map<PoolDomainGroup*, std::unique_ptr<PoolSide>> pools_;
    std::set<Tavolen::Dns::Hostname> servers_;
    // the group's names as a plain set, rebuilt when they changed
    mutable Local::Domains names_;
    // enrolled with the wiring before the group is made: the group's calls out of its
    // own constructor find this object already
    struct Enrolment {
        Enrolment(WiredRegistries* wiring, DomainGroup const* group, TreeGroup* wired);
        ~Enrolment();
        WiredRegistries* wiring;
        DomainGroup const* group;
    } enrolment_;
    DomainGroup group_;
};

} // namespace Status
