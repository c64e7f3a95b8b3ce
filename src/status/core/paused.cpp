#include "status/core/paused.h"
#include <algorithm>

namespace Status {

Paused::Paused(Local::Pauses const& pauses, Local::Source const& source) : global_(pauses.global().id != 0) {
    pauses.traverse(source, this);
    finish();
}

Paused::Paused(Local::Pauses const& pauses, Local::Source const& source, Tavolen::Dns::IpAddress const& remote)
    : global_(pauses.global().id != 0) {
    pauses.traverse(source, remote, this);
    finish();
}

Paused::Paused(Local::Pauses const& pauses, Local::Source const& source, Local::Domains const& domains)
    : global_(pauses.global().id != 0) {
    // a group itself takes the pauses of each member domain; a sending address or a pool
    // towards the group those with its own source
    if (source.empty()) {
        for (auto const& domain : domains) pauses.traverseToTags(domain, this);
    } else {
        pauses.traverse(source, domains, this);
    }
    finish();
}

void Paused::finish() { std::stable_sort(nodewide_.begin(), nodewide_.end()); }

void Paused::process(std::string const& tag, Local::Paused const& pause) {
    if (tag.empty()) {
        nodewide_.push_back(pause);
        return;
    }
    Tag key(tag);
    auto range = tagged_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if ((it->second.id != 0) == (pause.id != 0)) return;
    tagged_.emplace_hint(range.second, std::move(key), pause);
}

bool Paused::operator==(Paused const& that) const {
    if (global_ != that.global_) return false;
    if (nodewide_.size() != that.nodewide_.size()) return false;
    if (tagged_.size() != that.tagged_.size()) return false;
    for (std::size_t i = 0; i < nodewide_.size(); ++i)
        if ((nodewide_[i].id != 0) != (that.nodewide_[i].id != 0)) return false;
    for (auto a = tagged_.begin(), b = that.tagged_.begin(); a != tagged_.end(); ++a, ++b) {
        if (a->first != b->first) return false;
        if ((a->second.id != 0) != (b->second.id != 0)) return false;
    }
    return true;
}

namespace Detail {

bool holds(std::multimap<Tag, Local::Paused> const& tagged, Tag const& tag, bool cluster) {
    auto range = tagged.equal_range(tag);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.cluster == cluster) return true;
    return false;
}

} // namespace Detail

} // namespace Status
