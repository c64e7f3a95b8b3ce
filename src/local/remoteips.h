#pragma once
// The remote addresses configured for one recipient domain in the DNS overrides:
// in configured order, duplicates possible.
#include <vector>
#include "dns/resolver/ipaddress.h"

namespace Local {

using RemoteIps = std::vector<Tavolen::Dns::IpAddress>;

} // namespace Local
