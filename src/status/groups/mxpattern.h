#pragma once
// A pattern over the host names of mail exchangers: an organisational domain that
// must equal the host's, and one shell wildcard for each label in front of it.
#include <string>
#include <vector>
#include "dns/names/publicsuffixes.h"

namespace Status {

class MxPattern {
public:
    // throws std::runtime_error "No organization found" (or the host-name
    // conversion error) when the text has no organisational domain
    explicit MxPattern(std::string const& text);
    virtual ~MxPattern() = default;

    // every failure to find the host's organisational domain is false
    bool matches(Tavolen::Dns::Hostname const& host) const;

    Tavolen::Dns::Organization const& domain() const { return domain_; }
    std::vector<std::string> const& labels() const { return labels_; }

private:
    Tavolen::Dns::Organization domain_;
    std::size_t length_;
    std::vector<std::string> labels_;
};

} // namespace Status
