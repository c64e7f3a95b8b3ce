/*
 * Reads an X.509 certificate, from a live TLS connection or a PEM file, and decides whether it
 * names a given host. Both sources yield a pair of pointer and verification result, and the
 * protected constructor takes ownership before it reads names and dates. The name and string views
 * borrow from the certificate or from an alternative-name entry, so they are usable only while
 * that owner lives. Key usage, alternative names and UTF-8 texts are computed on demand and kept
 * in mutable members without a lock, so const calls on one object from several threads need
 * outside synchronisation.
 */
#include "openssl/tls/certificate.h"
#include <strings.h>
#include <cstring>
#include <stdexcept>
#include "dns/names/hostname.h"
#include "openssl/library/certfunctions.h"
#include "openssl/tls/connection.h"
#include "openssl/library/functions.h"
#include "openssl/crypto/keys.h"
#include "openssl/tls/pattern.h"

namespace Tavolen::OpenSSL {

namespace {

// object identifiers of the library
constexpr int nidCommonName = 13;
constexpr int nidCountry = 14;
constexpr int nidLocality = 15;
constexpr int nidState = 16;
constexpr int nidOrganization = 17;
constexpr int nidUnit = 18;
constexpr int nidKeyUsage = 83;
constexpr int nidAltNames = 85;
constexpr int typeDns = 2;

// Lets a null check sit inside an initialiser list: the pointer passes through unchanged or the
// constructor is abandoned.
template <typename T>
T* required(T* pointer) {
    if (pointer == nullptr) throw std::invalid_argument("nullptr is not allowed");
    return pointer;
}

} // namespace

// --- Asn1String

Asn1String::Asn1String(Asn1String&& that) noexcept
    : string_(that.string_), utf8_(that.utf8_), length_(that.length_) {
    // The buffer now belongs to the new object; clearing it here keeps the two destructors from
    // freeing it twice.
    that.utf8_ = nullptr;
    that.length_ = -1;
}

Asn1String::~Asn1String() {
    if (utf8_ != nullptr) CRYPTO_free(utf8_);
}

// A length of -1 means not converted yet. It is set to 0 before anything can fail, so a null or
// unconvertible string reads as empty and is not tried again.
void Asn1String::convert() const {
    if (length_ >= 0) return;
    length_ = 0;
    if (string_ == nullptr) return;
    unsigned char* out = nullptr;
    int length = ASN1_STRING_to_UTF8(&out, string_);
    if (length < 0 || out == nullptr) return;
    utf8_ = out;
    length_ = length;
}

char const* Asn1String::text() const {
    convert();
    return utf8_ ? reinterpret_cast<char const*>(utf8_) : "";
}

std::size_t Asn1String::length() const {
    convert();
    return std::size_t(length_);
}

// --- X509Name

std::string X509Name::entry(int nid) const {
    if (name_ == nullptr) return {};
    // Starting after index -1 makes the search begin at the first entry; a negative result means
    // that the attribute was not found.
    int index = X509_NAME_get_index_by_NID(name_, nid, -1);
    if (index < 0) return {};
    auto* entry = X509_NAME_get_entry(name_, index);
    if (entry == nullptr) return {};
    return Asn1String(X509_NAME_ENTRY_get_data(entry)).str();
}

std::string X509Name::commonName() const { return entry(nidCommonName); }
std::string X509Name::organization() const { return entry(nidOrganization); }
std::string X509Name::organizationalUnit() const { return entry(nidUnit); }
std::string X509Name::country() const { return entry(nidCountry); }
std::string X509Name::locality() const { return entry(nidLocality); }
std::string X509Name::state() const { return entry(nidState); }

// --- Asn1Time

std::tm Asn1Time::parse(int type, char const* text, std::size_t length) {
    // Digits needed before the zone letter: 12 for a two-digit year, 14 for a four-digit one. Any
    // other type gives 0 and is refused, and the length test keeps the reads below inside the
    // text.
    std::size_t digits = type == 23 ? 12 : type == 24 ? 14 : 0;
    if (digits == 0 || text == nullptr || length < digits) throw std::invalid_argument("invalid time");
    for (std::size_t i = 0; i < digits; ++i)
        if (text[i] < '0' || text[i] > '9') throw std::invalid_argument("invalid time");
    auto pair = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    std::tm tm{};
    std::size_t at = 0;
    if (type == 23) {
        int year = pair(0);
        // tm_year counts from 1900, so 25 becomes 125 (2025) and 99 stays 99 (1999).
        tm.tm_year = year < 70 ? year + 100 : year;
        at = 2;
    } else {
        tm.tm_year = pair(0) * 100 + pair(2) - 1900;
        at = 4;
    }
    // tm_mon counts from 0. For "250314120000Z" at is 2, so the pair "03" gives 2, which is March.
    tm.tm_mon = pair(at) - 1;
    tm.tm_mday = pair(at + 2);
    tm.tm_hour = pair(at + 4);
    tm.tm_min = pair(at + 6);
    tm.tm_sec = pair(at + 8);
    return tm;
}

Asn1Time::Asn1Time(asn1_string_st const* time) {
    required(time);
    tm_ = parse(ASN1_STRING_type(time), reinterpret_cast<char const*>(ASN1_STRING_get0_data(time)),
                std::size_t(ASN1_STRING_length(time)));
    // timegm normalises the structure it is given, so it works on a copy and tm_ keeps the fields
    // as parsed.
    std::tm copy = tm_;
    time_ = timegm(&copy);
}

// --- GeneralName

namespace {

// Stores the entry's type through the pointer and returns the value just for the kinds that hold a
// string. Other kinds hold different structures, so casting them would be wrong; they yield null,
// which reads as empty text.
asn1_string_st const* stringValue(GENERAL_NAME_st* name, int* type) {
    void* value = GENERAL_NAME_get0_value(name, type);
    // e-mail, DNS, X.400 address, URI and IP address hold strings
    switch (*type) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7: return static_cast<asn1_string_st const*>(value);
    default: return nullptr;
    }
}

} // namespace

// The order of the members matters: type_ is declared before value_, so its default of -1 is set
// first and then overwritten by stringValue. Declared the other way round, the default would wipe
// out the stored type.
GeneralName::GeneralName(GENERAL_NAME_st* name) : name_(name), value_(stringValue(name, &type_)) {}

GeneralName::GeneralName(GeneralName&& that) noexcept
    : name_(that.name_), type_(that.type_), value_(std::move(that.value_)) {
    that.name_ = nullptr;
}

// value_ points into the entry freed here. Its own destructor runs afterwards and touches just its
// UTF-8 buffer, not the library string.
GeneralName::~GeneralName() {
    if (name_ != nullptr) GENERAL_NAME_free(name_);
}

std::string GeneralName::bytes() const {
    auto const* string = value_.handle();
    if (string == nullptr) return {};
    return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(string)),
                       std::size_t(ASN1_STRING_length(string)));
}

// --- Certificate

void Certificate::Free::operator()(x509_st* certificate) const { X509_free(certificate); }

// handle_ is declared first, so it already owns the certificate when a later check throws, and the
// certificate is then freed. The names borrow pointers from it, while the times are copied out.
Certificate::Certificate(std::pair<x509_st*, long> certificate)
    : handle_(required(certificate.first)),
      subject_(required(X509_get_subject_name(handle_.get()))),
      issuer_(required(X509_get_issuer_name(handle_.get()))),
      notBefore_(required(X509_get_notBefore_(handle_.get()))),
      notAfter_(required(X509_get_notAfter_(handle_.get()))),
      verification_(certificate.second) {}

std::pair<x509_st*, long> Certificate::peer(void const* ssl) {
    auto* handle = static_cast<ssl_st const*>(required(ssl));
    // The library also reports 0 here when the peer sent no certificate, so the result means
    // something only together with the null check on the certificate below.
    long verification = SSL_get_verify_result(handle);
    return {required(SSL_get_peer_certificate(handle)), verification};
}

std::pair<x509_st*, long> Certificate::load(char const* path) {
    bio_st* bio = BIO_new(BIO_s_file());
    // BIO_C_SET_FILENAME with BIO_CLOSE | BIO_FP_READ
    if (bio == nullptr || path == nullptr || BIO_ctrl(bio, 108, 3, const_cast<char*>(path)) <= 0) {
        if (bio != nullptr) BIO_free(bio);
        throw std::runtime_error("failed to load certificate");
    }
    x509_st* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // An open file without a readable PEM certificate ends here with std::invalid_argument, unlike
    // the std::runtime_error for a file that cannot be opened.
    return {required(certificate), 0};
}

Certificate::Certificate(Connection const* connection) : Certificate(peer(required(connection)->handle())) {}

Certificate::Certificate(char const* path) : Certificate(load(path)) {}

Certificate::~Certificate() = default;

bool Certificate::matches(PrivateKey const& key) const {
    return X509_check_private_key(handle_.get(), key.key()) == 1;
}

unsigned Certificate::keyUsage() const {
    if (keyUsage_ != 0) return keyUsage_;
    // Stays 1 when the extension is absent or its bit string is empty. As 0 stands for not read
    // yet, this also saves a second lookup.
    keyUsage_ = 1;
    auto* bits = static_cast<asn1_string_st*>(X509_get_ext_d2i(handle_.get(), nidKeyUsage, nullptr, nullptr));
    if (bits == nullptr) return keyUsage_;
    int length = ASN1_STRING_length(bits);
    unsigned char const* data = ASN1_STRING_get0_data(bits);
    if (length == 1) keyUsage_ = data[0];
    else if (length > 1) keyUsage_ = data[0] | (unsigned(data[1]) << 8);
    ASN1_BIT_STRING_free(bits);
    return keyUsage_;
}

std::vector<GeneralName> const& Certificate::subjectAltnames() const {
    if (!altnames_.empty()) return altnames_;
    auto* names = static_cast<stack_st*>(X509_get_ext_d2i(handle_.get(), nidAltNames, nullptr, nullptr));
    if (names == nullptr) return altnames_;
    // Popping from the end is what reverses the order. Each popped entry passes to a GeneralName,
    // so the stack is empty when it is freed and stack_free releases just the container.
    altnames_.reserve(std::size_t(stack_num(names)));
    while (stack_num(names) > 0) altnames_.emplace_back(static_cast<GENERAL_NAME_st*>(stack_pop(names)));
    stack_free(names);
    return altnames_;
}

std::vector<std::string> Certificate::dnsNames() const {
    std::vector<std::string> names;
    for (auto const& name : subjectAltnames())
        if (name.type() == typeDns) names.push_back(name.value().str());
    return names;
}

namespace {

bool sameText(std::string_view a, std::string_view b) {
    // The sizes are compared first because the views need not end in NUL; the comparison then
    // stays inside both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A certificate name without a known public suffix, against a host: an exact name, or
// "*." and a domain of at least two labels standing for one more label (RFC 6125 6.4.3).
bool privateNameMatches(std::string const& text, Dns::Hostname const& host) {
    // For example "*.corp.local" fits "mx.corp.local", whose rest after the first dot is
    // "corp.local". It does not fit "a.mx.corp.local", whose rest is "mx.corp.local", and
    // "*.local" is refused because its domain has no dot.
    try {
        Dns::Hostname name(text.c_str(), false);
        if (name.empty()) return false;
        std::string_view pattern = name.unicode(), target = host.unicode();
        if (pattern.find('*') == std::string_view::npos) return sameText(pattern, target);
        if (pattern.substr(0, 2) != "*." || pattern.find('*', 1) != std::string_view::npos) return false;
        std::string_view domain = pattern.substr(2);
        if (domain.find('.') == std::string_view::npos) return false;
        auto dot = target.find('.');
        return dot != std::string_view::npos && dot > 0 && sameText(target.substr(dot + 1), domain);
    } catch (std::exception const&) {
        return false;
    }
}

} // namespace

bool Certificate::isValidFor(Dns::Hostname const& host) const {
    if (host.empty()) return false;
    auto matches = [&](std::string const& text) {
        try {
            return Pattern(text.c_str()).match(host);
        } catch (std::invalid_argument const&) {
            // an invalid pattern, or a wildcard right below a public suffix
            return false;
        } catch (std::runtime_error const&) {
            // a name outside the public suffix list ("mx.corp.local") is still a name
            return privateNameMatches(text, host);
        } catch (std::exception const&) {
            return false;
        }
    };
    bool dns = false;
    for (auto const& name : subjectAltnames()) {
        if (name.type() != typeDns) continue;
        // Set before the NUL test, so even a skipped DNS name rules out the common name.
        dns = true;
        // a DNS name with a NUL byte inside is not the name it seems to be
        std::string text = name.value().str();
        if (text.find('\0') != std::string::npos) continue;
        if (matches(text)) return true;
    }
    // the common name counts only for a certificate without DNS names
    if (dns) return false;
    std::string common = subject_.commonName();
    return common.find('\0') == std::string::npos && matches(common);
}

namespace {

// the host name of a text; empty for a text that is none
Dns::Hostname hostname(std::string_view text) {
    // The conversion below goes through a C string, which would end at the first NUL and so check
    // a shorter name than the one given.
    if (text.find('\0') != std::string_view::npos) return Dns::Hostname();
    try {
        return Dns::Hostname(std::string(text).c_str(), false);
    } catch (std::exception const&) {
        return Dns::Hostname();
    }
}

} // namespace

bool Certificate::isValidFor(std::string_view host) const { return isValidFor(hostname(host)); }

bool Certificate::secure(Dns::Hostname const& host, unsigned long usage) const {
    // A usage of 0 asks for no bits and passes. Without a key-usage extension keyUsage() is 1, so
    // asking for 0x80 fails.
    return isValidFor(host) && (keyUsage() & usage) == usage && verification_ == 0;
}

bool Certificate::secure(std::string_view host, unsigned long usage) const { return secure(hostname(host), usage); }

} // namespace Tavolen::OpenSSL
