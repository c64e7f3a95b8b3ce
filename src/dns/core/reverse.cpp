#include "dns/core/reverse.h"
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace DNS {

namespace {

bool endsWith(char const* text, std::size_t size, char const* suffix) {
    std::size_t length = std::strlen(suffix);
    return size >= length && strcasecmp(text + size - length, suffix) == 0;
}

} // namespace

Reverse::Reverse(Ip const& ip) {
    unsigned char const* bytes = ip.data();
    if (ip.version() == 4) {
        std::snprintf(buffer_, sizeof buffer_, "%u.%u.%u.%u.in-addr.arpa", bytes[3], bytes[2], bytes[1], bytes[0]);
        return;
    }
    static char const digits[] = "0123456789abcdef";
    char* out = buffer_;
    for (int i = 15; i >= 0; --i) {
        *out++ = digits[bytes[i] & 0x0f];
        *out++ = '.';
        *out++ = digits[bytes[i] >> 4];
        *out++ = '.';
    }
    std::strcpy(out, "ip6.arpa");
}

Reverse::Reverse(char const* name) {
    std::size_t length = std::strlen(name);
    if (length >= sizeof buffer_) throw std::runtime_error("address is too long to contain an IPv4 address");
    std::memcpy(buffer_, name, length + 1);
    if (version() == 0) throw std::runtime_error("address is not in reverse notation");
}

std::size_t Reverse::size() const {
    return std::strlen(buffer_);
}

int Reverse::version() const {
    std::size_t length = size();
    if (length > 13 && endsWith(buffer_, length, ".in-addr.arpa")) return 4;
    if (length >= 10 && endsWith(buffer_, length, ".ip6.arpa")) return 6;
    return 0;
}

Ip Reverse::ip() const {
    if (version() == 4) {
        unsigned int parts[4] = {0, 0, 0, 0};
        std::sscanf(buffer_, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
        in_addr address;
        auto* bytes = reinterpret_cast<unsigned char*>(&address);
        for (int i = 0; i < 4; ++i) bytes[3 - i] = static_cast<unsigned char>(parts[i]);
        return Ip(address);
    }
    in6_addr address;
    std::memset(&address, 0, sizeof address);
    auto* bytes = reinterpret_cast<unsigned char*>(&address);
    char const* position = buffer_;
    for (int nibble = 0; nibble < 32; ++nibble) {
        unsigned int value = 0;
        int used = 0;
        if (std::sscanf(position, "%x.%n", &value, &used) < 1 || used == 0) break;
        position += used;
        int index = 15 - nibble / 2;
        bytes[index] |= static_cast<unsigned char>((value & 0x0f) << ((nibble % 2) * 4));
    }
    return Ip(address);
}

} // namespace DNS
