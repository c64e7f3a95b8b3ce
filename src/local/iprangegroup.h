#pragma once
// One IP-range group: a domain whose mail servers all lie in its ranges joins it.
#include <cstdint>
#include <set>
#include <string>
#include "local/hash.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace Local {

class IpRangeGroup {
public:
    // takes id and name from the group row and reads the group's ranges; a range that
    // is refused logs one warning and is left out
    IpRangeGroup(Tavolen::Sql::Connection* connection, Tavolen::Sql::Row const& row);
    virtual ~IpRangeGroup() = default;

    // the normal text of a range: the address as inet_ntop writes it, then "/" and the
    // prefix length unless that is the full width. Throws std::runtime_error for an
    // address that is not numeric and for a length that is not a decimal number.
    static std::string normalise(std::string const& text);

    uint64_t id() const { return id_; }
    std::string const& name() const { return name_; }
    std::set<std::string> const& ranges() const { return ranges_; }
    Hash const& hash() const { return hash_; }

private:
    uint64_t id_;
    std::string name_;
    std::set<std::string> ranges_;
    Hash hash_;
};

} // namespace Local
