#pragma once
// MurmurHash64A: 8-byte blocks and the tail read little-endian. The optional byte
// filter lets a caller hash a transformed text (say, lower-cased) without copying it.
#include <cstddef>
#include <cstdint>

namespace Tavolen::Toolbox {

struct SameBytes {
    unsigned char operator()(unsigned char c) const { return c; }
};

template <typename Filter = SameBytes>
std::uint64_t murmurHash64A(void const* data, std::size_t size, std::uint64_t seed, Filter filter = Filter()) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    auto const* bytes = static_cast<unsigned char const*>(data);
    std::uint64_t h = seed ^ (std::uint64_t(size) * m);
    std::size_t blocks = size / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        for (int b = 7; b >= 0; --b) k = (k << 8) | filter(bytes[i * 8 + std::size_t(b)]);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    if (std::size_t rest = size & 7) {
        std::uint64_t tail = 0;
        for (std::size_t b = rest; b > 0; --b) tail = (tail << 8) | filter(bytes[blocks * 8 + b - 1]);
        h ^= tail;
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

} // namespace Tavolen::Toolbox
