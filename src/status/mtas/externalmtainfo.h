#pragma once
// What an outgoing connection needs of an external relay: the relay's own address to
// bind, the gateway or proxy to connect to, and the proxy handshake towards the real
// destination. Immutable once made; worker threads read it.
#include <cstdint>
#include <memory>
#include "local/externalmtas.h"
#include "status/core/mtainfo.h"

namespace Status {

class ExternalMtaInfo : public MtaInfo {
public:
    // the forms of MtaInfo, with the relay's settings
    ExternalMtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname const& hostname, bool configured,
                    Local::ExternalMta const& relay);
    ExternalMtaInfo(Tavolen::Dns::IpAddress const& address, char const* text, bool configured,
                    Local::ExternalMta const& relay);
    ExternalMtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error, Local::ExternalMta const& relay);
    ~ExternalMtaInfo() override = default;

    // the relay's bind address, whatever the local address
    Tavolen::Dns::IpAddress bind(Tavolen::Dns::IpAddress const& local) const override;
    // the gateway or proxy; the remote server itself when none is set
    Tavolen::Dns::IpAddress connect(Tavolen::Dns::IpAddress const& remote) const override;
    // the gateway's or proxy's port; the given one when none is set
    unsigned short port(unsigned short port) const override;
    // a gateway ("nat") cannot reach a smarthost on a set port other than 25
    bool usable(Email::Message const& message) const override;
    bool usable(Email::Deliverable const& message) const override { return MtaInfo::usable(message); }
    // SOCKS5 or HTTP CONNECT towards the destination; false for a gateway
    bool handshake(Tavolen::Network::TcpSocket* socket, Tavolen::Dns::IpAddress const& destination, unsigned short port,
                   Net::HandshakeHandler* handler) const override;

    Tavolen::Dns::IpAddress const& bindAddress() const { return bind_; }
    Tavolen::Dns::IpAddress const& connectAddress() const { return connect_; }
    uint16_t connectPort() const { return port_; }
    Local::ExternalMta::Protocol protocol() const { return protocol_; }

    // whether a gateway may carry a message with this smarthost "port" value (JSON): a
    // number or decimal text counts as set unless 0, true as set and other than 25,
    // anything else as unset
    static bool gatewayPort(Tavolen::JSON::Value const& port);

private:
    void copy(Local::ExternalMta const& relay);

    Tavolen::Dns::IpAddress bind_{"0.0.0.0"};
    Tavolen::Dns::IpAddress connect_{"0.0.0.0"};
    uint16_t port_ = 0;
    Local::ExternalMta::Protocol protocol_ = Local::ExternalMta::Protocol::nat;
};

} // namespace Status
