#include "network/localips/localips.h"
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

// --- LocalIps

LocalIps::LocalIps() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            addresses_.emplace(DNS::Ip(reinterpret_cast<sockaddr_in const*>(entry->ifa_addr)->sin_addr));
        } else if (family == AF_INET6) {
            // a mapped IPv4 address is held as IPv4; the scope is not kept
            addresses_.emplace(DNS::Ip(reinterpret_cast<sockaddr_in6 const*>(entry->ifa_addr)->sin6_addr));
        }
    }
    freeifaddrs(list);
}

LocalIps::LocalIps(LocalIps const& all, bool loopback) : addresses_(all.addresses_) {
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        if (!sendable(*it)) it = addresses_.erase(it);
        else ++it;
    }
    if (loopback) return;
    addresses_.erase(Tavolen::Dns::IpAddress(DNS::Ip("127.0.0.1")));
    addresses_.erase(Tavolen::Dns::IpAddress(DNS::Ip("::1")));
}

bool LocalIps::sendable(Tavolen::Dns::IpAddress const& address) {
    return address.version() != 6 || !IN6_IS_ADDR_LINKLOCAL(&static_cast<in6_addr const&>(address));
}

bool LocalIps::operator==(LocalIps const& that) const {
    if (addresses_.size() != that.addresses_.size()) return false;
    auto a = addresses_.begin();
    for (auto b = that.addresses_.begin(); b != that.addresses_.end(); ++a, ++b) {
        if (*a != *b) return false;
    }
    return true;
}

namespace {

// the pieces of a list separated by "," or ";", empty ones left out
std::vector<std::string> pieces(std::string const& text) {
    std::vector<std::string> result;
    size_t position = 0;
    while (position <= text.size()) {
        auto separator = text.find_first_of(",;", position);
        if (separator == std::string::npos) separator = text.size();
        if (separator > position) result.push_back(text.substr(position, separator - position));
        position = separator + 1;
    }
    return result;
}

} // namespace

// --- DefaultIps

DefaultIps::DefaultIps(std::string const& text) : Tavolen::JSON::Value(fjson_type_array) {
    for (auto const& piece : pieces(text)) {
        size_t start = piece.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string::npos) continue;
        // numeric only, never a name
        DNS::Printable printable(Tavolen::Dns::IpAddress(piece.substr(start).c_str()));
        append(Tavolen::JSON::Value(printable.data(), printable.size()));
    }
}

// --- IpAddresses

IpAddresses& IpAddresses::operator=(std::string const& text) {
    std::vector<Tavolen::Dns::IpAddress> addresses;
    for (auto const& piece : pieces(text)) addresses.emplace_back(piece.c_str());
    addresses_.swap(addresses);
    return *this;
}

// --- IpRanges

IpRanges& IpRanges::operator=(std::string const& text) {
    std::vector<Tavolen::Dns::IpRange> ranges;
    for (auto const& piece : pieces(text)) ranges.emplace_back(piece.c_str(), piece.size());
    ranges_.swap(ranges);
    return *this;
}

bool IpRanges::contains(DNS::Ip const& address) const {
    for (auto const& range : ranges_) {
        if (range.contains(address)) return true;
    }
    return false;
}
