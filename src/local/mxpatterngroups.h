#pragma once
// The MX-pattern groups (tables mx_pattern_groups and mx_patterns), in result order.
#include <vector>
#include "local/hash.h"
#include "local/mxpatterngroup.h"

namespace Local {

class MxPatternGroups {
public:
    // a group that cannot be built is left out silently; a failing query throws
    explicit MxPatternGroups(Tavolen::Sql::Connection* connection);
    virtual ~MxPatternGroups() = default;

    std::vector<MxPatternGroup>::const_iterator begin() const { return groups_.begin(); }
    std::vector<MxPatternGroup>::const_iterator end() const { return groups_.end(); }
    std::vector<MxPatternGroup> const& groups() const { return groups_; }
    Hash const& hash() const { return hash_; }

private:
    std::vector<MxPatternGroup> groups_;
    Hash hash_;
};

} // namespace Local
