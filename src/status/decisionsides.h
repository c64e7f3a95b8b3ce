#pragma once
// The wired tree as the route decision (`Processor`) and the search for an idle
// connection's next message (`NextDelivery`) meet it: the root as `DecisionTree`, and
// for each class of the tree a small side that plays its role (domain group, sending
// address, pool, pool node, sending-address node, route). The sides are made on first
// use during one call and go with it, so they never outlive what they stand for; a
// class met twice in the same call gets the same side. Main loop only; one
// `DecisionSides` per call, on the stack.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include "status/decisionowners.h"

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
    WiredRegistries* wiring_;
    std::unordered_map<TreeGroup*, std::unique_ptr<Wiring::GroupRole>> groups_;
    std::unordered_map<Mta*, std::unique_ptr<Wiring::SenderRole>> senders_;
    std::unordered_map<Pool*, std::unique_ptr<Wiring::PoolRole>> pools_;
    std::unordered_map<PoolDomainGroup*, std::unique_ptr<Wiring::PoolNodeRole>> poolnodes_;
    std::unordered_map<TreeNode*, std::unique_ptr<Wiring::NodeRole>> nodes_;
    std::unordered_map<TreeRoute*, std::unique_ptr<Wiring::RouteRole>> routes_;
};

} // namespace Status
