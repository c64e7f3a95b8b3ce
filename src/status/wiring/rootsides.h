#pragma once
// The faces the root shows the classes of the tree that do not know it: the domain
// groups (`GroupTreeSide`, a `DomainGroup::Tree`), the sending addresses, their nodes and
// the pools (`AddressTreeSide`: `MtaTree`, `PoolTree` and `NodeTree` at once), the routes
// (`RouteTreeSide`, an `MtaIp::Tree`) and a remote IP node as the groups meet it
// (`RemoteSide`). Each reads the root's installed snapshot when asked, so a new snapshot
// needs no call here. Main loop only.
#include <map>
#include <memory>
#include <vector>
#include "capacity/capacities.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "status/groups/domaingroup.h"
#include "status/groups/ip.h"
#include "status/route/mtaip.h"
#include "status/mtas/mtatree.h"
#include "status/node/nodeowners.h"
#include "status/pools/pooltree.h"

namespace Status {

class Root;
class WiredRegistries;

class GroupTreeSide : public DomainGroup::Tree {
public:
    explicit GroupTreeSide(WiredRegistries* wiring);

    // QueueTree: the root's own
    Clock const* clock() const override;
    std::unique_ptr<Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override;
    Mta* mta(Tavolen::Dns::IpAddress const& address) override;
    Ip* ip(Tavolen::Dns::IpAddress const& address) override;
    bool decide(Email::Deliverable const& message, Mta* from, Ip* to) override;
    bool add(std::shared_ptr<Email::Message> const& message) override;
    bool expire(Email::Deliverable const& message) override;

    Capacity::Settings const* capacities() const override;
    Local::Pauses const* pauses() const override;
    Local::Errors const* errors() const override;
    Responses::Settings const* responses() const override;
    bool stopped() const override;
    // the root's parking queue of the first of the tags paused at root level
    Overflow* parking(Tags const& tags) override;
    std::unique_ptr<Overflow> temporary(std::string const& name) override;
    void proceed(DomainGroup* group, Email::Deliverable const& message) override;
    void fail(Email::Deliverable const& message, Result::Untried const& result) override;
    DomainGroup::RemoteIp* remote(Tavolen::Dns::IpAddress const& address) override;
    DomainGroup::MtaNode* mtanode(Tavolen::Dns::IpAddress const& address, DomainGroup* group) override;
    DomainGroup::PoolNode* poolnode(char const* pool, DomainGroup* group) override;
    std::unique_ptr<DomainGroup::ResponsePatterns> patterns(DomainGroup* group) override;
    // the root's own monitors
    ExtWatcher const* watchers() const override;
    // the groups send through `DomainWatchers` over the root and the wired nodes
    FanRoot const* fanRoot() const override;
    bool related(DomainGroup const* group, FanVisit const& visit) const override;
    int64_t maxattempts() const override;
    void rootCatchup(Watcher* watcher, Tag const* tag) const override;

private:
    Root* root() const;
    WiredRegistries* wiring_;
};

// A counted reverse lookup that its asker may cancel: the lookup reports here, and this
// passes the report on unless the asker went.
class CancellableLookup;

class AddressTreeSide : public MtaTree, public PoolTree, public NodeTree {
public:
    explicit AddressTreeSide(WiredRegistries* wiring);
    ~AddressTreeSide() override;

    // MtaTree and PoolTree
    Clock const* clock() const override;
    Local::Names const& names() const override;
    Local::Pauses const& pauses() const override;
    Local::Errors const& errors() const override;
    Capacity::Settings const* capacity() const override;
    MtaPool* pool(Tavolen::Dns::IpAddress const& address) override;
    void reverse(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler) override;
    void cancel(Tavolen::Dns::Handler* handler) override;
    std::unique_ptr<ParkingQueue> parking(std::string const& name) override;
    std::unique_ptr<MtaRoute> route(Mta* mta, Tavolen::Dns::IpAddress const& remote) override;
    std::unique_ptr<MtaNode> node(Mta* mta, DomainGroup* group) override;
    // the root's own monitors
    ExtWatcher const* watchers() const override;
    bool watched() const override;
    FanRoot const* fanRoot() const override;
    bool paused() const override;
    bool paused(Tag const& tag) const override;
    QueueTree* queues() override;
    std::size_t senders(std::function<void(Mta&)> const& function) override;
    MtaRoute* findRoute(Mta* mta, Tavolen::Dns::IpAddress const& remote) override;
    // a new monitor of a sending address: the root's state, every group's own state and
    // every remote IP's
    void addressCatchup(Watcher* watcher, Tag const* tag) override;
    // the root's pauses and blocks (PoolTree and NodeTree)
    void catchup(Watcher* watcher, Tag const* tag) const override;

    // NodeTree
    Capacity::Settings const& capacities() const override;

    // a lookup reported: it forgets it
    void done(CancellableLookup* lookup);

private:
    Root* root() const;
    WiredRegistries* wiring_;
    Local::Pauses nopauses_;
    Local::Errors noerrors_;
    Capacity::Settings nocapacity_;
    std::vector<std::unique_ptr<CancellableLookup>> lookups_;
    // lookups that reported lately (freed a little later: never inside their own report)
    std::vector<std::unique_ptr<CancellableLookup>> finished_;
};

class RouteTreeSide : public MtaIp::Tree {
public:
    explicit RouteTreeSide(WiredRegistries* wiring) : wiring_(wiring) {}
    Clock const* clock() const override;
    std::shared_ptr<Local::Pauses const> pauses() const override;
    Smtp::Connections* connections() const override;
    bool paused(Tag const* tag) const override;
    void delivered(std::uint64_t count) override;
    MtaIp::Next next(MtaIp* route, Pipe* pipe) override;
    PipePatterns const* patterns() const override;
    int connectRate() const override;
    FanRoot const* fanRoot() const override;
    void catchup(Watcher* watcher, Tag const* tag) const override;

private:
    WiredRegistries* wiring_;
};

// A remote IP node as the domain groups meet it.
class RemoteSide : public DomainGroup::RemoteIp {
public:
    RemoteSide(WiredRegistries* wiring, Ip* ip) : wiring_(wiring), ip_(ip) {}
    Tavolen::Dns::IpAddress const& address() const override { return ip_->address(); }
    Paused const& paused() const override { return ip_->paused(); }
    void add(DomainGroup* group) override;
    void remove(DomainGroup* group) override;
    void release(DomainGroup* group) override;
    void release(DomainGroup* group, Tag const& tag) override;
    void catchup(Watcher* watcher, Tag const* tag) const override;
    Ip* ip() const { return ip_; }

private:
    WiredRegistries* wiring_;
    Ip* ip_;
};

} // namespace Status
