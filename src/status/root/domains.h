#pragma once
// The registry of the recipient domains of one root: found by name (ASCII, without
// regard to case) and smarthost flag, made on first use, removed by a budgeted
// round-robin cleanup once nothing needs them.
#include <functional>
#include <map>
#include "status/root/domain.h"
#include "status/root/resolution.h"
#include "status/core/roundrobin.h"

namespace Status {

class Domains {
public:
    // tlsa: the lookups of its domains fetch TLSA records too
    Domains(DomainContext* context, bool tlsa);
    Domains(Domains const&) = delete;
    Domains& operator=(Domains const&) = delete;
    virtual ~Domains();

    // the domain of the name and flag, made (and its lookup started) when missing; a
    // failure to start leaves the registry as it was
    Domain& get(Tavolen::Dns::Hostname const& name, bool smarthost);
    // the domain when it exists
    Domain* find(Tavolen::Dns::Hostname const& name, bool smarthost) const;
    // removes unused domains among the next `budget`; returns how many went
    std::size_t cleanup(unsigned long budget);

    void release(bool all);
    void release(Tag const& tag);
    void refresh(Local::DNS const& overrides);
    void refresh(Capacity::Settings const& settings);

    void operator()(std::function<void(Domain&)> const& visit);
    void operator()(std::function<void(Domain const&)> const& visit) const;
    std::size_t size() const { return domains_.size(); }

private:
    using Map = std::map<DomainKey, Domain>;

    DomainContext* context_;
    bool tlsa_;
    Map domains_;
    RoundRobin<Map> cleaner_{domains_};
};

} // namespace Status
