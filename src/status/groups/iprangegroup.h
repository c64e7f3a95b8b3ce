#pragma once
// One configured IP-range group as the matcher keeps it: id, name and its ranges in the
// configured order.
#include <cstdint>
#include <string>
#include <vector>
#include "dns/resolver/ipaddress.h"

namespace Status {

class IpRangeGroup {
public:
    IpRangeGroup(uint64_t id, std::string name) : id(id), name(std::move(name)) {}
    IpRangeGroup(IpRangeGroup const&) = delete;
    IpRangeGroup& operator=(IpRangeGroup const&) = delete;
    virtual ~IpRangeGroup() = default;

    // whether one of the ranges holds the address (same family, same leading bits)
    bool contains(Tavolen::Dns::IpAddress const& address) const {
        for (auto const& range : ranges)
            if (range.contains(address)) return true;
        return false;
    }

    uint64_t id;
    std::string name;
    std::vector<Tavolen::Dns::IpRange> ranges;
};

} // namespace Status
