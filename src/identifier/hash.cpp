#include "identifier/hash.h"
#include <cstring>
#include "identifier/mx.h"

namespace Identifier {

namespace {

// byte-wise ASCII folding, whatever the locale
inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }
inline unsigned char same(unsigned char c) { return c; }

// MurmurHash64A of the bytes as the filter gives them
template <unsigned char (*F)(unsigned char)>
std::uint64_t murmur(void const* data, std::size_t size, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    auto const* bytes = static_cast<unsigned char const*>(data);
    std::uint64_t h = seed ^ (size * m);
    std::size_t blocks = size / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        for (int j = 7; j >= 0; --j) k = (k << 8) | F(bytes[i * 8 + j]);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    unsigned char const* tail = bytes + blocks * 8;
    switch (size & 7) {
    case 7: h ^= std::uint64_t(F(tail[6])) << 48; [[fallthrough]];
    case 6: h ^= std::uint64_t(F(tail[5])) << 40; [[fallthrough]];
    case 5: h ^= std::uint64_t(F(tail[4])) << 32; [[fallthrough]];
    case 4: h ^= std::uint64_t(F(tail[3])) << 24; [[fallthrough]];
    case 3: h ^= std::uint64_t(F(tail[2])) << 16; [[fallthrough]];
    case 2: h ^= std::uint64_t(F(tail[1])) << 8; [[fallthrough]];
    case 1:
        h ^= std::uint64_t(F(tail[0]));
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

} // namespace

std::uint64_t murmurHash64A(void const* data, std::size_t size, std::uint64_t seed) {
    return murmur<same>(data, size, seed);
}

Hash::Hash(NormalizedMxs const& mxs) {
    for (auto const& server : mxs.servers) {
        value = (value ^ std::uint64_t(server.priority)) * prime;
        char const* unicode = server.name.unicode();
        std::size_t size = unicode ? std::strlen(unicode) : 0;
        // the lower-cased name, folded while it is read
        value = (value ^ murmur<fold>(unicode ? unicode : "", size, seed)) * prime;
    }
}

} // namespace Identifier
