#pragma once
// The check of a broker's certificate once the TLS handshake of an "amqps" connection
// is done: a verified chain that names the host goes on silently; any other
// certificate is described in the process log and refused, unless the connection's
// setting accepts unverified brokers.
#include <iosfwd>
#include <string>
#include "amqp/libev/libevhandler.h"
#include "amqp/tcp/address.h"

namespace Tavolen::OpenSSL {
class X509Name;
}

namespace Rabbit {

// An address as the logs show it: the scheme, the login with the password masked,
// the host, the port unless it is the scheme's default, "/" and the virtual host
// unless it is "/", and the options: "amqps://user:****@broker/" or
// "amqp://broker:5000/mail?heartbeat=5".
std::string url(AMQP::Address const& address);

class Verifier : public AMQP::LibEvHandler {
public:
    // verify true refuses certificates that cannot be verified; the address is not
    // owned and may be pointed elsewhere between connection attempts
    Verifier(struct ev_loop* loop, AMQP::Address const& address, bool verify);
    ~Verifier() override = default;

    bool onSecured(AMQP::TcpConnection* connection, AMQP::SSL const* ssl) override;

    void address(AMQP::Address const& address) { address_ = &address; }
    AMQP::Address const& address() const { return *address_; }
    bool verify() const { return verify_; }

private:
    bool check(AMQP::SSL const* ssl);

    AMQP::Address const* address_;
    bool verify_;
};

// Writes the parts of a distinguished name as labelled lines: "  common: ",
// "  surname: ", "  country: ", "  locality: ", "  state: ", "  organization: ",
// "  unit: ", each only when the name has one.
class X509Name {
public:
    explicit X509Name(Tavolen::OpenSSL::X509Name const& name) : name_(name) {}
    virtual ~X509Name() = default;

    void writeto(std::ostream& out) const;

private:
    Tavolen::OpenSSL::X509Name const& name_;
};

} // namespace Rabbit
