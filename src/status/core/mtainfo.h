#pragma once
// What an outgoing connection needs of the local address it leaves from: the host
// name it greets with, the postmaster address at that name, and the hooks that decide
// where the TCP connection really goes and whether a proxy handshake comes first.
// This class connects directly from the local address; an external relay overrides
// the hooks.
#include <memory>
#include <string>
#include "base/json/value.h"
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "mime/address.h"

namespace Email {
class Deliverable;
class Message;
}
namespace Net {
class HandshakeHandler;
}
namespace Tavolen::Network {
class TcpSocket;
}

namespace Status {

// "[192.0.2.1]" or "[IPv6:2001:db8::1]"
std::string literal(Tavolen::Dns::IpAddress const& address);

class MtaInfo {
public:
    // an address without a name (its reverse lookup failed with the error): greets
    // as "[address]"
    MtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error);
    // an address with the name its reverse lookup found (configured false) or the names
    // table gave; a name that is no valid host name greets as "[address]" (logged)
    MtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname const& hostname, bool configured);
    // a configured text: an address literal (with or without brackets) becomes
    // "[canonical form]", a valid host name is taken as it is, anything else greets as
    // "[address]" (logged)
    MtaInfo(Tavolen::Dns::IpAddress const& address, char const* text, bool configured);
    MtaInfo(MtaInfo const&) = delete;
    MtaInfo& operator=(MtaInfo const&) = delete;
    virtual ~MtaInfo() = default;

    // the address to bind the socket to
    virtual Tavolen::Dns::IpAddress bind(Tavolen::Dns::IpAddress const& local) const { return local; }
    // the address to connect to
    virtual Tavolen::Dns::IpAddress connect(Tavolen::Dns::IpAddress const& remote) const { return remote; }
    virtual unsigned short port(unsigned short port) const { return port; }
    // whether this address may send that message
    virtual bool usable(Email::Deliverable const& message) const {
        (void)message;
        return true;
    }
    virtual bool usable(Email::Message const& message) const {
        (void)message;
        return true;
    }
    // starts a proxy handshake on the connected socket towards the real destination;
    // false when there is none to do
    virtual bool handshake(Tavolen::Network::TcpSocket* socket, Tavolen::Dns::IpAddress const& destination,
                           unsigned short port, Net::HandshakeHandler* handler) const {
        (void)socket, (void)destination, (void)port, (void)handler;
        return false;
    }

    Tavolen::JSON::Value const& names() const { return names_; }
    Tavolen::Dns::Hostname const& hostname() const { return hostname_; }
    Tavolen::Mime::Address const& postmaster() const { return postmaster_; }
    Tavolen::Dns::Error error() const { return error_; }
    bool flag() const { return flag_; }
    bool configured() const { return flag_; }

protected:
    // for the constructors of named addresses
    MtaInfo(Tavolen::JSON::Value names, Tavolen::Dns::Hostname hostname, Tavolen::Dns::Error error, bool flag);

private:
    Tavolen::JSON::Value names_;
    Tavolen::Dns::Hostname hostname_;
    Tavolen::Mime::Address postmaster_;
    Tavolen::Dns::Error error_;
    bool flag_;
};

// What worker threads ask of the tree (the root answers): the connection information
// of an active local sending address, empty when there is none.
class MtaData {
public:
    virtual std::shared_ptr<MtaInfo> info(Tavolen::Dns::IpAddress const& address) const = 0;

protected:
    ~MtaData() = default;
};

} // namespace Status
