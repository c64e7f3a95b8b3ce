#include "status/wiring/rootsides.h"
#include <algorithm>
#include "database/snapshot.h"
#include "email/message/message.h"
#include "result/error.h"
#include "local/names.h"
#include "rabbit/clients/tempqueue.h"
#include "status/mtas/brokerparking.h"
#include "status/groups/domaingroups.h"
#include "status/groups/ips.h"
#include "status/wiring/groupresponses.h"
#include "status/mtas/mta.h"
#include "status/pools/pool.h"
#include "status/pools/pooldomaingroup.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/decision/routechooser.h"
#include "status/core/tag.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treenode.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"

namespace Status {

namespace {

// Without a broker nothing is parked: the messages stay where they are.
class NoParkingQueue : public ParkingQueue {
public:
    explicit NoParkingQueue(std::string name) : name_(std::move(name)) {}
    bool park(std::shared_ptr<Email::Message> const&) override { return false; }
    void flush() override {}
    uint64_t size() const override { return 0; }
    uint64_t loaded() const override { return 0; }
    std::string const& name() const override { return name_; }

private:
    std::string name_;
};

} // namespace

// --- the domain groups' side

GroupTreeSide::GroupTreeSide(WiredRegistries* wiring) : wiring_(wiring) {}

Root* GroupTreeSide::root() const { return wiring_->root(); }

Clock const* GroupTreeSide::clock() const { return &root()->clock(); }

std::unique_ptr<Overflow> GroupTreeSide::overflow(Rabbit::Handler* handler, std::string const& name) {
    return root()->queues()->overflow(handler, name);
}

Mta* GroupTreeSide::mta(Tavolen::Dns::IpAddress const& address) { return root()->queues()->mta(address); }

Ip* GroupTreeSide::ip(Tavolen::Dns::IpAddress const& address) { return root()->queues()->ip(address); }

bool GroupTreeSide::decide(Email::Deliverable const& message, Mta* from, Ip* to) {
    return root()->queues()->decide(message, from, to);
}

bool GroupTreeSide::add(std::shared_ptr<Email::Message> const& message) { return root()->queues()->add(message); }

Capacity::Settings const* GroupTreeSide::capacities() const { return root()->snapshot()->capacities.get(); }

Local::Pauses const* GroupTreeSide::pauses() const { return root()->snapshot()->pauses.get(); }

Local::Errors const* GroupTreeSide::errors() const { return root()->snapshot()->errors.get(); }

Responses::Settings const* GroupTreeSide::responses() const { return root()->snapshot()->responses.get(); }

bool GroupTreeSide::stopped() const { return root()->paused(); }

Overflow* GroupTreeSide::parking(Tags const& tags) { return root()->parking(tags); }

ExtWatcher const* GroupTreeSide::watchers() const { return root(); }

FanRoot const* GroupTreeSide::fanRoot() const { return root(); }

bool GroupTreeSide::related(DomainGroup const* group, FanVisit const& visit) const {
    // every sending address with a node for the group
    for (DomainGroup::MtaNode const* node : group->mtas())
        if (auto const* wired = dynamic_cast<TreeNode const*>(node); wired && wired->address())
            if (visit(wired->address())) return true;
    // every remote IP of the group, once (an address may stand at more than one preference)
    std::vector<Ip const*> seen;
    for (auto const& [weight, remote] : group->ips()) {
        auto const* side = dynamic_cast<RemoteSide const*>(remote);
        if (!side || std::find(seen.begin(), seen.end(), side->ip()) != seen.end()) continue;
        seen.push_back(side->ip());
        if (visit(side->ip())) return true;
    }
    // each pair node followed by its routes (those towards the group's remote IPs), then
    // the pool nodes
    for (DomainGroup::MtaNode const* node : group->mtas()) {
        if (ExtWatcher const* own = node->watchers(); own && visit(own)) return true;
        auto const* wired = dynamic_cast<TreeNode const*>(node);
        if (!wired || !wired->address()) continue;
        auto const& routes = wired->address()->routeMap();
        for (auto const& [priority, route] : wired->routes()) {
            auto found = routes.find(route->to());
            if (found == routes.end()) continue;
            if (ExtWatcher const* watchers = found->second->watchers(); watchers && visit(watchers)) return true;
        }
    }
    for (DomainGroup::PoolNode const* node : group->pools())
        if (ExtWatcher const* own = node->watchers(); own && visit(own)) return true;
    return false;
}

std::unique_ptr<Overflow> GroupTreeSide::temporary(std::string const& name) {
    return root()->queues()->overflow(static_cast<Rabbit::Handler*>(root()), name);
}

void GroupTreeSide::proceed(DomainGroup* group, Email::Deliverable const& message) {
    root()->proceed(wiring_->group(group), message.message());
}

bool GroupTreeSide::expire(Email::Deliverable const& message) {
    if (!message.message()) return false;
    fail(message, Result::expired(clock()->wall(), message.message()->results().value()));
    return true;
}

void GroupTreeSide::fail(Email::Deliverable const& message, Result::Untried const& result) {
    if (message.message()) root()->append(message.message(), result);
}

DomainGroup::RemoteIp* GroupTreeSide::remote(Tavolen::Dns::IpAddress const& address) {
    return wiring_->remote(address);
}

DomainGroup::MtaNode* GroupTreeSide::mtanode(Tavolen::Dns::IpAddress const& address, DomainGroup* group) {
    Mta* mta = wiring_->senderstree() ? wiring_->senderstree()->mtas().get(address) : nullptr;
    if (!mta) return nullptr;
    return dynamic_cast<TreeNode*>(mta->domaingroup(group, true));
}

DomainGroup::PoolNode* GroupTreeSide::poolnode(char const* name, DomainGroup* group) {
    TreeGroup* wired = wiring_->group(group);
    Pool* pool = name && wiring_->pooltree() ? wiring_->pooltree()->get(std::string(name)) : nullptr;
    if (!wired || !pool) return nullptr;
    return wired->poolnode(pool->domaingroup(wired));
}

std::unique_ptr<DomainGroup::ResponsePatterns> GroupTreeSide::patterns(DomainGroup* group) {
    return std::make_unique<GroupResponses>(wiring_->applier(), group, root()->snapshot()->responses);
}

int64_t GroupTreeSide::maxattempts() const { return wiring_->settings().maxattempts; }

void GroupTreeSide::rootCatchup(Watcher* watcher, Tag const* tag) const {
    if (tag)
        root()->catchup(watcher, *tag);
    else
        root()->catchup(watcher);
}

// --- the sending addresses' side

// A reverse lookup whose asker may go first.
class CancellableLookup : public Tavolen::Dns::Handler {
public:
    CancellableLookup(AddressTreeSide* side, Tavolen::Dns::Handler* handler) : handler(handler), side_(side) {}
    void onResolved(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname&& hostname) override {
        if (handler) handler->onResolved(address, std::move(hostname));
        side_->done(this);
    }
    void onError(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error, char const* message) override {
        if (handler) handler->onError(address, error, message);
        side_->done(this);
    }
    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;

    Tavolen::Dns::Handler* handler;

private:
    AddressTreeSide* side_;
};

AddressTreeSide::AddressTreeSide(WiredRegistries* wiring) : wiring_(wiring) {}

AddressTreeSide::~AddressTreeSide() = default;

Root* AddressTreeSide::root() const { return wiring_->root(); }

Clock const* AddressTreeSide::clock() const { return &root()->clock(); }

Local::Names const& AddressTreeSide::names() const {
    auto const& names = root()->snapshot()->names;
    if (!names) throw std::logic_error("no host names installed");
    return *names;
}

Local::Pauses const& AddressTreeSide::pauses() const {
    auto const& pauses = root()->snapshot()->pauses;
    return pauses ? *pauses : nopauses_;
}

Local::Errors const& AddressTreeSide::errors() const {
    auto const& errors = root()->snapshot()->errors;
    return errors ? *errors : noerrors_;
}

Capacity::Settings const* AddressTreeSide::capacity() const { return root()->snapshot()->capacities.get(); }

Capacity::Settings const& AddressTreeSide::capacities() const {
    auto const* settings = capacity();
    return settings ? *settings : nocapacity_;
}

MtaPool* AddressTreeSide::pool(Tavolen::Dns::IpAddress const& address) {
    return wiring_->pooltree() ? wiring_->pooltree()->get(address) : nullptr;
}

void AddressTreeSide::reverse(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler) {
    lookups_.push_back(std::make_unique<CancellableLookup>(this, handler));
    root()->dns().hostname(address, lookups_.back().get());
}

void AddressTreeSide::cancel(Tavolen::Dns::Handler* handler) {
    for (auto& lookup : lookups_)
        if (lookup->handler == handler) lookup->handler = nullptr;
}

void AddressTreeSide::done(CancellableLookup* lookup) {
    // the report is over once the lookup leaves: the object goes after the call
    auto found = std::find_if(lookups_.begin(), lookups_.end(), [&](auto const& entry) { return entry.get() == lookup; });
    if (found == lookups_.end()) return;
    lookup->handler = nullptr;
    finished_.push_back(std::move(*found));
    lookups_.erase(found);
    if (finished_.size() > 16) finished_.erase(finished_.begin(), finished_.end() - 1);
}

std::unique_ptr<ParkingQueue> AddressTreeSide::parking(std::string const& name) {
    if (!root()->rabbit()) return std::make_unique<NoParkingQueue>(name);
    return std::make_unique<BrokerParking>(root()->rabbit(), static_cast<Rabbit::Handler*>(root()), name);
}

std::unique_ptr<MtaRoute> AddressTreeSide::route(Mta* mta, Tavolen::Dns::IpAddress const& remote) {
    Ip* ip = root()->remote(remote);
    if (!ip) return nullptr;
    return std::make_unique<TreeRoute>(wiring_, wiring_->routeside(), mta, ip);
}

std::unique_ptr<MtaNode> AddressTreeSide::node(Mta* mta, DomainGroup* group) {
    TreeGroup* wired = wiring_->group(group);
    if (!wired) return nullptr;
    return std::make_unique<TreeNode>(wiring_, this, mta, wired);
}

ExtWatcher const* AddressTreeSide::watchers() const { return root(); }

FanRoot const* RouteTreeSide::fanRoot() const { return wiring_->root(); }

void RouteTreeSide::catchup(Watcher* watcher, Tag const* tag) const {
    if (Root const* root = wiring_->root()) {
        if (tag)
            root->catchup(watcher, *tag);
        else
            root->catchup(watcher);
    }
}

FanRoot const* AddressTreeSide::fanRoot() const { return root(); }

void AddressTreeSide::catchup(Watcher* watcher, Tag const* tag) const {
    Root const* root = this->root();
    if (!root) return;
    if (tag)
        root->catchup(watcher, *tag);
    else
        root->catchup(watcher);
}

bool AddressTreeSide::watched() const { return root()->monitors().load() != 0; }

bool AddressTreeSide::paused() const { return root()->paused(); }

bool AddressTreeSide::paused(Tag const& tag) const { return root()->own().paused(tag); }

QueueTree* AddressTreeSide::queues() { return root()->queues(); }

std::size_t AddressTreeSide::senders(std::function<void(Mta&)> const& function) {
    return wiring_->senderstree() ? wiring_->senderstree()->mtas()(function) : 0;
}

void AddressTreeSide::addressCatchup(Watcher* watcher, Tag const* tag) {
    if (tag)
        root()->catchup(watcher, *tag);
    else
        root()->catchup(watcher);
    if (DomainGroups* groups = wiring_->grouptree()) {
        if (tag)
            groups->catchup(watcher, *tag, false);
        else
            groups->catchup(watcher, false);
    }
    if (Ips const* ips = wiring_->remotetree()) {
        if (tag)
            ips->catchup(watcher, *tag);
        else
            ips->catchup(watcher);
    }
}

MtaRoute* AddressTreeSide::findRoute(Mta* mta, Tavolen::Dns::IpAddress const& remote) {
    return mta ? mta->route(remote) : nullptr;
}

// --- the routes' side

Clock const* RouteTreeSide::clock() const { return &wiring_->root()->clock(); }

std::shared_ptr<Local::Pauses const> RouteTreeSide::pauses() const { return wiring_->root()->snapshot()->pauses; }

Smtp::Connections* RouteTreeSide::connections() const { return wiring_->settings().connections; }

bool RouteTreeSide::paused(Tag const* tag) const {
    Root* root = wiring_->root();
    return tag ? root->own().paused(*tag) : root->paused();
}

void RouteTreeSide::delivered(std::uint64_t count) { wiring_->root()->deliveries().count(count); }

MtaIp::Next RouteTreeSide::next(MtaIp* route, Pipe* pipe) { return wiring_->chooser()->next(route, pipe); }

PipePatterns const* RouteTreeSide::patterns() const { return wiring_->applier(); }

int RouteTreeSide::connectRate() const { return wiring_->settings().connectrate; }

// --- a remote IP as the groups meet it

void RemoteSide::add(DomainGroup* group) {
    if (TreeGroup* wired = wiring_->group(group)) ip_->add(static_cast<GroupNode*>(wired));
}

void RemoteSide::remove(DomainGroup* group) {
    if (TreeGroup* wired = wiring_->group(group)) ip_->remove(static_cast<GroupNode*>(wired));
}

void RemoteSide::release(DomainGroup* group) {
    for (Ip::Route* route : std::vector<Ip::Route*>(ip_->routes().begin(), ip_->routes().end()))
        if (auto* wired = dynamic_cast<MtaIp*>(route)) wired->release(static_cast<DomainGroup const*>(group));
}

void RemoteSide::catchup(Watcher* watcher, Tag const* tag) const {
    if (tag)
        ip_->catchup(watcher, *tag);
    else
        ip_->catchup(watcher);
}

void RemoteSide::release(DomainGroup* group, Tag const& tag) {
    for (Ip::Route* route : std::vector<Ip::Route*>(ip_->routes().begin(), ip_->routes().end()))
        if (auto* wired = dynamic_cast<MtaIp*>(route)) wired->release(tag, static_cast<DomainGroup const*>(group));
}

} // namespace Status
