#pragma once
// The registries of the tree that exist already, as the root meets them: the domain
// groups (`DomainGroups` with its matchers) and the remote server IPs (`Ips`), made by
// `TreeRegistries`. The groups themselves come from a `GroupFactory`; pools and sending
// addresses from the registries that own them. Main loop only.
#include <memory>
#include "status/groups/domaingroups.h"
#include "status/groups/ips.h"
#include "status/root/registries.h"

namespace Status {

// The group registry over the real `DomainGroups`: a domain gets the member side of the
// group the matchers choose.
class DomainGroupRegistry : public GroupRegistry {
public:
    explicit DomainGroupRegistry(GroupsTree* tree) : groups_(tree) {}

    MemberGroup* get(Tavolen::Dns::Hostname const& name, Identifier::MX const& mx,
                     Identifier::Ips const& ips) override;
    MemberGroup* get(Tavolen::Dns::Hostname const& name, Local::RemoteIps const& addresses) override;
    MemberGroup* get(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) override;

    void refresh(Local::IpRangeGroups const& groups) override { groups_.refresh(groups); }
    void refresh(Local::MxPatternGroups const& groups) override { groups_.refresh(groups); }
    void refresh(Capacity::Settings const& settings) override { groups_.refresh(settings); }
    void refresh(Local::Pauses const& pauses) override { groups_.refresh(pauses); }
    void refresh(Local::Errors const& errors) override { groups_.refresh(errors); }
    void refresh(Responses::Settings const& settings) override { groups_.refresh(settings); }
    void runqueues() override { groups_.runqueues(); }
    void release(bool all) override { groups_.release(all); }
    void release(Tag const& tag) override { groups_.release(tag); }

    DomainGroups& groups() { return groups_; }

    // the member side of a group the factory made (null, with an error logged, for a
    // group that has none)
    static MemberGroup* member(GroupNode* group);

private:
    DomainGroups groups_;
};

// The remote-IP registry over the real `Ips`.
class RemoteIpRegistry : public IpRegistry {
public:
    explicit RemoteIpRegistry(Ip::Tree* tree) : ips_(tree) {}
    Ip* get(Tavolen::Dns::IpAddress const& address) override { return &ips_.get(address); }
    void refresh(Local::Pauses const& pauses) override { ips_.refresh(pauses); }
    Ips& ips() { return ips_; }

private:
    Ips ips_;
};

// Makes the real group and remote-IP registries over the root; the groups come from
// the factory. Pools and sending addresses are made by a derived class.
class TreeRegistries : public Registries {
public:
    explicit TreeRegistries(GroupFactory* factory, RouteDecision* decision = nullptr)
        : factory_(factory), decision_(decision) {}
    std::unique_ptr<IpRegistry> ips(Root* root) override;
    std::unique_ptr<GroupRegistry> groups(Root* root) override;
    GroupFactory* factory() override { return factory_; }
    RouteDecision* decision() override { return decision_; }

private:
    GroupFactory* factory_;
    RouteDecision* decision_;
};

} // namespace Status
