/*
 * Creates address nodes on demand and passes pauses, catch-ups and events on to each of them in
 * key order. Making a node starts its reverse lookup, so find returns null for an unknown address
 * instead of creating one.
 */
#include "status/groups/ips.h"
#include <tuple>

namespace Status {

Ip& Ips::get(Tavolen::Dns::IpAddress const& address) {
    auto found = ips_.find(address);
    if (found != ips_.end()) return found->second;
    // Built in place because Ip cannot be copied or moved: the address serves once as the key and
    // once as a constructor argument. The node must keep its place in memory, as the lookup was
    // given a pointer to it.
    return ips_
        .emplace(std::piecewise_construct, std::forward_as_tuple(address), std::forward_as_tuple(tree_, address))
        .first->second;
}

Ip* Ips::find(Tavolen::Dns::IpAddress const& address) {
    auto found = ips_.find(address);
    return found == ips_.end() ? nullptr : &found->second;
}

void Ips::refresh(Local::Pauses const& pauses) {
    for (auto& [address, ip] : ips_) ip.refresh(pauses);
}

void Ips::catchup(Watcher const* watcher) const {
    for (auto const& [address, ip] : ips_) ip.catchup(watcher);
}

void Ips::catchup(Watcher const* watcher, Tag const& tag) const {
    for (auto const& [address, ip] : ips_) ip.catchup(watcher, tag);
}

void Ips::operator()(std::function<void(Ip const&)> const& function) const {
    for (auto const& [address, ip] : ips_) function(ip);
}

void Ips::notify(Events::Message const& event) const {
    for (auto const& [address, ip] : ips_) ip.notify(event);
}

void Ips::notify(Tag const& tag, Events::Message const& event) const {
    for (auto const& [address, ip] : ips_) ip.notify(tag, event);
}

bool Ips::monitored(bool tags) const {
    for (auto const& [address, ip] : ips_)
        if (ip.monitored(tags)) return true;
    return false;
}

} // namespace Status
