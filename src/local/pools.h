#pragma once
// The configured IP pools (tables pools and pool_ips), in result order. Lookups by id
// or by name give the first pool in that order.
#include <string>
#include <vector>
#include "local/hash.h"
#include "local/pool.h"

namespace Local {

class Pools {
public:
    // a pool whose name is refused, or whose addresses cannot be read, is left out
    // silently; a failing pools query throws
    explicit Pools(Tavolen::Sql::Connection* connection);
    virtual ~Pools() = default;

    // nullptr for an id of 0 or below and for an unknown id
    Pool const* pool(int id) const;
    // byte-for-byte (case-sensitive) name; nullptr when none
    Pool const* pool(std::string const& name) const;
    // the name of pool(id), or an empty text that lives for the whole run
    std::string const& name(int id) const;
    // -1 for nullptr or an unknown name
    int id(char const* name) const;

    std::vector<Pool>::const_iterator begin() const { return pools_.begin(); }
    std::vector<Pool>::const_iterator end() const { return pools_.end(); }
    std::vector<Pool> const& pools() const { return pools_; }
    Hash const& hash() const { return hash_; }

private:
    std::vector<Pool> pools_;
    Hash hash_;
};

} // namespace Local
