#pragma once
// An immutable picture of the configuration database: sixteen parts, each shared with
// the snapshots before and after it until a reload replaces that part. Any thread may
// read a snapshot it holds; nothing changes it after construction.
#include <memory>
#include "database/atomicsharedpointer.h"
#include "database/parts.h"

namespace Database {

template <typename T>
using Holder = AtomicSharedPointer<T const>;

class Snapshot {
public:
    // one load of each holder of the loader, in member order
    Snapshot(Holder<Local::Addresses>& addresses, Holder<DKIM::Settings>& dkim, Holder<Local::DNS>& dns,
             Holder<Capacity::Settings>& capacities, Holder<Local::Pools>& pools, Holder<Responses::Settings>& responses,
             Holder<Rewrites::Settings>& rewrites, Holder<Local::Names>& names, Holder<Local::ExternalMtas>& externalmtas,
             Holder<Local::MxPatternGroups>& mxpatterngroups, Holder<Local::IpRangeGroups>& iprangegroups,
             Holder<Local::Pauses>& pauses, Holder<Local::Errors>& errors, Holder<Local::Tokens>& tokens,
             Holder<Local::Suppressions>& suppressions, Holder<Notifications::Settings>& notifications)
        : addresses(addresses.load()), dkim(dkim.load()), dns(dns.load()), capacities(capacities.load()),
          pools(pools.load()), responses(responses.load()), rewrites(rewrites.load()), names(names.load()),
          externalmtas(externalmtas.load()), mxpatterngroups(mxpatterngroups.load()),
          iprangegroups(iprangegroups.load()), pauses(pauses.load()), errors(errors.load()), tokens(tokens.load()),
          suppressions(suppressions.load()), notifications(notifications.load()) {}
    Snapshot(Snapshot const&) = delete;
    Snapshot& operator=(Snapshot const&) = delete;
    virtual ~Snapshot() = default;

    std::shared_ptr<Local::Addresses const> const addresses;
    std::shared_ptr<DKIM::Settings const> const dkim;
    std::shared_ptr<Local::DNS const> const dns;
    std::shared_ptr<Capacity::Settings const> const capacities;
    std::shared_ptr<Local::Pools const> const pools;
    std::shared_ptr<Responses::Settings const> const responses;
    std::shared_ptr<Rewrites::Settings const> const rewrites;
    std::shared_ptr<Local::Names const> const names;
    std::shared_ptr<Local::ExternalMtas const> const externalmtas;
    std::shared_ptr<Local::MxPatternGroups const> const mxpatterngroups;
    std::shared_ptr<Local::IpRangeGroups const> const iprangegroups;
    std::shared_ptr<Local::Pauses const> const pauses;
    std::shared_ptr<Local::Errors const> const errors;
    std::shared_ptr<Local::Tokens const> const tokens;
    std::shared_ptr<Local::Suppressions const> const suppressions;
    std::shared_ptr<Notifications::Settings const> const notifications;
};

// a snapshot in which every part is absent (before the first load, and in tests)
inline std::shared_ptr<Snapshot> emptySnapshot() {
    Holder<Local::Addresses> addresses;
    Holder<DKIM::Settings> dkim;
    Holder<Local::DNS> dns;
    Holder<Capacity::Settings> capacities;
    Holder<Local::Pools> pools;
    Holder<Responses::Settings> responses;
    Holder<Rewrites::Settings> rewrites;
    Holder<Local::Names> names;
    Holder<Local::ExternalMtas> externalmtas;
    Holder<Local::MxPatternGroups> mxpatterngroups;
    Holder<Local::IpRangeGroups> iprangegroups;
    Holder<Local::Pauses> pauses;
    Holder<Local::Errors> errors;
    Holder<Local::Tokens> tokens;
    Holder<Local::Suppressions> suppressions;
    Holder<Notifications::Settings> notifications;
    return std::make_shared<Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites, names,
                                      externalmtas, mxpatterngroups, iprangegroups, pauses, errors, tokens,
                                      suppressions, notifications);
}

} // namespace Database
