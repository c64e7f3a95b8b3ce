#pragma once
// The certificate of the remote server of an outgoing connection, with the seconds it
// remains valid and its JSON description. Built on the connection's worker thread after
// the TLS handshake and immutable afterwards (shared through a shared pointer).
#include <cstdint>
#include <memory>
#include "base/json/value.h"
#include "dns/names/hostname.h"
#include "openssl/tls/certificate.h"

namespace Tavolen::Network {
class TcpSocket;
}

namespace Status {

// A distinguished name as JSON: "common", "surname", "country", "locality", "state",
// "organization", "unit", each the attribute's text or null when the name lacks it.
class X509Name : public Tavolen::JSON::Value {
public:
    explicit X509Name(Tavolen::OpenSSL::X509Name const& name);
    ~X509Name() override = default;
};

class Certificate {
public:
    // the peer certificate of a secured socket, judged for the host name at the time
    // `now`; std::invalid_argument "nullptr is not allowed" without TLS, without a
    // peer certificate, a subject or an issuer
    Certificate(Tavolen::Network::TcpSocket const* socket, Tavolen::Dns::Hostname const& host, double now);
    // any certificate of the library (a file's, in the tests)
    Certificate(std::unique_ptr<Tavolen::OpenSSL::Certificate> certificate, Tavolen::Dns::Hostname const& host,
                double now);
    Certificate(Certificate const&) = delete;
    Certificate& operator=(Certificate const&) = delete;
    virtual ~Certificate() = default;

    Tavolen::OpenSSL::Certificate const& certificate() const { return *certificate_; }
    // seconds from the given time to the end of validity; 0 when that has passed
    std::int64_t remaining() const { return remaining_; }
    // verified, valid for a host name and no key-usage demand
    bool secure(Tavolen::Dns::Hostname const& host) const { return certificate_->secure(host, 0); }
    // {"notbefore", "notafter", "version", "verified", "result", "keyusage",
    //  "self-signed", "subject", "issuer", "secure", "altnames"}
    Tavolen::JSON::Value const& json() const { return json_; }

private:
    std::unique_ptr<Tavolen::OpenSSL::Certificate> certificate_;
    std::int64_t remaining_ = 0;
    Tavolen::JSON::Value json_;
};

} // namespace Status
