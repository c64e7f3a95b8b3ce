#pragma once
// The registries of the delivery tree with the real classes behind them, as the
// application builds them: remote IPs (`Ips`), domain groups (`DomainGroups` making
// `TreeGroup`s), pools (`Pools`) and sending addresses (`TreeSenders` over `Mtas`).
// It is also the group factory of the root and the meeting point of the adapters that
// connect the classes to each other and to the root (the sides of rootsides.h). It must
// outlive the root it made the registries for. Main loop only, apart from
// `applier()`, which connection slots use on their workers.
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include "dns/resolver/ipaddress.h"
#include "status/groups/domaingroup.h"
#include "status/root/domainregistries.h"
#include "status/route/mtaip.h"

class LocalIps;
namespace Database {
class Saver;
}
namespace Smtp {
class Connections;
}

namespace Status {

class AddressTreeSide;
class DomainGroups;
class Ips;
class GroupTreeSide;
class Pools;
class RemoteSide;
class ResponseApplier;
class RouteChooser;
class RouteTreeSide;
class TreeGroup;
class TreeSenders;

class WiredRegistries : public TreeRegistries, public GroupFactory {
public:
    // What the application hands the tree besides the snapshot.
    struct Settings {
        // the process-wide count of SMTP connections (null: no limit)
        Smtp::Connections* connections = nullptr;
        // where response rules write their pauses and suppressions (null: nowhere)
        Database::Saver* saver = nullptr;
        // the configured default attempt limit (0: none)
        int64_t maxattempts = 0;
        // new connections per second of one route (0: no bound)
        int connectrate = MtaIp::defaultConnectRate;
    };

    // the local addresses the sending-address registry starts with; the chooser takes
    // the route decisions (null: the scored decision, `ScoredRoute`)
    WiredRegistries(LocalIps const& ips, Settings const& settings, RouteChooser* chooser = nullptr);
    ~WiredRegistries() override;

    // Registries
    RouteDecision* decision() override;
    std::unique_ptr<IpRegistry> ips(Root* root) override;
    std::unique_ptr<GroupRegistry> groups(Root* root) override;
    std::unique_ptr<PoolRegistry> pools(Root* root) override;
    std::unique_ptr<SenderRegistry> senders(Root* root) override;
    // the root's fan-out over the real registries, and a new monitor's catch-up
    bool fan(FanVisit const& visit) const override;
    void catchup(Watcher* watcher, Tag const* tag) override;
    void report(RootCounters& counters) const override;

    // GroupFactory
    std::unique_ptr<GroupNode> group(Root* root, Tavolen::Dns::Hostname const& name,
                                     Identifier::ExpirableDomain const& domain, GroupOwner* owner) override;
    std::unique_ptr<GroupNode> group(Root* root, Tavolen::Dns::Hostname const& name,
                                     Tavolen::Dns::Error error) override;

    // the wired group of a domain group (null: none of this tree's)
    TreeGroup* group(DomainGroup const* group) const;
    void enroll(DomainGroup const* group, TreeGroup* wired) { groups_[group] = wired; }
    void withdraw(DomainGroup const* group) { groups_.erase(group); }
    // the group side of a remote IP node, made when missing
    DomainGroup::RemoteIp* remote(Tavolen::Dns::IpAddress const& address);
    // the remote IP node goes: its group side with it (no group holds the side of an
    // unused node: every group that holds one is linked to the node)
    void forget(Tavolen::Dns::IpAddress const& address);

    Root* root() const { return root_; }
    Pools* pooltree() const { return pools_; }
    TreeSenders* senderstree() const { return senders_; }
    // the real registries of remote IPs and domain groups (null before the root made them)
    Ips* remotetree() const { return remotetree_; }
    DomainGroups* grouptree() const { return grouptree_; }
    RouteChooser* chooser() const { return chooser_; }
    Settings const& settings() const { return settings_; }
    GroupTreeSide* groupside() const { return groupside_.get(); }
    AddressTreeSide* addressside() const { return addressside_.get(); }
    RouteTreeSide* routeside() const { return routeside_.get(); }
    ResponseApplier* applier() const { return applier_.get(); }

private:
    void attach(Root* root);

    std::unique_ptr<LocalIps> ips_;
    Settings settings_;
    std::unique_ptr<RouteChooser> own_;
    RouteChooser* chooser_;
    Root* root_ = nullptr;
    Pools* pools_ = nullptr;
    TreeSenders* senders_ = nullptr;
    Ips* remotetree_ = nullptr;
    DomainGroups* grouptree_ = nullptr;
    std::unique_ptr<ResponseApplier> applier_;
    std::unique_ptr<GroupTreeSide> groupside_;
    std::unique_ptr<AddressTreeSide> addressside_;
    std::unique_ptr<RouteTreeSide> routeside_;
    std::unordered_map<DomainGroup const*, TreeGroup*> groups_;
    std::map<Tavolen::Dns::IpAddress, std::unique_ptr<RemoteSide>> remotes_;
};

} // namespace Status
