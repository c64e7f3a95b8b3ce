#pragma once
// One configured MX-pattern group as the matcher keeps it: id, name and its patterns
// in the configured order.
#include <strings.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "status/groups/mxpattern.h"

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
            if (under(host.ascii(), pattern.domain().ascii()) && pattern.matches(host)) return true;
        return false;
    }

    // Whether the host is the domain or lies under it (ASCII forms, caseless). A pattern
    // can take a host only under its organisational domain, and this test is far cheaper
    // than finding the host's own organisational domain for every pattern.
    static bool under(char const* host, char const* domain) {
        if (!host || !domain) return false;
        std::size_t h = std::strlen(host), d = std::strlen(domain);
        // a final dot does not count
        if (h > 0 && host[h - 1] == '.') --h;
        if (d > 0 && domain[d - 1] == '.') --d;
        if (d == 0 || h < d) return false;
        if (strncasecmp(host + h - d, domain, d) != 0) return false;
        return h == d || host[h - d - 1] == '.';
    }

    uint64_t id;
    std::string name;
    std::vector<MxPattern> patterns;
};

} // namespace Status
