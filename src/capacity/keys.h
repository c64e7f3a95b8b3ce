#pragma once
// Keys of the capacity indexes: recipient domains compared without regard to case on
// their ASCII form, and (local IP, recipient domain) pairs ordered by the address
// (version first, then its bytes) and then by the name.
#include <strings.h>
#include <utility>
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"

namespace Capacity {

// An empty host name orders as the empty text (the host name's own operators expect
// non-empty names).
struct NameLess {
    static char const* text(Tavolen::Dns::Hostname const& name) { return name.empty() ? "" : name.ascii(); }
    bool operator()(Tavolen::Dns::Hostname const& a, Tavolen::Dns::Hostname const& b) const {
        return strcasecmp(text(a), text(b)) < 0;
    }
};

using IpName = std::pair<Tavolen::Dns::IpAddress, Tavolen::Dns::Hostname>;

struct IpNameLess {
    bool operator()(IpName const& a, IpName const& b) const {
        int order = a.first.compare(b.first);
        if (order != 0) return order < 0;
        return NameLess()(a.second, b.second);
    }
};

} // namespace Capacity
