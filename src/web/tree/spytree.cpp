#include "web/tree/spytree.h"
#include "web/tree/treenodes.h"
#include <stdexcept>
#include "status/root/domain.h"
#include "status/groups/domaingroup.h"
#include "status/root/domains.h"
#include "status/mtas/mta.h"
#include "status/pools/pool.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/wiring/wiredregistries.h"

namespace Web {

TreeSpies::TreeSpies(Status::Root* root, Status::WiredRegistries const* registries)
    : root_(root), registries_(registries) {}

bool TreeSpies::pool(std::string const& name, std::set<Tavolen::Dns::IpAddress>& addresses) {
    auto* pools = registries_ ? registries_->pooltree() : nullptr;
    Status::Pool const* pool = pools ? static_cast<Status::Pools const*>(pools)->get(name) : nullptr;
    if (!pool) return false;
    pool->mtas([&addresses](Status::Mta& mta) { addresses.insert(mta.address()); });
    return true;
}

Status::DomainGroup* TreeSpies::group(std::string const& name, Status::Waiter* waiter) {
    if (name.size() > 1024) throw std::runtime_error("no host name");
    Tavolen::Dns::Hostname hostname(name.c_str(), false);
    if (hostname.empty() || !hostNameLengths(hostname.ascii())) throw std::runtime_error("no host name");
    Status::Domain& domain = root_->domains().get(hostname, false);
    if (Status::MemberGroup* group = domain.group()) {
        Status::DomainGroup const* node = group->domaingroup();
        if (!node) throw std::runtime_error("no group node for " + name);
        // the count of spies is atomic: the group itself stays unchanged
        return const_cast<Status::DomainGroup*>(node);
    }
    domain.wait(waiter);
    return nullptr;
}

Status::DomainGroup* TreeSpies::group(Status::MemberGroup* group) {
    // the count of spies is atomic: the group itself stays unchanged
    return group ? const_cast<Status::DomainGroup*>(group->domaingroup()) : nullptr;
}

void TreeSpies::hold(Status::DomainGroup* group, int delta) {
    if (delta > 0) group->spies() += uint64_t(delta);
    else group->spies() -= uint64_t(-delta);
}

} // namespace Web
