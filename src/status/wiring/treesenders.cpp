/*
 * Ties the sending-address registry `Mtas` to the root. Calls of the root go down to the address
 * that owns the given local IP; in return each new address map is published through the root, and
 * each change makes the root run its queues again.
 */
#include "status/wiring/treesenders.h"
#include "status/mtas/mta.h"
#include "status/root/root.h"
#include "status/core/tag.h"

namespace Status {

TreeSenders::TreeSenders(Root* root, MtaTree* tree, LocalIps const& ips, Local::ExternalMtas const& relays)
    : root_(root), mtas_(tree, ips, relays, this) {
    mtas_.onPublished([root](std::shared_ptr<Mtas::Map const> const& map) { root->publish(map); });
}

// Removes the callback before `mtas_` is destroyed, so its teardown can no longer publish through
// it.
TreeSenders::~TreeSenders() { mtas_.onPublished(nullptr); }

std::shared_ptr<MtaInfo> TreeSenders::info(Mta const* mta) const { return mta ? mta->info() : nullptr; }

void TreeSenders::norecipient(Mta* mta, Tags const& tags) {
    if (mta) mta->counter().increment(tags);
}

void TreeSenders::node(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) {
    if (Mta* mta = mtas_.get(local)) mta->ip(remote);
}

// Does nothing when the address is unknown, the group is null or it has no domain group.
void TreeSenders::enforce(Tavolen::Dns::IpAddress const& local, MemberGroup* group) {
    Mta* mta = mtas_.get(local);
    DomainGroup const* target = group ? group->domaingroup() : nullptr;
    if (mta && target) mta->domaingroup(const_cast<DomainGroup*>(target), true);
}

Mta* TreeSenders::find(DNS::Ip const& address) const {
    return const_cast<Mtas&>(mtas_).get(Tavolen::Dns::IpAddress(address));
}

Mta* TreeSenders::fallback() const { return const_cast<Mtas&>(mtas_).get(); }

void TreeSenders::onChanged(Mtas const*) { root_->runqueues(); }

} // namespace Status
