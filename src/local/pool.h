#pragma once
// One configured IP pool: a name and the local addresses it sends from.
#include <cstdint>
#include <string>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "local/hash.h"

namespace Tavolen::Sql {
class Connection;
}

namespace Local {

class Pool {
public:
    // Checks the name and reads the pool's addresses. Throws std::runtime_error
    // "pool name cannot be empty" or "invalid character in pool name" (names hold
    // ASCII letters, digits, "_" and "-" only); an address that is not numeric is
    // skipped silently.
    Pool(Tavolen::Sql::Connection* connection, unsigned long id, std::string name);
    virtual ~Pool() = default;

    int32_t id() const { return id_; }
    std::string const& name() const { return name_; }
    // in result order; the same address may appear twice
    std::vector<Tavolen::Dns::IpAddress> const& ips() const { return ips_; }
    Hash const& hash() const { return hash_; }

private:
    int32_t id_;
    std::string name_;
    std::vector<Tavolen::Dns::IpAddress> ips_;
    Hash hash_;
};

} // namespace Local
