#pragma once
// The node of one sending address towards one domain group as every neighbour meets
// it: the `MtaDomainGroup` itself (the sending address's `MtaNode`, the routes' and
// slots' node), the domain group's `DomainGroup::MtaNode` and the routes'
// `MtaIp::Node`. The sending address owns it (made through `AddressTreeSide::node`);
// its sending address is met through a side of its own (`NodeSender`). Main loop only.
#include "status/groups/domaingroup.h"
#include "status/node/mtadomaingroup.h"
#include "status/route/mtaip.h"

namespace Status {

class Mta;
class TreeGroup;
class WiredRegistries;

namespace Wiring {
// The sending address as its node meets it; a base of the node, so that it exists
// before the node's own construction asks for routes.
class AddressOfNode : public NodeSender {
public:
    AddressOfNode(WiredRegistries* wiring, Mta* mta) : wiring_(wiring), mta_(mta) {}
    Tavolen::Dns::IpAddress const& from() const override;
    std::string hostname() const override;
    std::int32_t pool() const override;
    NodeRoute* route(Tavolen::Dns::IpAddress const& remote) override;
    MtaDomainGroup* domaingroup(NodeGroup* group, bool create) override;
    NodePool* pooldomaingroup(NodeGroup* group) override;
    ExtWatcher const* watchers() const override;
    ExtWatcher const* poolWatchers() const override;
    // the address's own pauses and blocks, without its nodes and routes
    void catchup(Watcher* watcher, Tag const* tag) const override;

    Mta* mta() const { return mta_; }

private:
    WiredRegistries* wiring_;
    Mta* mta_;
};

// holds the side as a base, so that it is made before the node
struct AddressHolder {
    AddressHolder(WiredRegistries* wiring, Mta* mta) : side(wiring, mta) {}
    AddressOfNode side;
};
} // namespace Wiring

class TreeNode : private Wiring::AddressHolder,
                 public MtaDomainGroup,
                 public DomainGroup::MtaNode,
                 public MtaIp::Node {
public:
    // links itself to its group and routes once it is whole
    TreeNode(WiredRegistries* wiring, NodeTree* tree, Mta* mta, TreeGroup* group);
    // unlinks itself while it is still whole
    ~TreeNode() override;

    // shared by MtaDomainGroup, DomainGroup::MtaNode and MtaIp::Node
    Capacity::Setting const& capacity() const override { return MtaDomainGroup::capacity(); }
    void refresh(Capacity::Settings const& settings) override { MtaDomainGroup::refresh(settings); }
    void refresh(Local::Pauses const& pauses) override { MtaDomainGroup::refresh(pauses); }
    void refresh(Local::Errors const& errors) override { MtaDomainGroup::refresh(errors); }
    double lastConnect() const override { return MtaDomainGroup::lastConnect(); }
    double lastAttempt() const override { return MtaDomainGroup::lastAttempt(); }
    std::uint64_t bytes() const override { return MtaDomainGroup::bytes(); }

    // DomainGroup::MtaNode
    void add(Email::Deliverable const& message) override { MtaDomainGroup::add(message); }
    void prepend(Email::Deliverable const& message) override;
    void transfer(DomainGroup* other) override;
    using MtaDomainGroup::transfer;
    ExtWatcher const* watchers() const override { return static_cast<MtaDomainGroup const*>(this); }
    // MtaIp::Node: the monitors of the node's group, for the routes' fan-out
    ExtWatcher const* groupWatchers() const override;
    std::int32_t priority() const override { return MtaDomainGroup::priority(); }
    using MtaDomainGroup::priority;

    // MtaIp::Node
    using MtaDomainGroup::paused;
    bool paused(bool all) const override { return MtaDomainGroup::paused(all); }
    bool active(Tavolen::Dns::IpAddress const& ip) const override { return MtaDomainGroup::active(ip); }
    std::size_t idle() const override { return MtaDomainGroup::idle(); }
    void delivered(std::uint64_t count) override { MtaDomainGroup::delivered(count); }
    using MtaDomainGroup::blocked;
    using MtaDomainGroup::unblocked;
    void blocked(MtaIp* route) override;
    void unblocked(MtaIp* route) override;
    PipeNode* pipeNode() override { return slots(); }

    // its group row in its sending address's report and its entries in its group's
    // report; its own state in a monitor's catch-up on either
    void report(MtaCounters& counters) const override;
    void report(DomainCounters& counters) const override;
    void addressCatchup(Watcher* watcher, Tag const* tag) override;
    void groupCatchup(Watcher* watcher, Tag const* tag) override;
    // MtaIp::Node: what a new monitor of one of its routes gets of it
    Tavolen::JSON::Value groupName() const override;
    double expire(Tavolen::Dns::IpAddress const& remote) const override { return domaingroup()->expire(remote); }
    void routeCatchup(Watcher* watcher, Tag const* tag) override;

    Mta* address() const { return side.mta(); }
    TreeGroup* wired() const { return group_; }

private:
    // the node's own catch-up (of one tag when given), with its routes' when `routes`
    void state(Watcher* watcher, Tag const* tag, bool routes);

    TreeGroup* group_;
};

} // namespace Status
