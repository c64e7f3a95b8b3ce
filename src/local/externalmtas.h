#pragma once
// This server's external relays (table external_mtas): sending addresses that are not
// on this host, reached through a NAT gateway or a SOCKS5 or HTTP CONNECT proxy.
#include <cstdint>
#include <memory>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "local/hash.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace Local {

class ExternalMta {
public:
    enum class Protocol { nat = 0, socks = 1, http = 2 };

    // Throws std::runtime_error (a resolver exception for an address) for a row that
    // cannot be used; the checks run in a fixed order and the first failure decides.
    explicit ExternalMta(Tavolen::Sql::Row const& row);
    virtual ~ExternalMta() = default;

    uint64_t id() const { return id_; }
    Tavolen::Dns::IpAddress const& ip() const { return ip_; }
    // 0.0.0.0 when not set
    Tavolen::Dns::IpAddress const& bind_ip() const { return bindIp_; }
    Tavolen::Dns::IpAddress const& connect_ip() const { return connectIp_; }
    uint16_t connect_port() const { return connectPort_; }
    Protocol protocol() const { return protocol_; }

private:
    uint64_t id_ = 0;
    Tavolen::Dns::IpAddress ip_;
    Tavolen::Dns::IpAddress bindIp_;
    Tavolen::Dns::IpAddress connectIp_;
    uint16_t connectPort_ = 0;
    Protocol protocol_ = Protocol::nat;
};

class ExternalMtas {
public:
    // reads the enabled rows of this server (the identifier); a row that fails logs one
    // warning and is left out; a failing query throws
    ExternalMtas(Tavolen::Sql::Connection* connection, int32_t server);
    virtual ~ExternalMtas() = default;

    // the first entry whose ip is the address; empty when none
    std::shared_ptr<ExternalMta> get(Tavolen::Dns::IpAddress const& address) const;
    bool contains(Tavolen::Dns::IpAddress const& address) const { return get(address) != nullptr; }

    std::vector<std::shared_ptr<ExternalMta>>::const_iterator begin() const { return mtas_.begin(); }
    std::vector<std::shared_ptr<ExternalMta>>::const_iterator end() const { return mtas_.end(); }
    std::vector<std::shared_ptr<ExternalMta>> const& mtas() const { return mtas_; }
    Hash const& hash() const { return hash_; }

private:
    std::vector<std::shared_ptr<ExternalMta>> mtas_;
    Hash hash_;
};

} // namespace Local
