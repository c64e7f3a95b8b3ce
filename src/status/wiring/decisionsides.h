#pragma once
// The wired tree as the route decision (`Processor`) and the search for an idle
// connection's next message (`NextDelivery`) meet it: the root as `DecisionTree`, and
// for each class of the tree a small side that plays its role (domain group, sending
// address, pool, pool node, sending-address node, route). The sides are made on first
// use during one call and go with it, so they never outlive what they stand for; a
// class met twice in the same call gets the same side. Main loop only; one
// `DecisionSides` per call, on the stack. A call meets every sending address of a
// pool, so the sides and their maps come from an area in the object itself (spilling
// to the heap only for a very large tree): a decision per message costs no
// allocations for them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include "status/decision/decisionowners.h"

namespace Status {

class DecisionSides;
class Mta;
class Pool;
class PoolDomainGroup;
class TreeGroup;
class TreeNode;
class TreeRoute;
class WiredRegistries;

namespace Wiring {

// A domain group (`TreeGroup` and its `DomainGroup`) as the decision meets it.
class GroupRole : public DecisionGroup {
public:
    using Key = TreeGroup;
    explicit GroupRole(TreeGroup* group) : group_(group) {}
    Tavolen::Dns::Error error() const override;
    bool addresses() const override;
    bool supports(unsigned long version) const override;
    bool serves(Tavolen::Dns::IpAddress const& address) const override;
    bool retryBindErrors() const override;
    Overflow* parking(Tags const& tags) override;
    Errors const& errors() const override;
    FracturedQueue& queue() override;
    void noip(Tags const& tags) override;
    void notsecure(Tags const& tags) override;
    TreeGroup* wired() const { return group_; }

private:
    TreeGroup* group_;
};

// A sending address (`Mta`).
class SenderRole : public DecisionSender {
public:
    using Key = Mta;
    SenderRole(DecisionSides* sides, Mta* mta) : sides_(sides), mta_(mta) {}
    Tavolen::Dns::IpAddress const& address() const override;
    bool usable(Email::Deliverable const& deliverable, bool choice) const override;
    ParkingQueue* parking(Tags const& tags) override;
    Errors const& errors() const override;
    DecisionPool* pool() override;
    DecisionNode* domaingroup(DecisionGroup* group) override;

private:
    DecisionSides* sides_;
    Mta* mta_;
};

// A pool (`Pool`).
class PoolRole : public DecisionPool {
public:
    using Key = Pool;
    PoolRole(DecisionSides* sides, Pool* pool) : sides_(sides), pool_(pool) {}
    ParkingQueue* parking(Tags const& tags) override;
    Errors const& errors() const override;
    DecisionPoolNode* domaingroup(DecisionGroup* group) override;
    void mtas(std::function<void(DecisionSender*)> const& visit) override;

private:
    DecisionSides* sides_;
    Pool* pool_;
};

// A pool's node towards a group (`PoolDomainGroup`).
class PoolNodeRole : public DecisionPoolNode {
public:
    using Key = PoolDomainGroup;
    explicit PoolNodeRole(PoolDomainGroup* node) : node_(node) {}
    ParkingQueue* parking(Tags const& tags) override;
    Errors const& errors() const override;
    Queue& queue() override;

private:
    PoolDomainGroup* node_;
};

// A sending-address node (`TreeNode`).
class NodeRole : public DecisionNode {
public:
    using Key = TreeNode;
    NodeRole(DecisionSides* sides, TreeNode* node) : sides_(sides), node_(node) {}
    // Sender
    Capacity::Setting const& capacity() const override;
    double lastConnect() const override;
    double lastAttempt() const override;
    bool mayConnect() const override;
    std::uint64_t bytes() const override;
    // DecisionNode
    Tavolen::Dns::IpAddress const& from() const override;
    std::shared_ptr<MtaInfo> info() const override;
    Overflow* parking(Tags const& tags) override;
    bool paused() const override;
    Errors const& errors() const override;
    void routes(std::function<bool(int preference, DecisionRoute* route)> const& visit) override;
    DecisionPoolNode* pooldomaingroup() override;
    DecisionGroup* domaingroup() override;
    Queue& queue() override;
    void forced(Tags const& tags, bool greylisted) override;
    TreeNode* wired() const { return node_; }

private:
    DecisionSides* sides_;
    TreeNode* node_;
};

// A route (`TreeRoute`).
class RouteRole : public DecisionRoute {
public:
    using Key = TreeRoute;
    explicit RouteRole(TreeRoute* route) : route_(route) {}
    Tavolen::Dns::IpAddress const& from() const override;
    Tavolen::Dns::IpAddress const& to() const override;
    bool paused(bool all) const override;
    bool paused(Tag const& tag, bool all) const override;
    bool offline(Capacity::Connection const& connection) const override;
    std::shared_ptr<Result::Failure const> failure() const override;
    std::shared_ptr<Responses::Matches const> matches() const override;
    bool mayConnect(Capacity::Setting const& setting) const override;
    double nextAttempt(Sender const& sender) const override;
    double nextConnect(Sender const& sender) const override;
    std::uint64_t connects() const override;
    MtaIp::Security const& security() const override;
    Pipes const& pipes() const override;
    void untried(Tags const& tags) override;
    bool connect(DecisionNode* node, Email::Deliverable const& deliverable, Tags const& tags, double when) override;
    bool reuse(Pipe* pipe, Email::Deliverable const& deliverable, Tags const& tags, double when) override;
    bool enqueue(Email::Deliverable const& deliverable, std::size_t fill) override;

private:
    TreeRoute* route_;
};

} // namespace Wiring

class DecisionSides : public DecisionTree {
public:
    explicit DecisionSides(WiredRegistries* wiring);
    DecisionSides(DecisionSides const&) = delete;
    DecisionSides& operator=(DecisionSides const&) = delete;
    ~DecisionSides() override;

    // DecisionTree: the root's own
    Clock const* clock() const override;
    Overflow* parking(Tags const& tags) override;
    // the root's own blocks
    Errors const* errors() const override;
    DecisionGroup* domaingroup(Email::Deliverable const& deliverable) override;
    DecisionSender* mta(Tavolen::Dns::IpAddress const& address) override;
    DecisionPool* pool(char const* name) override;
    std::shared_ptr<MtaInfo> info(Email::Message const& message) const override;
    std::int64_t maxattempts() const override;
    PipePatterns const* patterns() const override;

    // the side of one class of the tree, made on first use (null for null)
    DecisionGroup* group(TreeGroup* group);
    DecisionSender* sender(Mta* mta);
    DecisionPool* pool(Pool* pool);
    DecisionPoolNode* poolnode(PoolDomainGroup* node);
    DecisionNode* node(TreeNode* node);
    DecisionRoute* route(TreeRoute* route);

    // the wired classes behind sides of the wired tree (null for anything else)
    static TreeGroup* wired(DecisionGroup* group);
    static TreeNode* wired(DecisionNode* node);

    WiredRegistries* wiring() const { return wiring_; }

private:
    template <typename Side>
    using Sides = std::pmr::unordered_map<typename Side::Key*, Side*>;
    template <typename Side, typename... Args>
    Side* side(Sides<Side>& sides, typename Side::Key* key, Args&&... args);

    WiredRegistries* wiring_;
    alignas(std::max_align_t) std::array<std::byte, 4096> area_;
    std::pmr::monotonic_buffer_resource memory_;
    Sides<Wiring::GroupRole> groups_;
    Sides<Wiring::SenderRole> senders_;
    Sides<Wiring::PoolRole> pools_;
    Sides<Wiring::PoolNodeRole> poolnodes_;
    Sides<Wiring::NodeRole> nodes_;
    Sides<Wiring::RouteRole> routes_;
};

} // namespace Status
