#pragma once
// One MX-pattern group: a domain whose mail-server names all match its patterns joins
// it. Patterns keep the letter case in which they were stored.
#include <cstdint>
#include <set>
#include <string>
#include "local/hash.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace Local {

class MxPatternGroup {
public:
    // takes id and name from the group row and reads the patterns; a pattern without
    // an organisational domain (a public suffix, say) is left out silently
    MxPatternGroup(Tavolen::Sql::Connection* connection, Tavolen::Sql::Row const& row);
    virtual ~MxPatternGroup() = default;

    uint64_t id() const { return id_; }
    std::string const& name() const { return name_; }
    std::set<std::string> const& patterns() const { return patterns_; }
    Hash const& hash() const { return hash_; }

private:
    uint64_t id_;
    std::string name_;
    std::set<std::string> patterns_;
    Hash hash_;
};

} // namespace Local
