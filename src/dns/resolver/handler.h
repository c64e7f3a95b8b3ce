#pragma once
// The callbacks of the resolver's lookups. Every operation has a default body:
// results are ignored, and every typed error form falls back to the
// Exception form of its group and from there to the kind-and-message form,
// so a handler that overrides only the latter sees every failure of the group.
#include "dns/resolver/error.h"

namespace Tavolen::Dns {

class IpAddress;
class IpAddresses;
class Hostname;
class NsRecords;
class MxRecords;
class MxIpAddresses;
class TxtRecords;
class ARecords;
class AaaaRecords;
class CnameRecords;
class TlsaRecords;
class DkimRecords;
class SpfRecords;
class DmarcRecords;
class CaaRecords;
class SpfStatus;

class Handler {
public:
    // Results are handed over: the handler may take the collection. Texts and
    // the address are valid only during the call.
    virtual void onResolved(char const* name, IpAddresses&& addresses);
    virtual void onResolved(IpAddress const& address, Hostname&& hostname);
    virtual void onResolved(char const* name, NsRecords&& records);
    virtual void onResolved(char const* name, MxRecords&& records);
    virtual void onResolved(char const* name, MxIpAddresses&& addresses);
    virtual void onResolved(char const* name, TxtRecords&& records);
    virtual void onResolved(char const* name, ARecords&& records);
    virtual void onResolved(char const* name, AaaaRecords&& records);
    virtual void onResolved(char const* name, CnameRecords&& records);
    virtual void onResolved(char const* host, unsigned short port, char const* protocol, TlsaRecords&& records);
    virtual void onResolved(char const* domain, char const* selector, DkimRecords&& records);
    virtual void onResolved(char const* name, SpfRecords&& records);
    virtual void onResolved(char const* name, DmarcRecords&& records);
    virtual void onResolved(char const* name, CaaRecords&& records);
    virtual void onResolved(SpfStatus&& status);
    virtual void onResolved(char const* domain, char const* result);

    // lookups by name
    virtual void onError(char const* name, Error error, char const* message);
    virtual void onError(char const* name, Exception const& exception);
    virtual void onError(char const* name, GaiException const& exception);
    virtual void onError(char const* name, RcodeException const& exception);
    virtual void onError(char const* name, TimeoutException const& exception);

    // DKIM keys, by domain and selector
    virtual void onError(char const* domain, char const* selector, Error error, char const* message);
    virtual void onError(char const* domain, char const* selector, Exception const& exception);
    virtual void onError(char const* domain, char const* selector, GaiException const& exception);
    virtual void onError(char const* domain, char const* selector, RcodeException const& exception);
    virtual void onError(char const* domain, char const* selector, TimeoutException const& exception);

    // reverse names, by address
    virtual void onError(IpAddress const& address, Error error, char const* message);
    virtual void onError(IpAddress const& address, Exception const& exception);
    virtual void onError(IpAddress const& address, GaiException const& exception);
    virtual void onError(IpAddress const& address, RcodeException const& exception);
    virtual void onError(IpAddress const& address, TimeoutException const& exception);

    // TLSA records, by host, port and protocol
    virtual void onError(char const* host, unsigned short port, char const* protocol, Error error,
                         char const* message);
    virtual void onError(char const* host, unsigned short port, char const* protocol, Exception const& exception);
    virtual void onError(char const* host, unsigned short port, char const* protocol,
                         GaiException const& exception);
    virtual void onError(char const* host, unsigned short port, char const* protocol,
                         RcodeException const& exception);
    virtual void onError(char const* host, unsigned short port, char const* protocol,
                         TimeoutException const& exception);

protected:
    // the resolver never deletes a handler
    ~Handler() = default;
};

} // namespace Tavolen::Dns
