#pragma once
// The three matchers in the order in which every operation visits them: MX patterns,
// IP ranges, identical mail servers or addresses.
#include <array>
#include "status/groups/iprangematcher.h"
#include "status/groups/mxipmatcher.h"
#include "status/groups/mxpatternmatcher.h"

namespace Status {

class DomainGroupMatchers {
public:
    explicit DomainGroupMatchers(GroupsTree* tree) : mxpattern(tree), iprange(tree), mxip(tree) {}
    DomainGroupMatchers(DomainGroupMatchers const&) = delete;
    DomainGroupMatchers& operator=(DomainGroupMatchers const&) = delete;
    // the reverse of the visiting order
    virtual ~DomainGroupMatchers() = default;

    std::array<DomainGroupMatcher*, 3>::const_iterator begin() const { return all.begin(); }
    std::array<DomainGroupMatcher*, 3>::const_iterator end() const { return all.end(); }

    MxPatternMatcher mxpattern;
    IpRangeMatcher iprange;
    MxIpMatcher mxip;
    std::array<DomainGroupMatcher*, 3> const all{&mxpattern, &iprange, &mxip};
};

} // namespace Status
