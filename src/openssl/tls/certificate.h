#pragma once
// X.509 certificates: the peer certificate of a TLS connection with the library's
// verification result, or the first certificate of a PEM file; their names,
// validity, key usage and alternative names, and whether they fit a host name.
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

struct x509_st;
struct X509_name_st;
struct asn1_string_st;
struct GENERAL_NAME_st;

namespace Tavolen::Dns {
class Hostname;
}

namespace Tavolen::OpenSSL {

class Connection;
class PrivateKey;

// A view of a library string with its UTF-8 text, converted on first use.
class Asn1String {
public:
    explicit Asn1String(asn1_string_st const* string) : string_(string) {}
    Asn1String(Asn1String&& that) noexcept;
    Asn1String(Asn1String const&) = delete;
    Asn1String& operator=(Asn1String const&) = delete;
    virtual ~Asn1String();

    // the UTF-8 text; empty when there is no string or it cannot be converted
    char const* text() const;
    std::size_t length() const;
    std::string str() const { return std::string(text(), length()); }
    asn1_string_st const* handle() const { return string_; }

private:
    void convert() const;

    asn1_string_st const* string_;
    mutable unsigned char* utf8_ = nullptr;
    mutable int length_ = -1;
};

// A view of a library name (subject or issuer).
class X509Name {
public:
    explicit X509Name(X509_name_st* name) : name_(name) {}
    virtual ~X509Name() = default;

    X509_name_st* handle() const { return name_; }
    // the first entry of the attribute (by its NID) as UTF-8; empty when absent
    std::string entry(int nid) const;
    std::string commonName() const;
    std::string organization() const;
    std::string organizationalUnit() const;
    std::string country() const;
    std::string locality() const;
    std::string state() const;

private:
    X509_name_st* name_;
};

// A validity time of a certificate: broken down and as a time stamp, UTC.
class Asn1Time {
public:
    // throws std::invalid_argument "nullptr is not allowed" for null
    explicit Asn1Time(asn1_string_st const* time);
    virtual ~Asn1Time() = default;

    std::tm const& tm() const { return tm_; }
    std::time_t time() const { return time_; }

    // Reads a library time text: type 23 (UTCTime, YYMMDDHHMMSSZ, two-digit years
    // below 70 in 2000 to 2069) or 24 (GeneralizedTime, YYYYMMDDHHMMSSZ). Throws
    // std::invalid_argument "invalid time" for any other form.
    static std::tm parse(int type, char const* text, std::size_t length);

private:
    std::tm tm_{};
    std::time_t time_ = 0;
};

// One entry of the alternative-name extension; owns the library entry.
class GeneralName {
public:
    explicit GeneralName(GENERAL_NAME_st* name);
    GeneralName(GeneralName&& that) noexcept;
    GeneralName(GeneralName const&) = delete;
    GeneralName& operator=(GeneralName const&) = delete;
    virtual ~GeneralName();

    // 1 e-mail, 2 DNS name, 6 URI, 7 IP address, ...
    int type() const { return type_; }
    // the value as text (e-mail, DNS, URI); empty for other types
    Asn1String const& value() const { return value_; }
    // the raw bytes of a string value (an IP address is 4 or 16 of them)
    std::string bytes() const;

private:
    GENERAL_NAME_st* name_;
    int type_ = -1;
    Asn1String value_;
};

class Certificate {
public:
    // the peer certificate of a TLS connection (std::invalid_argument "nullptr is
    // not allowed" when there is none)
    explicit Certificate(Connection const* connection);
    // the first certificate of a PEM file (std::runtime_error "failed to load
    // certificate" when the file cannot be opened)
    explicit Certificate(char const* path);
    Certificate(Certificate const&) = delete;
    Certificate& operator=(Certificate const&) = delete;
    virtual ~Certificate();

    x509_st* handle() const { return handle_.get(); }
    X509Name const& subject() const { return subject_; }
    X509Name const& issuer() const { return issuer_; }
    Asn1Time const& notBefore() const { return notBefore_; }
    Asn1Time const& notAfter() const { return notAfter_; }
    // the library's verification result (0: verified; always 0 for a file)
    long verification() const { return verification_; }

    bool matches(PrivateKey const& key) const;
    // the key-usage bits (0x80 digitalSignature ... 0x8000 decipherOnly); 1 when
    // the certificate has no key-usage extension
    unsigned keyUsage() const;
    // the alternative names, in reverse order of the extension
    std::vector<GeneralName> const& subjectAltnames() const;
    // the DNS names among them, in the same order
    std::vector<std::string> dnsNames() const;

    // Whether the certificate names the host (compared in Unicode form, ASCII case
    // ignored): through its DNS alternative names, or through the subject's common
    // name when it has none. An empty host is named by no certificate.
    bool isValidFor(Dns::Hostname const& host) const;
    // the same for a host given as text (either form); false for a text that is no
    // host name
    bool isValidFor(std::string_view host) const;
    // valid for the host, verified, and every bit of the usage set
    bool secure(Dns::Hostname const& host, unsigned long usage = 0) const;
    bool secure(std::string_view host, unsigned long usage = 0) const;

protected:
    // takes over the certificate (with its verification result); null throws
    explicit Certificate(std::pair<x509_st*, long> certificate);
    // the peer certificate of a library connection and its verification result
    static std::pair<x509_st*, long> peer(void const* ssl);

private:
    struct Free {
        void operator()(x509_st* certificate) const;
    };
    static std::pair<x509_st*, long> load(char const* path);

    std::unique_ptr<x509_st, Free> handle_;
    X509Name subject_;
    X509Name issuer_;
    Asn1Time notBefore_;
    Asn1Time notAfter_;
    mutable std::vector<GeneralName> altnames_;
    mutable unsigned keyUsage_ = 0;
    long verification_ = 0;
};

} // namespace Tavolen::OpenSSL
