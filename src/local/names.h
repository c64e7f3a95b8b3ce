#pragma once
// The host names configured for local IP addresses (table mtanames).
#include <map>
#include "dns/resolver/ipaddress.h"
#include "local/hash.h"
#include "mime/address.h"

namespace Tavolen::Sql {
class Connection;
}

namespace Local {

class Names {
public:
    // reads every row; a row whose address or name is refused is skipped silently, and
    // the first row of an address wins. A failing query throws.
    explicit Names(Tavolen::Sql::Connection* connection);
    virtual ~Names() = default;

    // the host name of exactly this address, or nullptr
    Tavolen::Mime::DomainPart const* find(Tavolen::Dns::IpAddress const& address) const;

    std::map<Tavolen::Dns::IpAddress, Tavolen::Mime::DomainPart> const& names() const { return names_; }
    Hash const& hash() const { return hash_; }

private:
    std::map<Tavolen::Dns::IpAddress, Tavolen::Mime::DomainPart> names_;
    Hash hash_;
};

} // namespace Local
