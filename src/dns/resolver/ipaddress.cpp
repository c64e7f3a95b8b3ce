/*
 * Converts text and DNS answers into addresses, keeps address lists with their times to live, and
 * tests whether an address lies in a range. Numeric text goes through the strict parser, and the
 * platform resolver is asked only when a lookup is requested. A range is built from its address
 * part first, because the address family decides how long the prefix may be. The containment test
 * then compares the two addresses byte by byte under that prefix.
 */
#include "dns/resolver/ipaddress.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <netdb.h>
#include <string>
#include "dns/resolver/error.h"
#include "dns/core/message.h"
#include "dns/resolver/resources.h"

namespace Tavolen::Dns {

namespace {

DNS::Ip parse(char const* text, bool lookup) {
    // numeric text comes from outside (mail, settings): the standard forms only
    if (!lookup) {
        // Null text takes the same path as malformed text and ends in the EAI_NONAME exception,
        // whose kind is NxDomain.
        if (std::optional<DNS::Ip> ip = text ? DNS::Ip::strict(text) : std::nullopt) return *ip;
        throw GaiException(EAI_NONAME, nullptr);
    }
    addrinfo hints{};
    hints.ai_flags = lookup ? 0 : AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int result = getaddrinfo(text, nullptr, &hints, &list);
    if (result != 0) throw GaiException(result, list);
    if (list->ai_family == AF_INET) {
        // The address is copied out before the list is freed, since ai_addr points into the list.
        DNS::Ip ip(reinterpret_cast<sockaddr_in const*>(list->ai_addr)->sin_addr);
        freeaddrinfo(list);
        return ip;
    }
    if (list->ai_family == AF_INET6) {
        DNS::Ip ip(reinterpret_cast<sockaddr_in6 const*>(list->ai_addr)->sin6_addr);
        freeaddrinfo(list);
        return ip;
    }
    // The exception takes over the list and frees it, so this path needs no freeaddrinfo.
    throw GaiException(EAI_FAMILY, list);
}

unsigned char full(unsigned char version) { return version == 4 ? 32 : 128; }

} // namespace

IpAddress::IpAddress(char const* text, bool lookup) : DNS::Ip(parse(text, lookup)) {}

// The two vectors run in parallel: an address and its time to live share an index, so both must
// grow together.
void IpAddresses::append(DNS::Ip const& address, unsigned int ttl) {
    addresses_.emplace_back(address);
    ttls_.push_back(ttl);
}

void IpAddresses::append(ARecords const& records) {
    for (auto const& record : records) append(DNS::Ip(record.address()), record.ttl());
}

void IpAddresses::append(AaaaRecords const& records) {
    for (auto const& record : records) append(DNS::Ip(record.address()), record.ttl());
}

// Records of other types, such as a CNAME ahead of the addresses, are skipped and the walk goes
// on. When it ends early, the addresses already appended stay in the list.
void IpAddresses::append(DNS::Response const& response) {
    std::size_t count = response.records(ns_s_an);
    for (std::size_t index = 0; index < count; ++index) {
        std::unique_ptr<DNS::Record> record;
        try {
            record = std::make_unique<DNS::Record>(response.handle(), ns_s_an, int(index));
        } catch (std::runtime_error const&) {
            return;
        }
        if (record->type() == ns_t_a) {
            // The size is checked before the copy because memcpy would otherwise read beyond the
            // record's data.
            if (record->size() < 4) return;
            in_addr address;
            std::memcpy(&address, record->data(), 4);
            append(DNS::Ip(address), record->ttl());
        } else if (record->type() == ns_t_aaaa) {
            if (record->size() < 16) return;
            in6_addr address;
            std::memcpy(&address, record->data(), 16);
            append(DNS::Ip(address), record->ttl());
        }
    }
}

// The list as a whole is good for as long as its shortest-lived entry: times of 300 and 60 give
// 60.
unsigned int IpAddresses::ttl() const {
    if (ttls_.empty()) return 0;
    return *std::min_element(ttls_.begin(), ttls_.end());
}

IpMask::IpMask(unsigned char version, char const* text, unsigned long length) : version_(version), bits_(0) {
    if (length == 0) {
        bits_ = full(version);
        return;
    }
    // strtoul accepts a minus sign and wraps the value, so "-1" would become a huge number and be
    // lowered to the full length.
    if (text[0] == '-') return;
    // The text is bounded by length and need not end in a null byte, which strtoul relies on.
    std::string copy(text, length);
    errno = 0;
    unsigned long value = std::strtoul(copy.c_str(), nullptr, 10);
    if (errno != 0) return;
    // The limit is applied before narrowing to 8 bits; the other way round, 256 would turn into 0.
    bits_ = static_cast<std::uint8_t>(std::min<unsigned long>(value, full(version)));
}

IpMask::IpMask(unsigned char version, unsigned char bits)
    : version_(version), bits_(std::min<unsigned char>(bits, full(version))) {}

namespace {

DNS::Ip rangeAddress(char const* text, unsigned long length) {
    auto const* slash = static_cast<char const*>(std::memchr(text, '/', length));
    // the standard text forms only: a short form such as 192.168.1 would name another range
    std::optional<DNS::Ip> ip = DNS::Ip::strict(std::string(text, slash ? std::size_t(slash - text) : length).c_str());
    if (!ip) throw std::runtime_error("invalid IP address supplied");
    return *ip;
}

IpMask rangeMask(DNS::Ip const& address, char const* text, unsigned long length) {
    auto const* slash = static_cast<char const*>(std::memchr(text, '/', length));
    auto version = static_cast<unsigned char>(address.version());
    if (!slash) return IpMask(version, full(version));
    unsigned long offset = static_cast<unsigned long>(slash - text) + 1;
    return IpMask(version, slash + 1, length - offset);
}

} // namespace

// address_ is declared before mask_ and so is initialised first; rangeMask depends on this, as it
// reads the version of address_.
IpRange::IpRange(char const* text, unsigned long length)
    : address_(rangeAddress(text, length)), mask_(rangeMask(address_, text, length)) {}

IpRange::IpRange(char const* text) : IpRange(text, std::strlen(text)) {}

bool IpRange::contains(DNS::Ip const& address) const {
    if (address.version() != address_.version()) return false;
    if (address.version() != 4 && address.version() != 6) return false;
    unsigned bits = mask_.bits();
    unsigned char const* a = address.data();
    unsigned char const* b = address_.data();
    for (std::size_t i = 0; i < address.size(); ++i) {
        unsigned char mask;
        if (bits >= 8 * (i + 1)) mask = 0xff;
        else if (bits <= 8 * i) mask = 0;
        else mask = static_cast<unsigned char>(0xff << (8 - (bits - 8 * i)));
        if ((a[i] ^ b[i]) & mask) return false;
    }
    return true;
}

} // namespace Tavolen::Dns
