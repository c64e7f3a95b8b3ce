#pragma once
// What "/revive" asks of the delivery state: one sending address, and either the
// recipient domain whose group the address's node should come back for, or the remote
// IP whose route should come back online.
#include <optional>
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"

namespace Web {

struct Revival {
    Tavolen::Dns::IpAddress local;
    // exactly one of the two is set
    std::optional<Tavolen::Dns::Hostname> domain;
    std::optional<Tavolen::Dns::IpAddress> remote;
};

} // namespace Web
