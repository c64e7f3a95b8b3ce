#include "status/mtas/externalmtainfo.h"
#include <cerrno>
#include <cstdlib>
#include <memory>
#include "email/message/message.h"
#include "email/message/options.h"
#include "network/peers/httpproxyhandshake.h"
#include "network/peers/sockshandshake.h"
#include "smtp/client/handshake.h"

namespace Status {

namespace {

bool unspecified(Tavolen::Dns::IpAddress const& address) {
    for (std::size_t i = 0; i < address.size(); ++i)
        if (address.data()[i] != 0) return false;
    return true;
}

// Owns one proxy handshake until it reports, passes the report on to the connection
// and then goes. The handshake has given the socket back before it reports, so both
// may go inside the report.
template <typename Handshake>
class Relay : public Tavolen::Network::SocksHandler, public Tavolen::Network::HttpProxyHandler {
public:
    Relay(Tavolen::Network::TcpSocket* socket, Tavolen::Dns::IpAddress const& target, unsigned short port,
          Net::HandshakeHandler* handler)
        : handler_(handler), handshake_(std::make_unique<Handshake>(socket, target, port, this)) {}

private:
    void onCompleted(Tavolen::Network::SocksHandshake* handshake, Tavolen::Network::SocksReply const& reply) override {
        std::unique_ptr<Relay> self(this);
        static_cast<Tavolen::Network::SocksHandler*>(handler_)->onCompleted(handshake, reply);
    }
    void onFailed(Tavolen::Network::SocksHandshake* handshake) override {
        std::unique_ptr<Relay> self(this);
        static_cast<Tavolen::Network::SocksHandler*>(handler_)->onFailed(handshake);
    }
    void onCompleted(Tavolen::Network::HttpProxyHandshake* handshake, Tavolen::Network::HttpProxyReply const& reply) override {
        std::unique_ptr<Relay> self(this);
        static_cast<Tavolen::Network::HttpProxyHandler*>(handler_)->onCompleted(handshake, reply);
    }
    void onFailed(Tavolen::Network::HttpProxyHandshake* handshake) override {
        std::unique_ptr<Relay> self(this);
        static_cast<Tavolen::Network::HttpProxyHandler*>(handler_)->onFailed(handshake);
    }

    Net::HandshakeHandler* handler_;
    std::unique_ptr<Handshake> handshake_;
};

} // namespace

ExternalMtaInfo::ExternalMtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname const& hostname,
                                 bool configured, Local::ExternalMta const& relay)
    : MtaInfo(address, hostname, configured) {
    copy(relay);
}

ExternalMtaInfo::ExternalMtaInfo(Tavolen::Dns::IpAddress const& address, char const* text, bool configured,
                                 Local::ExternalMta const& relay)
    : MtaInfo(address, text, configured) {
    copy(relay);
}

ExternalMtaInfo::ExternalMtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error,
                                 Local::ExternalMta const& relay)
    : MtaInfo(address, error) {
    copy(relay);
}

void ExternalMtaInfo::copy(Local::ExternalMta const& relay) {
    bind_ = relay.bind_ip();
    connect_ = relay.connect_ip();
    port_ = relay.connect_port();
    protocol_ = relay.protocol();
}

Tavolen::Dns::IpAddress ExternalMtaInfo::bind(Tavolen::Dns::IpAddress const&) const { return bind_; }

Tavolen::Dns::IpAddress ExternalMtaInfo::connect(Tavolen::Dns::IpAddress const& remote) const {
    return unspecified(connect_) ? remote : connect_;
}

unsigned short ExternalMtaInfo::port(unsigned short port) const { return port_ == 0 ? port : port_; }

bool ExternalMtaInfo::gatewayPort(Tavolen::JSON::Value const& port) {
    switch (port.type()) {
    case fjson_type_boolean:
        return !port.boolean();
    case fjson_type_int:
    case fjson_type_double: {
        int64_t number = port.numeric();
        return number == 0 || number == 25;
    }
    case fjson_type_string: {
        char const* text = port.c_str();
        char* end = nullptr;
        errno = 0;
        long long number = std::strtoll(text, &end, 10);
        // text that is no decimal number counts as unset
        if (end == text || errno != 0) return true;
        return number == 0 || number == 25;
    }
    default:
        return true;
    }
}

bool ExternalMtaInfo::usable(Email::Message const& message) const {
    if (protocol_ != Local::ExternalMta::Protocol::nat) return true;
    Email::Smarthost const& smarthost = message.smarthost();
    if (smarthost.hostname().empty()) return true;
    Tavolen::JSON::Value const& document = message.document();
    Tavolen::JSON::Value own = document.get("smarthost");
    // the configured smarthost: its port is a number, 0 when not set
    if (own.type() == fjson_type_null) return smarthost.port() == 25;
    if (own.type() != fjson_type_object) return true;
    return gatewayPort(own.get("port"));
}

bool ExternalMtaInfo::handshake(Tavolen::Network::TcpSocket* socket, Tavolen::Dns::IpAddress const& destination,
                                unsigned short port, Net::HandshakeHandler* handler) const {
    switch (protocol_) {
    case Local::ExternalMta::Protocol::socks:
        new Relay<Tavolen::Network::SocksHandshake>(socket, destination, port, handler);
        return true;
    case Local::ExternalMta::Protocol::http:
        new Relay<Tavolen::Network::HttpProxyHandshake>(socket, destination, port, handler);
        return true;
    default:
        return false;
    }
}

} // namespace Status
