#include "config/identifier.h"
#include <cstdlib>
#include <cstring>
#include "config/proxy.h"
#include "dns/ip.h"
#include "dns/localaddress.h"

namespace Config {

uint64_t Identifier::hash(void const* data, size_t size, uint64_t seed) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    auto const* bytes = static_cast<unsigned char const*>(data);
    uint64_t h = seed ^ (uint64_t(size) * m);
    size_t blocks = size / 8;
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t k = 0;
        for (int b = 7; b >= 0; --b) k = (k << 8) | bytes[i * 8 + size_t(b)];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    size_t rest = size & 7;
    if (rest) {
        uint64_t t = 0;
        for (size_t b = rest; b > 0; --b) t = (t << 8) | bytes[blocks * 8 + b - 1];
        h ^= t;
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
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
    value_ = compute(serverId, {outgoing(probe), proxy.get("www-ip"), proxy.get("www-port"),
                                proxy.get("www-secure-port")});
}

} // namespace Config
