#include "config/sections/identifier.h"
#include <cstdlib>
#include <cstring>
#include "base/toolbox/murmurhash.h"
#include "config/values/proxy.h"
#include "dns/core/ip.h"
#include "dns/names/localaddress.h"

namespace Config {

uint64_t Identifier::hash(void const* data, size_t size, uint64_t seed) {
    return Tavolen::Toolbox::murmurHash64A(data, size, seed);
}

uint32_t Identifier::mix(uint32_t identifier, std::string const& text) {
    uint32_t low = uint32_t(hash(text.data(), text.size()));
    return (identifier ^ low) * 16777619u;
}

int32_t Identifier::compute(std::string const& serverId, std::vector<std::string> const& texts) {
    // a decimal number from the start of the text, cut to 32 bits
    uint32_t given = uint32_t(uint64_t(std::strtoll(serverId.c_str(), nullptr, 10)));
    if (given != 0) return int32_t(given);
    uint32_t identifier = 0;
    for (auto const& text : texts) identifier = mix(identifier, text);
    return int32_t(identifier);
}

namespace {

// the text form of the address from which this host reaches the probe target
std::string outgoing(char const* probe) {
    Tavolen::Dns::LocalAddress address(4, probe);
    DNS::Printable printable(address);
    return std::string(printable.data(), printable.size());
}

} // namespace

Identifier::Identifier(Proxy const& proxy, char const* probe) : value_(0) {
    std::string serverId = proxy.get("server-id");
    if (uint32_t(uint64_t(std::strtoll(serverId.c_str(), nullptr, 10))) != 0) {
        value_ = compute(serverId, {});
        return;
    }
    std::string address;
    try {
        address = outgoing(probe);
    } catch (std::exception const& error) {
        proxy.name("server-id");
        throw std::runtime_error(std::string("without it the server's number is made from the host's outgoing IPv4 "
                                             "address, and there is none (") +
                                 error.what() + "): set server-id to a number from 1 to 4294967295");
    }
    value_ = compute(serverId, {address, proxy.get("www-ip"), proxy.get("www-port"), proxy.get("www-secure-port")});
}

} // namespace Config
