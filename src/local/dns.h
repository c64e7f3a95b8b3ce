#pragma once
// The DNS overrides (table dns): the mail-server addresses of a recipient domain given
// directly, in place of its MX records.
#include <map>
#include <utility>
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "local/hash.h"
#include "local/remoteips.h"

namespace Tavolen::Sql {
class Connection;
}

namespace Local {

class DNS {
public:
    using Overrides = std::multimap<Tavolen::Dns::Hostname, Tavolen::Dns::IpAddress>;
    using Range = std::pair<Overrides::const_iterator, Overrides::const_iterator>;

    // a row whose name or address is refused is skipped silently; a failing query throws
    explicit DNS(Tavolen::Sql::Connection* connection);
    virtual ~DNS() = default;

    // the overrides of one domain (ASCII form, case ignored) in result order
    Range find(Tavolen::Dns::Hostname const& name) const;
    // the same as the address list that the delivery state takes
    RemoteIps addresses(Tavolen::Dns::Hostname const& name) const;

    Overrides const& overrides() const { return overrides_; }
    Hash const& hash() const { return hash_; }

private:
    Overrides overrides_;
    Hash hash_;
};

} // namespace Local
