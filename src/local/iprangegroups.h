#pragma once
// The IP-range groups (tables ip_range_groups and ip_ranges), in result order.
#include <vector>
#include "local/hash.h"
#include "local/iprangegroup.h"

namespace Local {

class IpRangeGroups {
public:
    // a group that cannot be built is left out silently; a failing query throws
    explicit IpRangeGroups(Tavolen::Sql::Connection* connection);
    virtual ~IpRangeGroups() = default;

    std::vector<IpRangeGroup>::const_iterator begin() const { return groups_.begin(); }
    std::vector<IpRangeGroup>::const_iterator end() const { return groups_.end(); }
    std::vector<IpRangeGroup> const& groups() const { return groups_; }
    Hash const& hash() const { return hash_; }

private:
    std::vector<IpRangeGroup> groups_;
    Hash hash_;
};

} // namespace Local
