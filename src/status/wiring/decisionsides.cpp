#include "status/wiring/decisionsides.h"
#include <string>
#include "email/message/message.h"
#include "status/groups/domaingroup.h"
#include "status/wiring/groupresponses.h"
#include "status/mtas/mta.h"
#include "status/route/pipeowners.h"
#include "status/pools/pool.h"
#include "status/pools/pooldomaingroup.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/wiring/rootsides.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treenode.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"

namespace Status {

namespace Wiring {

// --- the domain group

Tavolen::Dns::Error GroupRole::error() const { return group_->group().error(); }
bool GroupRole::addresses() const { return !group_->group().ips().empty(); }
bool GroupRole::supports(unsigned long version) const { return group_->group().supports(version); }
bool GroupRole::serves(Tavolen::Dns::IpAddress const& address) const { return group_->group().serves(address); }
bool GroupRole::retryBindErrors() const { return group_->group().retryBindErrors(); }
Overflow* GroupRole::parking(Tags const& tags) { return group_->group().parking(tags); }
Errors const& GroupRole::errors() const { return group_->group().blocks(); }
FracturedQueue& GroupRole::queue() { return group_->group().queue(); }
void GroupRole::noip(Tags const& tags) { group_->group().noips().increment(tags); }
void GroupRole::notsecure(Tags const& tags) { group_->group().notsecure().increment(tags); }

// --- the sending address

Tavolen::Dns::IpAddress const& SenderRole::address() const { return mta_->address(); }

bool SenderRole::usable(Email::Deliverable const& deliverable, bool choice) const {
    return deliverable.message() && mta_->usable(*deliverable.message(), choice);
}

ParkingQueue* SenderRole::parking(Tags const& tags) { return mta_->parking(tags); }
Errors const& SenderRole::errors() const { return mta_->errors(); }
DecisionPool* SenderRole::pool() { return sides_->pool(dynamic_cast<Pool*>(mta_->pool())); }

DecisionNode* SenderRole::domaingroup(DecisionGroup* group) {
    TreeGroup* wired = DecisionSides::wired(group);
    if (!wired) return nullptr;
    return sides_->node(dynamic_cast<TreeNode*>(mta_->domaingroup(&wired->group(), true)));
}

// --- the pool and its node towards the group

ParkingQueue* PoolRole::parking(Tags const& tags) { return pool_->parking(tags); }
Errors const& PoolRole::errors() const { return pool_->errors(); }

DecisionPoolNode* PoolRole::domaingroup(DecisionGroup* group) {
    TreeGroup* wired = DecisionSides::wired(group);
    return wired ? sides_->poolnode(pool_->domaingroup(wired)) : nullptr;
}

void PoolRole::mtas(std::function<void(DecisionSender*)> const& visit) {
    pool_->mtas([&](Mta& mta) { visit(sides_->sender(&mta)); });
}

ParkingQueue* PoolNodeRole::parking(Tags const& tags) { return node_->parking(tags); }
Errors const& PoolNodeRole::errors() const { return node_->errors(); }
Queue& PoolNodeRole::queue() { return node_->queue(); }

// --- the sending-address node

Capacity::Setting const& NodeRole::capacity() const { return node_->capacity(); }
double NodeRole::lastConnect() const { return node_->lastConnect(); }
double NodeRole::lastAttempt() const { return node_->lastAttempt(); }
bool NodeRole::mayConnect() const { return node_->MtaDomainGroup::mayConnect(); }
std::uint64_t NodeRole::bytes() const { return node_->bytes(); }
Tavolen::Dns::IpAddress const& NodeRole::from() const { return node_->MtaDomainGroup::from(); }
std::shared_ptr<MtaInfo> NodeRole::info() const { return node_->address()->info(); }
Overflow* NodeRole::parking(Tags const& tags) { return node_->MtaDomainGroup::parking(tags); }
bool NodeRole::paused() const { return node_->MtaDomainGroup::paused(false); }
Errors const& NodeRole::errors() const { return node_->MtaDomainGroup::errors(); }
Queue& NodeRole::queue() { return node_->queue(); }
DecisionGroup* NodeRole::domaingroup() { return sides_->group(node_->wired()); }

void NodeRole::routes(std::function<bool(int preference, DecisionRoute* route)> const& visit) {
    for (auto const& [preference, entry] : node_->routes()) {
        auto* side = dynamic_cast<TreeRoute::NodeSide*>(entry);
        if (!side) continue;
        if (!visit(preference, sides_->route(side->route()))) return;
    }
}

DecisionPoolNode* NodeRole::pooldomaingroup() {
    auto* pool = dynamic_cast<Pool*>(node_->address()->pool());
    return pool ? sides_->poolnode(pool->domaingroup(node_->wired())) : nullptr;
}

void NodeRole::forced(Tags const& tags, bool greylisted) { node_->counter(greylisted ? 1 : 0).increment(tags); }

// --- the route

Tavolen::Dns::IpAddress const& RouteRole::from() const { return route_->from(); }
Tavolen::Dns::IpAddress const& RouteRole::to() const { return route_->to(); }
bool RouteRole::paused(bool all) const { return route_->paused(all); }
bool RouteRole::paused(Tag const& tag, bool all) const { return route_->paused(tag, all); }
bool RouteRole::offline(Capacity::Connection const& connection) const { return route_->offline(connection); }
std::shared_ptr<Result::Failure const> RouteRole::failure() const { return route_->offline(); }
std::shared_ptr<Responses::Matches const> RouteRole::matches() const { return route_->matches(); }
bool RouteRole::mayConnect(Capacity::Setting const& setting) const { return route_->mayConnect(setting); }

double RouteRole::nextAttempt(Sender const& sender) const {
    return route_->nextAttempt(sender.capacity(), sender.lastAttempt(), sender.bytes());
}

double RouteRole::nextConnect(Sender const& sender) const {
    return route_->nextConnect(sender.capacity(), sender.lastConnect(), sender.lastAttempt());
}

std::uint64_t RouteRole::connects() const { return route_->counters().connects.total().value(); }
MtaIp::Security const& RouteRole::security() const { return route_->security(); }
Pipes const& RouteRole::pipes() const { return route_->pipes(); }
void RouteRole::untried(Tags const& tags) { route_->untried(tags); }

bool RouteRole::connect(DecisionNode* node, Email::Deliverable const& deliverable, Tags const& tags, double when) {
    TreeNode* wired = DecisionSides::wired(node);
    if (!wired) return false;
    return route_->connect(static_cast<MtaIp::Node*>(wired), deliverable, tags, when);
}

bool RouteRole::reuse(Pipe* pipe, Email::Deliverable const& deliverable, Tags const& tags, double when) {
    return route_->reuse(pipe, deliverable, tags, when);
}

bool RouteRole::enqueue(Email::Deliverable const& deliverable, std::size_t fill) {
    return route_->enqueue(deliverable, fill);
}

} // namespace Wiring

namespace {

template <typename Side>
void destroy(std::pmr::unordered_map<typename Side::Key*, Side*>& sides) {
    for (auto& [key, side] : sides)
        if (side) side->~Side();
    sides.clear();
}

} // namespace

DecisionSides::DecisionSides(WiredRegistries* wiring)
    : wiring_(wiring),
      memory_(area_.data(), area_.size()),
      groups_(&memory_),
      senders_(&memory_),
      pools_(&memory_),
      poolnodes_(&memory_),
      nodes_(&memory_),
      routes_(&memory_) {}

// the area only gives memory back as a whole: each side is ended here
DecisionSides::~DecisionSides() {
    destroy(groups_);
    destroy(senders_);
    destroy(pools_);
    destroy(poolnodes_);
    destroy(nodes_);
    destroy(routes_);
}

template <typename Side, typename... Args>
Side* DecisionSides::side(Sides<Side>& sides, typename Side::Key* key, Args&&... args) {
    if (!key) return nullptr;
    auto& found = sides[key];
    if (!found) found = std::pmr::polymorphic_allocator<>(&memory_).new_object<Side>(std::forward<Args>(args)..., key);
    return found;
}

Clock const* DecisionSides::clock() const { return wiring_->groupside()->clock(); }

Overflow* DecisionSides::parking(Tags const& tags) { return wiring_->groupside()->parking(tags); }

Errors const* DecisionSides::errors() const { return &wiring_->root()->blocks(); }

DecisionGroup* DecisionSides::domaingroup(Email::Deliverable const& deliverable) {
    PipeDomain* domain = PipeDomain::of(deliverable);
    return domain ? group(wiring_->group(domain->domaingroup())) : nullptr;
}

DecisionSender* DecisionSides::mta(Tavolen::Dns::IpAddress const& address) {
    TreeSenders* senders = wiring_->senderstree();
    return senders ? sender(senders->mtas().get(address)) : nullptr;
}

DecisionPool* DecisionSides::pool(char const* name) {
    Pools* pools = wiring_->pooltree();
    if (!pools) return nullptr;
    return pool(name ? pools->get(std::string(name)) : pools->get());
}

std::shared_ptr<MtaInfo> DecisionSides::info(Email::Message const& message) const {
    return wiring_->root()->info(message);
}

std::int64_t DecisionSides::maxattempts() const { return wiring_->settings().maxattempts; }

PipePatterns const* DecisionSides::patterns() const { return wiring_->applier(); }

DecisionGroup* DecisionSides::group(TreeGroup* group) { return side(groups_, group); }
DecisionSender* DecisionSides::sender(Mta* mta) { return side(senders_, mta, this); }
DecisionPool* DecisionSides::pool(Pool* pool) { return side(pools_, pool, this); }
DecisionPoolNode* DecisionSides::poolnode(PoolDomainGroup* node) { return side(poolnodes_, node); }
DecisionNode* DecisionSides::node(TreeNode* node) { return side(nodes_, node, this); }
DecisionRoute* DecisionSides::route(TreeRoute* route) { return side(routes_, route); }

TreeGroup* DecisionSides::wired(DecisionGroup* group) {
    auto* role = dynamic_cast<Wiring::GroupRole*>(group);
    return role ? role->wired() : nullptr;
}

TreeNode* DecisionSides::wired(DecisionNode* node) {
    auto* role = dynamic_cast<Wiring::NodeRole*>(node);
    return role ? role->wired() : nullptr;
}

} // namespace Status
