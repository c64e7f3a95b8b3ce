#pragma once
// What activating a setting does on the delivery state tree: the calls through which a
// pause or an error rule makes sure the nodes it names exist before traffic reaches
// them. The tree's root implements it.
#include <cstdint>

namespace Tavolen::Dns {
class Hostname;
class IpAddress;
} // namespace Tavolen::Dns

namespace Local {

class Tree {
public:
    virtual ~Tree() = default;

    // the recipient domain node of that name (made when missing, no smarthost), marked
    // configured so that cleanup keeps it and it names its domain group
    virtual void configure(Tavolen::Dns::Hostname const& domain) = 0;
    // a sending address or a pool towards a recipient domain: the domain is marked and
    // the node towards its group made as soon as the group is known; nothing when the
    // address is not an active sending address or the pool does not exist
    virtual void enforce(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) = 0;
    virtual void enforce(int32_t pool, Tavolen::Dns::Hostname const& domain) = 0;
    // the remote server IP node (made when missing)
    virtual void ip(Tavolen::Dns::IpAddress const& remote) = 0;
    // whether the pool exists (0 is the default pool) and whether an active sending
    // address has that address
    virtual bool pool(int32_t id) = 0;
    virtual bool mta(Tavolen::Dns::IpAddress const& local) = 0;
    // the node of an existing pool, or of an active sending address, towards a remote
    // IP (made when missing)
    virtual void poolIp(int32_t id, Tavolen::Dns::IpAddress const& remote) = 0;
    virtual void mtaIp(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) = 0;
};

} // namespace Local
