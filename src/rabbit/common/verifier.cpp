#include "rabbit/common/verifier.h"
#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include "base/logging/global.h"
#include "base/toolbox/datetime.h"
#include "openssl/tls/certificate.h"
#include "openssl/library/functions.h"

namespace Rabbit {

namespace {

using Tavolen::Logging::Proxy;
namespace Logging = Tavolen::Logging;

// the broker's certificate from the TLS connection, with the library's verification
// result; std::invalid_argument "nullptr is not allowed" for a missing part
class PeerCertificate : public Tavolen::OpenSSL::Certificate {
public:
    explicit PeerCertificate(AMQP::SSL const* ssl) : Certificate(peer(ssl)) {}
};

// the X.509 version counted from 1; -1 when the library cannot tell it
long version(PeerCertificate const& certificate) {
    try {
        return Tavolen::OpenSSL::X509_version(certificate.handle()) + 1;
    } catch (std::exception const&) {
        return -1;
    }
}

std::string date(Tavolen::OpenSSL::Asn1Time const& time) {
    return Tavolen::Toolbox::DateTime(double(time.time())).sql(false);
}

} // namespace

std::string url(AMQP::Address const& address) {
    std::string text = address.masked();
    if (address.vhost() != "/") return text;
    // the library's form leaves out the "/" of the default virtual host
    size_t authority = address.secure() ? 8 : 7;
    auto const& login = address.login();
    if (!login.user().empty() || !login.password().empty()) authority += login.user().size() + 6;
    size_t options = text.find('?', authority);
    if (options == std::string::npos) options = text.size();
    if (options > 0 && text[options - 1] == '/') return text;
    return text.insert(options, "/");
}

Verifier::Verifier(struct ev_loop* loop, AMQP::Address const& address, bool verify)
    : AMQP::LibEvHandler(loop), address_(&address), verify_(verify) {}

bool Verifier::onSecured(AMQP::TcpConnection* connection, AMQP::SSL const* ssl) {
    (void)connection;
    try {
        return check(ssl);
    } catch (std::exception const& error) {
        Proxy(Global::log, Logging::warning)
            << "Error checking certificate for " << url(*address_) << ": " << error.what() << std::endl;
        return !verify_;
    }
}

bool Verifier::check(AMQP::SSL const* ssl) {
    if (ssl == nullptr) throw std::invalid_argument("nullptr is not allowed");
    PeerCertificate certificate(ssl);
    if (certificate.verification() == 0 && certificate.isValidFor(address_->hostname())) return true;

    {
        Proxy log(Global::log, Logging::warning);
        log << "The SSL certificate of " << url(*address_) << " cannot be verified" << std::endl;
        log << "" << std::endl;
        log << " Certificate subject: " << std::endl;
        std::ostringstream subject;
        X509Name(certificate.subject()).writeto(subject);
        log << subject.str() << std::endl;
        log << " Certificate issuer: " << std::endl;
        std::ostringstream issuer;
        X509Name(certificate.issuer()).writeto(issuer);
        log << issuer.str() << std::endl;
        log << " Not before: " << date(certificate.notBefore()) << std::endl;
        log << " Not after: " << date(certificate.notAfter()) << std::endl;
        log << " Version: " << version(certificate) << std::endl;
        log << " Key usage: " << static_cast<unsigned long>(certificate.keyUsage()) << std::endl;
        // the certificate keeps its alternative names last to first
        auto names = certificate.dnsNames();
        std::reverse(names.begin(), names.end());
        for (auto const& name : names) log << "Alt name: " << name << std::endl;
        log << "" << std::endl;
    }
    if (verify_) return false;
    Proxy(Global::log, Logging::info) << "However, Postvane has been configured to accept this unverified connection anyway"
                                      << std::endl;
    return true;
}

void X509Name::writeto(std::ostream& out) const {
    static constexpr struct {
        char const* label;
        int nid;
    } parts[] = {{"  common: ", 13},   {"  surname: ", 100},      {"  country: ", 14}, {"  locality: ", 15},
                 {"  state: ", 16},    {"  organization: ", 17}, {"  unit: ", 18}};
    auto* name = name_.handle();
    if (name == nullptr) return;
    for (auto const& part : parts) {
        if (Tavolen::OpenSSL::X509_NAME_get_index_by_NID(name, part.nid, -1) < 0) continue;
        out << part.label << name_.entry(part.nid) << std::endl;
    }
}

} // namespace Rabbit
