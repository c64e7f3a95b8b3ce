#pragma once
// The hash of a normalised list of mail servers.
#include <cstddef>
#include <cstdint>

namespace Identifier {

class NormalizedMxs;

// MurmurHash64A over the bytes (8-byte blocks and the tail read little-endian).
std::uint64_t murmurHash64A(void const* data, std::size_t size, std::uint64_t seed);

class Hash {
public:
    static constexpr std::uint64_t initial = 2166136261u;
    static constexpr std::uint64_t prime = 16777619u;
    static constexpr std::uint64_t seed = 3339675911u;

    Hash() = default;
    // covers the priorities and the lower-cased Unicode names in list order
    explicit Hash(NormalizedMxs const& mxs);
    virtual ~Hash() = default;

    std::uint64_t value = initial;
};

} // namespace Identifier
