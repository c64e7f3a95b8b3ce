/*
 * Keeps the recipient domains of one root in a map that owns them, keyed by name and smarthost
 * flag. get() is the only way in and cleanup() the only way out; release, refresh and the visitors
 * walk over all entries. Inserting into a std::map moves no entry, so a returned reference stays
 * good until cleanup removes that domain.
 */
#include "status/root/domains.h"
#include <tuple>

namespace Status {

Domains::Domains(DomainContext* context, bool tlsa) : context_(context), tlsa_(tlsa) {}

Domains::~Domains() = default;

Domain& Domains::get(Tavolen::Dns::Hostname const& name, bool smarthost) {
    DomainKey key{name, smarthost};
    auto found = domains_.find(key);
    if (found != domains_.end()) return found->second;
    // Builds the Domain in place inside the map node, without a copy or move. If its constructor
    // throws, no entry is added.
    auto made = domains_.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(context_, name, smarthost, tlsa_));
    return made.first->second;
}

Domain* Domains::find(Tavolen::Dns::Hostname const& name, bool smarthost) const {
    auto found = domains_.find(DomainKey{name, smarthost});
    return found == domains_.end() ? nullptr : const_cast<Domain*>(&found->second);
}

std::size_t Domains::cleanup(unsigned long budget) {
    // The predicate tells the cleaner which domains are still needed; one that is used() stays.
    return cleaner_.cleanup(budget, [](Domain const& domain) { return domain.used(); });
}

void Domains::release(bool all) {
    for (auto& [key, domain] : domains_) domain.release(all);
}

void Domains::release(Tag const& tag) {
    for (auto& [key, domain] : domains_) domain.release(tag);
}

void Domains::refresh(Local::DNS const& overrides) {
    for (auto& [key, domain] : domains_) domain.refresh(overrides);
}

void Domains::refresh(Capacity::Settings const& settings) {
    for (auto& [key, domain] : domains_) domain.refresh(settings);
}

void Domains::operator()(std::function<void(Domain&)> const& visit) {
    for (auto& [key, domain] : domains_) visit(domain);
}

void Domains::operator()(std::function<void(Domain const&)> const& visit) const {
    for (auto const& [key, domain] : domains_) visit(domain);
}

} // namespace Status
