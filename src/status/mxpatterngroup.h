#pragma once
// One configured MX-pattern group as the matcher keeps it: id, name and its patterns
// in the configured order.
#include <cstdint>
#include <string>
#include <vector>
#include "status/mxpattern.h"

namespace Status {

class MxPatternGroup {
public:
    MxPatternGroup(uint64_t id, std::string name) : id(id), name(std::move(name)) {}
    MxPatternGroup(MxPatternGroup const&) = delete;
    MxPatternGroup& operator=(MxPatternGroup const&) = delete;
    virtual ~MxPatternGroup() = default;

    // whether one of the patterns takes the host
    bool matches(Tavolen::Dns::Hostname const& host) const {
        for (auto const& pattern : patterns)
            if (pattern.matches(host)) return true;
        return false;
    }

    uint64_t id;
    std::string name;
    std::vector<MxPattern> patterns;
};

} // namespace Status
