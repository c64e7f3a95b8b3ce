#pragma once
// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, preset and final
// inversion), continued from a previous value (0 to start). All variants give the same
// result and differ in speed only.
#include <cstddef>
#include <array>
#include <cstdint>

namespace Grindel {

// the 16 slicing tables of 256 entries each
extern std::array<std::array<uint32_t, 256>, 16> const Crc32Lookup;

uint32_t crc32_bitwise(void const* data, size_t length, uint32_t previous = 0);
uint32_t crc32_halfbyte(void const* data, size_t length, uint32_t previous = 0);
uint32_t crc32_1byte(void const* data, size_t length, uint32_t previous = 0);
uint32_t crc32_4bytes(void const* data, size_t length, uint32_t previous = 0);
uint32_t crc32_8bytes(void const* data, size_t length, uint32_t previous = 0);
uint32_t crc32_4x8bytes(void const* data, size_t length, uint32_t previous = 0);
uint32_t crc32_16bytes(void const* data, size_t length, uint32_t previous = 0);
uint32_t crc32_16bytes_prefetch(void const* data, size_t length, uint32_t previous = 0, size_t prefetchAhead = 256);
uint32_t crc32_fast(void const* data, size_t length, uint32_t previous = 0);

// the checksum of a buffer as reader and writer compute it: byte by byte up to the
// first 8-byte boundary, the fastest variant for the rest
uint32_t crc32(void const* data, size_t length, uint32_t previous = 0);

} // namespace Grindel
