#include "smtp/server/proxyprefix.h"
#include <cstring>
#include <netinet/in.h>

namespace Smtp {

namespace {

unsigned char const signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::uint16_t port(unsigned char const* data) { return std::uint16_t((data[0] << 8) | data[1]); }

} // namespace

ProxyPrefix::Status ProxyPrefix::parse(unsigned char const* data, std::size_t size) {
    // a wrong byte is wrong at once, without waiting for the rest
    std::size_t const compared = size < sizeof signature ? size : sizeof signature;
    if (std::memcmp(data, signature, compared) != 0) return Invalid;
    if (size > 12 && (data[12] & 0xf0) != 0x20) return Invalid;
    if (size > 12 && (data[12] & 0x0f) > 1) return Invalid;
    if (size < 16) return Incomplete;
    std::size_t const rest = (std::size_t(data[14]) << 8) | data[15];
    if (size < 16 + rest) return Incomplete;
    command_ = data[12] & 0x0f;
    family_ = data[13] >> 4;
    std::size_t block = 0;
    unsigned char const* body = data + 16;
    if (family_ == 1) {
        block = 12;
        if (rest < block) return Invalid;
        in_addr a, b;
        std::memcpy(&a, body, 4);
        std::memcpy(&b, body + 4, 4);
        source_ = DNS::Ip(a);
        destination_ = DNS::Ip(b);
        sourcePort_ = port(body + 8);
        destinationPort_ = port(body + 10);
    } else if (family_ == 2) {
        block = 36;
        if (rest < block) return Invalid;
        in6_addr a, b;
        std::memcpy(&a, body, 16);
        std::memcpy(&b, body + 16, 16);
        source_ = DNS::Ip(a);
        destination_ = DNS::Ip(b);
        sourcePort_ = port(body + 32);
        destinationPort_ = port(body + 34);
    } else if (family_ == 3) {
        block = 216;
        if (rest < block) return Invalid;
    }
    // the TLVs: type, 16-bit length, value; type 0x20 tells about the client's TLS
    for (std::size_t at = block; at < rest;) {
        if (rest - at < 3) return Invalid;
        unsigned char const type = body[at];
        std::size_t const size = (std::size_t(body[at + 1]) << 8) | body[at + 2];
        if (rest - at - 3 < size) return Invalid;
        if (type == 0x20 && size >= 1) secure_ = (body[at + 3] & 0x01) != 0;
        at += 3 + size;
    }
    if (command_ == 0) secure_ = false;
    length_ = 16 + rest;
    return Complete;
}

} // namespace Smtp
