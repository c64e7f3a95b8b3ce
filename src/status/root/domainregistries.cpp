/*
 * Adapts the existing domain groups and remote IPs to the registry interfaces the root works with.
 * Each get() lets the matchers choose or make a group and passes it through member(), which yields
 * the side a domain can join. TreeRegistries builds both registries on the root, seen as the tree
 * interface each of them needs.
 */
#include "status/root/domainregistries.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "status/root/root.h"

namespace Status {

MemberGroup* DomainGroupRegistry::member(GroupNode* group) {
    if (!group) return nullptr;
    // A cross-cast from the node to its other base class, so it needs the run-time type. A null
    // group returns earlier without a warning; null after the warning means the group cannot take
    // domains.
    auto* member = dynamic_cast<MemberGroup*>(group);
    if (!member) {
        auto name = group->name();
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "Domain group " << (name.unicode() ? name.unicode() : "") << " cannot take member domains";
    }
    return member;
}

MemberGroup* DomainGroupRegistry::get(Tavolen::Dns::Hostname const& name, Identifier::MX const& mx,
                                      Identifier::Ips const& ips) {
    return member(groups_.get(name, mx, ips));
}

MemberGroup* DomainGroupRegistry::get(Tavolen::Dns::Hostname const& name, Local::RemoteIps const& addresses) {
    return member(groups_.get(name, addresses));
}

MemberGroup* DomainGroupRegistry::get(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) {
    return member(groups_.get(name, error));
}

std::unique_ptr<IpRegistry> TreeRegistries::ips(Root* root) {
    // The Root constructor makes this call, so the root is only partly built: the cast converts
    // the pointer and reads nothing through it.
    return std::make_unique<RemoteIpRegistry>(static_cast<Ip::Tree*>(root));
}

std::unique_ptr<GroupRegistry> TreeRegistries::groups(Root* root) {
    return std::make_unique<DomainGroupRegistry>(static_cast<GroupsTree*>(root));
}

} // namespace Status
