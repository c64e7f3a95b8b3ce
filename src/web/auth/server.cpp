#include "web/auth/server.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "dns/resolver/blocking.h"
#include "dns/resolver/error.h"
#include "dns/resolver/ipaddress.h"

namespace Tavolen::Auth {

ServerAddress::ServerAddress(std::string const& text, char const* stops, std::uint16_t defaultPort)
    : port(defaultPort) {
    std::size_t position = 0;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos) throw std::runtime_error("unclosed bracket in login back-end address");
        host = text.substr(1, close - 1);
        position = close + 1;
        if (position < text.size() && text[position] != ':' && !std::strchr(stops, text[position]))
            throw std::runtime_error("invalid login back-end address");
    } else {
        position = std::min(text.find_first_of(stops), text.find(':'));
        if (position == std::string::npos) position = text.size();
        host = text.substr(0, position);
    }
    end = position;
    if (position >= text.size() || text[position] != ':') return;
    std::size_t digits = text.find_first_of(stops, position + 1);
    if (digits == std::string::npos) digits = text.size();
    std::string number = text.substr(position + 1, digits - position - 1);
    char* rest = nullptr;
    long value = std::strtol(number.c_str(), &rest, 10);
    if (number.empty() || *rest != 0 || value < 1 || value > 65535) {
        // only digits are quoted: other text there may be a user's password
        // ("user:password@host" where no credentials are taken)
        bool digits = std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        throw std::runtime_error(std::string("invalid port in login back-end address") + (digits ? ": " + number : ""));
    }
    port = std::uint16_t(value);
    end = digits;
}

DNS::Ip resolveServer(std::string const& host, char const* noAddress) {
    Dns::Context context;
    // only the first address counts: the AAAA records are asked for when there is no A
    // record (a name of the hosts file may have no IPv6 address, and asking name
    // servers for one would wait for nothing)
    Dns::IpAddresses addresses;
    for (int family : {4, 6}) {
        try {
            addresses = Dns::IpAddresses(context, host.c_str(), family);
        } catch (Dns::Exception const& error) {
            if (error.type() != Dns::NoRecords) throw;
        }
        if (!addresses.empty()) break;
    }
    if (addresses.empty()) throw std::runtime_error(noAddress);
    return addresses[0];
}

bool loopback(DNS::Ip const& address) {
    if (address.version() == 4) return address.data()[0] == 127;
    static unsigned char const one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.version() == 6 && std::memcmp(address.data(), one, 16) == 0;
}

} // namespace Tavolen::Auth
