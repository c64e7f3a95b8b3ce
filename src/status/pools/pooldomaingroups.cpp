#include "status/pools/pooldomaingroups.h"
#include <vector>
#include "status/pools/pool.h"
#include "status/pools/pooldomaingroup.h"

namespace Status {

namespace {

std::vector<PoolDomainGroup*> copy(PoolDomainGroups const& nodes) { return {nodes.begin(), nodes.end()}; }

} // namespace

void PoolDomainGroups::refresh(Capacity::Settings const& settings) {
    for (auto* node : copy(*this)) node->refresh(settings);
}

void PoolDomainGroups::refresh(Local::Pauses const& pauses) {
    for (auto* node : copy(*this)) node->refresh(pauses);
}

void PoolDomainGroups::refresh(Local::Errors const& errors) {
    for (auto* node : copy(*this)) node->refresh(errors);
}

void PoolDomainGroups::transfer(PoolGroup* target) {
    for (auto* node : copy(*this)) node->transfer(node->pool()->domaingroup(target));
}

void PoolDomainGroups::catchup(Watcher* watcher, bool deep) const {
    for (auto* node : *this) node->catchup(watcher, deep);
}

void PoolDomainGroups::catchup(Watcher* watcher, Tag const& tag, bool deep) const {
    for (auto* node : *this) node->catchup(watcher, tag, deep);
}

} // namespace Status
