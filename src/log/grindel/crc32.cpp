/*
 * Computes the reflected CRC-32 in steps of a bit, a nibble, a byte, or 4, 8 or 16 bytes looked up
 * in slicing tables that are built at compile time. Each public function inverts the previous
 * value on entry and the register on return, so one call's result can be passed to the next call
 * for the bytes that follow. The helpers in the unnamed namespace work on the bare, uninverted
 * register. crc32 handles the bytes before an 8-byte boundary singly and hands the rest to
 * crc32_fast.
 */
#include "log/grindel/crc32.h"
#include <array>
#include <cstring>

// Slicing XORs the register into a whole loaded word, which is right only when the first byte in
// memory lands in the low bits, where a reflected CRC takes its next input.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the slicing variants read words in little-endian order");

namespace Grindel {

namespace {

constexpr uint32_t polynomial = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 16>;

// tables[0][i] is the register after byte i alone: for i = 128, seven shifts bring the bit down to
// 1 and the eighth step leaves the polynomial. Row k adds k zero bytes after byte i, so it needs
// row k - 1 filled first.
constexpr Tables makeTables() {
    Tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
        tables[0][i] = crc;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (size_t slice = 1; slice < 16; ++slice)
            tables[slice][i] = (tables[slice - 1][i] >> 8) ^ tables[0][tables[slice - 1][i] & 0xFF];
    }
    return tables;
}

// the tables of the variants: the shared table, built at compile time
constexpr Tables built = makeTables();
Tables const& tables = built;

// Four steps instead of eight: entry 8 reaches 1 after three shifts, and the fourth leaves the
// polynomial.
constexpr std::array<uint32_t, 16> makeHalfbyte() {
    std::array<uint32_t, 16> table{};
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 4; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 16> halfbyte = makeHalfbyte();

inline uint32_t word(unsigned char const* p) {
    uint32_t value;
    // The pointer may have any alignment, which memcpy allows and a cast to uint32_t would not.
    std::memcpy(&value, p, 4);
    return value;
}

inline uint32_t bytes(uint32_t crc, unsigned char const* p, size_t length) {
    while (length--) crc = (crc >> 8) ^ tables[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// A byte's table number is the count of bytes behind it in the block: the first byte, in the low
// bits, uses tables[3] and the last tables[0].
inline uint32_t slice4(uint32_t one) {
    return tables[0][one >> 24] ^ tables[1][(one >> 16) & 0xFF] ^ tables[2][(one >> 8) & 0xFF] ^
           tables[3][one & 0xFF];
}

inline uint32_t slice8(uint32_t crc, unsigned char const* p) {
    // Only the first word takes the register in, as its 32 bits are used up by the first four
    // bytes.
    uint32_t one = word(p) ^ crc, two = word(p + 4);
    return tables[0][two >> 24] ^ tables[1][(two >> 16) & 0xFF] ^ tables[2][(two >> 8) & 0xFF] ^
           tables[3][two & 0xFF] ^ tables[4][one >> 24] ^ tables[5][(one >> 16) & 0xFF] ^
           tables[6][(one >> 8) & 0xFF] ^ tables[7][one & 0xFF];
}

inline uint32_t slice16(uint32_t crc, unsigned char const* p) {
    uint32_t one = word(p) ^ crc, two = word(p + 4), three = word(p + 8), four = word(p + 12);
    return tables[0][four >> 24] ^ tables[1][(four >> 16) & 0xFF] ^ tables[2][(four >> 8) & 0xFF] ^
           tables[3][four & 0xFF] ^ tables[4][three >> 24] ^ tables[5][(three >> 16) & 0xFF] ^
           tables[6][(three >> 8) & 0xFF] ^ tables[7][three & 0xFF] ^ tables[8][two >> 24] ^
           tables[9][(two >> 16) & 0xFF] ^ tables[10][(two >> 8) & 0xFF] ^ tables[11][two & 0xFF] ^
           tables[12][one >> 24] ^ tables[13][(one >> 16) & 0xFF] ^ tables[14][(one >> 8) & 0xFF] ^
           tables[15][one & 0xFF];
}

} // namespace

// External linkage comes from the extern declaration in the header; without it a const at
// namespace scope would stay local to this file.
std::array<std::array<uint32_t, 256>, 16> const Crc32Lookup = built;

uint32_t crc32_bitwise(void const* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    auto const* p = static_cast<unsigned char const*>(data);
    while (length--) {
        crc ^= *p++;
        // The unsigned negation makes a mask of all ones or zero from the low bit, so there is no
        // branch per bit.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (-(crc & 1) & polynomial);
    }
    return ~crc;
}

uint32_t crc32_halfbyte(void const* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    auto const* p = static_cast<unsigned char const*>(data);
    while (length--) {
        // The low nibble goes first, because the reflected CRC takes each byte from its lowest bit
        // up.
        crc = halfbyte[(crc ^ *p) & 0x0F] ^ (crc >> 4);
        crc = halfbyte[(crc ^ (*p >> 4)) & 0x0F] ^ (crc >> 4);
        ++p;
    }
    return ~crc;
}

uint32_t crc32_1byte(void const* data, size_t length, uint32_t previous) {
    return ~bytes(~previous, static_cast<unsigned char const*>(data), length);
}

uint32_t crc32_4bytes(void const* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    auto const* p = static_cast<unsigned char const*>(data);
    for (; length >= 4; length -= 4, p += 4) crc = slice4(word(p) ^ crc);
    // The 0 to 3 bytes left over go through the byte table; the wider variants finish the same
    // way.
    return ~bytes(crc, p, length);
}

uint32_t crc32_8bytes(void const* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    auto const* p = static_cast<unsigned char const*>(data);
    for (; length >= 8; length -= 8, p += 8) crc = slice8(crc, p);
    return ~bytes(crc, p, length);
}

uint32_t crc32_4x8bytes(void const* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    auto const* p = static_cast<unsigned char const*>(data);
    for (; length >= 32; length -= 32) {
        for (int round = 0; round < 4; ++round, p += 8) crc = slice8(crc, p);
    }
    return ~bytes(crc, p, length);
}

uint32_t crc32_16bytes(void const* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    auto const* p = static_cast<unsigned char const*>(data);
    for (; length >= 64; length -= 64) {
        for (int round = 0; round < 4; ++round, p += 16) crc = slice16(crc, p);
    }
    for (; length >= 16; length -= 16, p += 16) crc = slice16(crc, p);
    return ~bytes(crc, p, length);
}

uint32_t crc32_16bytes_prefetch(void const* data, size_t length, uint32_t previous, size_t prefetchAhead) {
    uint32_t crc = ~previous;
    auto const* p = static_cast<unsigned char const*>(data);
    // The bound keeps the prefetched address inside the buffer: with 256 ahead, the loop runs only
    // while 320 bytes or more are left.
    for (; length >= 64 + prefetchAhead; length -= 64) {
        __builtin_prefetch(p + prefetchAhead);
        for (int round = 0; round < 4; ++round, p += 16) crc = slice16(crc, p);
    }
    // The callee inverts its start value, so passing ~crc hands it the bare register again.
    return crc32_16bytes(p, length, ~crc);
}

uint32_t crc32_fast(void const* data, size_t length, uint32_t previous) {
    return crc32_16bytes(data, length, previous);
}

uint32_t crc32(void const* data, size_t length, uint32_t previous) {
    auto const* p = static_cast<unsigned char const*>(data);
    // An address ending in 3 gives 5 single bytes, an aligned one gives 0 thanks to the outer
    // mask.
    size_t head = (8 - (reinterpret_cast<uintptr_t>(p) & 7)) & 7;
    // Also covers an empty buffer, for which previous comes back unchanged.
    if (head >= length) return crc32_1byte(p, length, previous);
    uint32_t crc = crc32_1byte(p, head, previous);
    return crc32_fast(p + head, length - head, crc);
}

} // namespace Grindel
