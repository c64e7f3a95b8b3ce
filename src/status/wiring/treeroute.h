#pragma once
// A route (one sending address towards one remote server IP) as every neighbour meets
// it: the `MtaIp` itself (the slots' `PipeRoute`, the remote IP's `Ip::Route`), the
// sending address's `MtaRoute`, and, through `noderoute()`, the `NodeRoute` of the
// sending-address nodes. Its sending address is met through a side of its own
// (`MtaIp::Sender`). The sending address owns it (made through
// `AddressTreeSide::route`). Main loop only.
#include <memory>
#include "status/route/mtaip.h"
#include "status/mtas/mtatree.h"
#include "status/node/nodeowners.h"
#include "status/wiring/treegroup.h"

namespace Status {

class Mta;
class WiredRegistries;

namespace Wiring {
// The sending address as its route meets it.
class AddressOfRoute : public MtaIp::Sender {
public:
    AddressOfRoute(WiredRegistries* wiring, Mta* mta) : wiring_(wiring), mta_(mta) {}
    Tavolen::Dns::IpAddress const& address() const override;
    std::shared_ptr<MtaInfo> info() const override;
    bool usable(Email::Deliverable const& parcel, bool flag) const override;
    bool paused(Tag const* tag) const override;
    bool poolPaused(Ip const* ip, Tag const* tag) const override;
    MtaIp::Node* domaingroup(DomainGroup const* group, bool create) override;
    MtaIp::Node* pairNode(GroupNode const* group) const override;
    bool fan(Ip const* ip, FanVisit const& visit) const override;
    std::int64_t poolId() const override;
    // the address's own pauses and blocks, without its nodes and routes
    void catchup(Watcher* watcher, Tag const* tag) const override;
    void runqueue(GroupNode* group) override;
    Mta* mta() const { return mta_; }

private:
    WiredRegistries* wiring_;
    Mta* mta_;
};

struct RouteAddressHolder {
    RouteAddressHolder(WiredRegistries* wiring, Mta* mta) : address_(wiring, mta) {}
    AddressOfRoute address_;
};
} // namespace Wiring

class TreeRoute : private Wiring::RouteAddressHolder, public MtaIp, public MtaRoute {
public:
    TreeRoute(WiredRegistries* wiring, MtaIp::Tree* tree, Mta* mta, Ip* ip);
    ~TreeRoute() override;

    // MtaRoute (and Ip::Route where the names meet)
    void refresh(Local::Pauses const& pauses) override { MtaIp::refresh(pauses); }
    void release() override { MtaIp::release(); }
    void release(Tag const& tag) override { MtaIp::release(tag); }
    using MtaIp::release;
    void cleanup() override { MtaIp::cleanup(); }
    bool used() const override { return MtaIp::used(); }
    ExtWatcher const* watchers() const override { return MtaIp::watchers(); }
    // its row in its sending address's report; its part of a monitor's catch-up there
    void report(MtaCounters& counters) const override;
    void addressCatchup(Watcher* watcher, Tag const* tag) override;

    // the route decision's commands that reach past the route's public face: a result
    // recorded without an attempt counts as an untried error; a message queued behind a
    // busy slot (`Pipes::enqueue`; false without one)
    void untried(Tags const& tags) { counters_.untriedErrors.increment(tags); }
    bool enqueue(Email::Deliverable const& parcel, std::size_t fill) { return MtaIp::enqueue(parcel, fill); }

    // the route as the sending-address nodes meet it
    NodeRoute* noderoute();
    Mta* address() const { return address_.mta(); }

    class NodeSide;

private:
    std::unique_ptr<NodeSide> noderoute_;
};

// The route as the sending-address nodes meet it.
class TreeRoute::NodeSide : public NodeRoute {
public:
    explicit NodeSide(TreeRoute* route) : route_(route) {}
    Tavolen::Dns::IpAddress const& to() const override { return route_->to(); }
    double lastConnect() const override { return route_->lastConnect(); }
    double lastAttempt() const override { return route_->lastAttempt(); }
    std::uint64_t bytes() const override { return route_->counters().bytes.total().value(); }
    std::uint64_t attempts() const override { return route_->counters().attempts.total().value(); }
    std::uint64_t connections() const override { return route_->pipes().size(); }
    std::uint64_t idle() const override { return route_->pipes().idle(); }
    std::uint64_t connecting() const override { return route_->pipes().connecting(); }
    std::uint64_t assigned() const override { return route_->pipes().queue(); }
    bool scheduled(double now) const override { return route_->pipes().scheduled(now) != 0; }
    bool offline(Capacity::Setting const& setting) const override { return route_->offline(setting.connection); }
    bool paused() const override { return route_->paused(false); }
    bool paused(Tag const& tag) const override { return route_->paused(tag, false); }
    void abort() override { route_->abort(); }
    void release(NodeGroup const* group) override {
        if (TreeGroup* wired = TreeGroup::of(const_cast<NodeGroup*>(group))) route_->release(&wired->group());
    }
    void release(Tag const& tag, NodeGroup const* group) override {
        if (TreeGroup* wired = TreeGroup::of(const_cast<NodeGroup*>(group))) route_->release(tag, &wired->group());
    }
    // called from the node's own construction and destruction, when the node is not
    // yet (no longer) whole: the wired node links and unlinks itself instead
    void add(MtaDomainGroup*) override {}
    void remove(MtaDomainGroup*) override {}
    // live monitoring: the route's monitors, catch-up (and its remote IP's), figures and
    // the node's next attempt over it
    ExtWatcher const* watchers() const override { return route_->watchers(); }
    void catchup(Watcher* watcher, Tag const* tag, bool remote) const override;
    Totals figures(Status::Counters& set, std::int64_t second, bool history, Tag const* tag) const override {
        return route_->figures(set, second, history, tag);
    }
    double nextAttempt(MtaDomainGroup const* node) const override;
    TreeRoute* route() const { return route_; }

private:
    TreeRoute* route_;
};


} // namespace Status
