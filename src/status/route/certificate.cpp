/*
 * Turns a certificate into a JSON description and a remaining lifetime, both computed once in the
 * constructor. The socket constructor wraps the peer certificate and delegates to the one that
 * takes ownership. That one rejects missing handles before it reads any field, so an object that
 * exists has a certificate, a subject and an issuer.
 */
#include "status/route/certificate.h"
#include <stdexcept>
#include "base/toolbox/datetime.h"
#include "network/peers/certificate.h"
#include "openssl/library/functions.h"

namespace Status {

namespace {

using Tavolen::JSON::Value;

// attribute identifiers of the library
enum : int { commonName = 13, countryName = 14, localityName = 15, stateName = 16, organizationName = 17,
             unitName = 18, surname = 100 };

// An attribute that is absent and one with empty text both become JSON null.
Value entry(Tavolen::OpenSSL::X509Name const& name, int nid) {
    if (name.handle() == nullptr) return Value();
    std::string text = name.entry(nid);
    return text.empty() ? Value() : Value(text);
}

Value when(Tavolen::OpenSSL::Asn1Time const& time) {
    Tavolen::Toolbox::DateTime date(double(time.time()));
    char const* text = date.sql();
    return text ? Value(text) : Value();
}

std::unique_ptr<Tavolen::OpenSSL::Certificate> peer(Tavolen::Network::TcpSocket const* socket) {
    return std::make_unique<Tavolen::Network::Certificate>(socket);
}

} // namespace

X509Name::X509Name(Tavolen::OpenSSL::X509Name const& name) : Value(fjson_type_object) {
    set("common", entry(name, commonName));
    set("surname", entry(name, surname));
    set("country", entry(name, countryName));
    set("locality", entry(name, localityName));
    set("state", entry(name, stateName));
    set("organization", entry(name, organizationName));
    set("unit", entry(name, unitName));
}

Certificate::Certificate(Tavolen::Network::TcpSocket const* socket, Tavolen::Dns::Hostname const& host, double now)
    : Certificate(peer(socket), host, now) {}

Certificate::Certificate(std::unique_ptr<Tavolen::OpenSSL::Certificate> certificate,
                         Tavolen::Dns::Hostname const& host, double now)
    : certificate_(std::move(certificate)) {
    // Reads through the member, because the parameter was moved from and is now empty.
    auto const& c = *certificate_;
    // The certificate handle is tested first, so subject and issuer are asked only of a
    // certificate that exists.
    if (c.handle() == nullptr || c.subject().handle() == nullptr || c.issuer().handle() == nullptr)
        throw std::invalid_argument("nullptr is not allowed");
    // Fractions are cut off: an end at 1000 seen at 400.5 leaves 599 seconds. The test for a
    // positive value keeps an expired certificate at 0 instead of a negative number.
    double left = double(c.notAfter().time()) - now;
    remaining_ = left > 0 ? static_cast<std::int64_t>(left) : 0;

    long verification = c.verification();
    char const* result = Tavolen::OpenSSL::X509_verify_cert_error_string(verification);
    json_ = Value(fjson_type_object);
    json_.set("notbefore", when(c.notBefore()));
    json_.set("notafter", when(c.notAfter()));
    // The library counts versions from zero, so an X.509 v3 certificate reports 2 and is shown as
    // 3.
    json_.set("version", Value(static_cast<long>(Tavolen::OpenSSL::X509_version(c.handle()) + 1)));
    // Code 0 is the library's success value; "result" below gives the text for the same code.
    json_.set("verified", Value(verification == 0));
    json_.set("result", result ? Value(result) : Value());
    json_.set("keyusage", Value(static_cast<unsigned long>(c.keyUsage())));
    // X509_NAME_cmp gives 0 for equal names, so this compares the issuer's name with the
    // subject's.
    json_.set("self-signed", Value(Tavolen::OpenSSL::X509_NAME_cmp(c.issuer().handle(), c.subject().handle()) == 0));
    json_.set("subject", X509Name(c.subject()));
    json_.set("issuer", X509Name(c.issuer()));
    // An empty host name gives false without asking the certificate.
    json_.set("secure", Value(!host.empty() && c.secure(host, 0)));
    Value names(fjson_type_array);
    for (auto const& name : c.subjectAltnames()) {
        // DNS names only; one that does not convert to UTF-8 is left out
        if (name.type() != 2 || name.value().length() == 0) continue;
        names.append(Value(name.value().text(), name.value().length()));
    }
    // Set even when no name qualified, so readers find an empty array, not null.
    json_.set("altnames", names);
}

} // namespace Status
