/*
 * Brings addresses from text, socket structures and DNS records into one form: a version and bytes
 * in network order. IPv4-mapped IPv6 addresses are folded into version 4 by assign(), so a client
 * compares equal whichever socket family it came through. The text parsers differ in strictness:
 * the constructor takes what the system's numeric parser takes, strict() only the standard forms,
 * and literal() the bracketed form used in mail.
 */
#include "dns/core/ip.h"
#include "dns/core/message.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/socket.h>

namespace DNS {

// A mapped address is ten zero bytes, two of 0xff, then the four IPv4 bytes.
bool isv4mapped(in6_addr const& address) {
    auto const* b = address.s6_addr;
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

void Ip::assign(in6_addr const& address) {
    if (isv4mapped(address)) {
        unsigned char last[4];
        std::memcpy(last, address.s6_addr + 12, 4);
        // Clears what an earlier IPv6 value may have left behind the four bytes.
        std::memset(bytes_, 0, sizeof bytes_);
        std::memcpy(bytes_, last, 4);
        version_ = 4;
    } else {
        std::memcpy(bytes_, address.s6_addr, 16);
        version_ = 6;
    }
}

Ip::Ip(char const* text) {
    std::memset(bytes_, 0, sizeof bytes_);
    if (!text || !*text) throw std::runtime_error("invalid IP address supplied");
    addrinfo hints{};
    // Numeric only: a host name fails here and never causes a blocking DNS query.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    // With one socket type named, the system does not repeat the address for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &result) != 0 || !result)
        throw std::runtime_error("invalid IP address supplied");
    int family = result->ai_family;
    if (family == AF_INET) {
        v4_ = reinterpret_cast<sockaddr_in const*>(result->ai_addr)->sin_addr;
        version_ = 4;
    } else if (family == AF_INET6) {
        // Only the address is kept; a scope given in the text is dropped.
        assign(reinterpret_cast<sockaddr_in6 const*>(result->ai_addr)->sin6_addr);
    }
    // Freed before the check below, so that the throw does not leak the list.
    freeaddrinfo(result);
    if (version_ == 0) throw std::runtime_error("wrong IP protocol version supplied");
}

Ip Ip::client() const {
    if (version_ != 6) return *this;
    Ip network(*this);
    // Keeps the first 64 bits, so all addresses of one /64 network give the same value. IPv4
    // addresses are returned whole.
    std::memset(network.bytes_ + 8, 0, 8);
    return network;
}

// A key for counting by client: two IPv6 addresses that differ only in their last 8 bytes share
// one key, and the suffix keeps it distinct from a plain address. A mapped address is version 4 by
// now and gets no suffix.
std::string clientKey(Ip const& address) {
    if (address.version() != 6) return Printable(address).data();
    return std::string(Printable(address.client()).data()) + "/64";
}

// Text that is no address is returned unchanged and so serves as its own key.
std::string clientKey(std::string const& address) {
    auto ip = Ip::strict(address.c_str());
    if (!ip) {
        // the other numeric forms the system's parser takes (a scope, a mapped form)
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, address.c_str(), &parsed) == 1) return clientKey(Ip(parsed));
        return address;
    }
    return clientKey(*ip);
}

// inet_pton refuses the short IPv4 forms and scopes that getaddrinfo accepts. A mapped address
// passes as IPv6 text but comes back as version 4.
std::optional<Ip> Ip::strict(char const* text) {
    if (!text) return std::nullopt;
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) return Ip(v4);
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) == 1) return Ip(v6);
    return std::nullopt;
}

bool Ip::bracketed(char const* text) {
    if (!text || text[0] != '[') return false;
    std::size_t size = std::strlen(text);
    // Two characters at least, which literal() relies on when it subtracts 2 from the length. "[]"
    // passes here and fails there.
    return size >= 2 && text[size - 1] == ']';
}

std::optional<Ip> Ip::literal(char const* text) {
    if (!bracketed(text)) return std::nullopt;
    std::string inner(text + 1, std::strlen(text) - 2);
    // More than 5 characters, so a bare "IPv6:" does not count as a tag; its colon then makes the
    // next check refuse it.
    bool six = inner.size() > 5 && strncasecmp(inner.c_str(), "IPv6:", 5) == 0;
    if (six) inner.erase(0, 5);
    // the family the text names: a mapped form in an IPv6 literal is no IPv4 literal
    bool sixText = inner.find(':') != std::string::npos;
    // The tag and the text must agree: IPv6 text without the tag is refused, and so is IPv4 text
    // with it.
    if (six != sixText) return std::nullopt;
    auto address = strict(inner.c_str());
    // Catches the mapped form, which strict() returns as version 4 although the tag says IPv6.
    if (!address || (address->version() == 6) != six) return std::nullopt;
    return address;
}

Ip::Ip(A const& record) : Ip(record.ip()) {}

Ip::Ip(AAAA const& record) : Ip(record.ip()) {}

Ip::Ip(Record const& record) : Ip(extract(record)) {}

Ip::Ip(sockaddr const* address) {
    std::memset(bytes_, 0, sizeof bytes_);
    if (address && address->sa_family == AF_INET) {
        v4_ = reinterpret_cast<sockaddr_in const*>(address)->sin_addr;
        version_ = 4;
    } else if (address && address->sa_family == AF_INET6) {
        assign(reinterpret_cast<sockaddr_in6 const*>(address)->sin6_addr);
    } else {
        throw std::runtime_error("wrong type");
    }
}

// The pointer forms need a non-null address, unlike the sockaddr constructor, which throws on
// null.
Ip::Ip(in_addr const* address) : Ip(*address) {}

Ip::Ip(in_addr const& address) : version_(4) {
    std::memset(bytes_, 0, sizeof bytes_);
    v4_ = address;
}

Ip::Ip(in6_addr const* address) : Ip(*address) {}

Ip::Ip(in6_addr const& address) { assign(address); }

Ip& Ip::operator=(in6_addr const* address) {
    assign(*address);
    return *this;
}

// Operands of different versions leave the address unchanged, without an error; the same holds for
// the operator below.
Ip& Ip::operator|=(Ip const& that) {
    if (version_ != that.version_) return *this;
    for (std::size_t i = 0; i < size(); ++i) bytes_[i] |= that.bytes_[i];
    return *this;
}

Ip& Ip::operator&=(Ip const& that) {
    if (version_ != that.version_) return *this;
    for (std::size_t i = 0; i < size(); ++i) bytes_[i] &= that.bytes_[i];
    return *this;
}

// Orders by version first, so IPv4 sorts before IPv6, then by bytes. These are in network order,
// so memcmp gives the numeric order.
int Ip::compare(Ip const& that) const {
    if (this == &that) return 0;
    if (version_ != that.version_) return int(version_) - int(that.version_);
    return std::memcmp(bytes_, that.bytes_, size());
}

Printable::Printable(Ip const& ip) {
    char const* result = ip.version() == 4 ? inet_ntop(AF_INET, ip.data(), text_, sizeof text_)
                                           : inet_ntop(AF_INET6, ip.data(), text_, sizeof text_);
    if (!result) throw std::runtime_error(std::strerror(errno));
}

std::size_t Printable::size() const { return std::strlen(text_); }

std::ostream& operator<<(std::ostream& stream, Printable const& printable) {
    // write() is unformatted, so a field width set on the stream does not pad the address.
    return stream.write(printable.data(), std::streamsize(printable.size()));
}

std::ostream& operator<<(std::ostream& stream, Ip const& ip) { return stream << Printable(ip); }

} // namespace DNS
