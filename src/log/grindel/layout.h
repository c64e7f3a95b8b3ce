#pragma once
// Fixed sizes and markers of the record-file layout, and the limits a reader keeps.
#include <cstdint>
#include <cstring>

namespace Grindel::Layout {

// split header: flags byte and "GRN" (or "SLZ4"), version, split size, buffer size, checksum
constexpr uint64_t header = 24;
// a block header word in place of a block: the end of the split's blocks
constexpr uint32_t endMarker = 0xFFFFFFFFu;
// block header word: stored as is when set, LZ4-compressed otherwise
constexpr uint32_t storedBit = 0x80000000u;
constexpr uint32_t lengthBits = 0x7FFFFFFFu;
// the smallest split the writer makes
constexpr uint64_t minimumSplit = 1064;
// what a reader accepts of one record
constexpr uint32_t maximumScalars = 1048576;
constexpr uint64_t maximumString = 104857600;

inline bool validMagic(unsigned char const* bytes) {
    return std::memcmp(bytes + 1, "GRN", 3) == 0 || std::memcmp(bytes, "SLZ4", 4) == 0;
}

} // namespace Grindel::Layout
