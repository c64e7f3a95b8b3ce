/*
 * Turns a text list of address ranges into pairs of range and port, and answers whether an address
 * with a port falls into one of them. The constructor cuts the text at the separators and decides
 * which colon starts a port. A malformed entry throws out of the constructor, so no half-read list
 * exists. contains asks holds for the address itself and then for an IPv4 address found inside it.
 */
#include "http/client/ipaddresses.h"
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>

namespace Tavolen::Browse {

uint16_t parse_port(char const* text, size_t length) {
    // more than five digits can be no port
    if (length == 0 || length > 5) throw std::runtime_error("invalid port number");
    unsigned long value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') throw std::runtime_error("invalid port number");
        value = value * 10 + unsigned(text[i] - '0');
    }
    if (value == 0 || value > 65535) throw std::runtime_error("invalid port number");
    return uint16_t(value);
}

IpAddresses::IpAddresses(char const* text, size_t length) {
    std::string all(text ? text : "", text ? length : 0);
    size_t position = 0;
    while (position <= all.size()) {
        size_t separator = all.find_first_of(";,", position);
        if (separator == std::string::npos) separator = all.size();
        std::string entry = all.substr(position, separator - position);
        position = separator + 1;
        size_t first = entry.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);

        auto colon = entry.rfind(':');
        if (colon == std::string::npos) {
            emplace_back(Tavolen::Dns::IpRange(entry.data(), entry.size()), 0);
            continue;
        }
        // In "[::1]:443" the last colon is at 5 and the "]" at 4, so the range is the 3 characters
        // from 1, "::1", and the port is what follows the colon.
        if (entry[0] == '[' && colon > 0 && entry[colon - 1] == ']') {
            uint16_t port = parse_port(entry.data() + colon + 1, entry.size() - colon - 1);
            emplace_back(Tavolen::Dns::IpRange(entry.data() + 1, colon - 2), port);
            continue;
        }
        // a plain IPv6 range holds colons of its own
        try {
            Tavolen::Dns::IpRange range(entry.data(), entry.size());
            if (range.address().version() == 6) {
                emplace_back(range, 0);
                continue;
            }
        } catch (std::runtime_error const&) {
        }
        uint16_t port = parse_port(entry.data() + colon + 1, entry.size() - colon - 1);
        emplace_back(Tavolen::Dns::IpRange(entry.data(), colon), port);
    }
}

std::optional<DNS::Ip> embeddedIpv4(DNS::Ip const& address) {
    if (address.version() != 6) return std::nullopt;
    unsigned char const* bytes = address.data();
    static unsigned char const nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    static unsigned char const zeros[12] = {};
    unsigned char const* inner = nullptr;
    // The place of the IPv4 bytes depends on the prefix: 64:ff9b::c000:201 has them at 12 to 15,
    // 2002:c000:201:: at 2 to 5, and both give 192.0.2.1.
    if (std::memcmp(bytes, nat64, 12) == 0 || std::memcmp(bytes, zeros, 12) == 0) inner = bytes + 12;
    else if (bytes[0] == 0x20 && bytes[1] == 0x02) inner = bytes + 2;
    if (!inner) return std::nullopt;
    in_addr v4{};
    std::memcpy(&v4.s_addr, inner, 4);
    return DNS::Ip(v4);
}

bool IpAddresses::contains(DNS::Ip const& address, uint16_t port) const {
    if (holds(address, port)) return true;
    auto inner = embeddedIpv4(address);
    return inner && holds(*inner, port);
}

bool IpAddresses::holds(DNS::Ip const& address, uint16_t port) const {
    for (auto const& [range, allowed] : *this) {
        if ((allowed == 0 || allowed == port) && range.contains(address)) return true;
    }
    return false;
}

} // namespace Tavolen::Browse
