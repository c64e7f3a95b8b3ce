#include "base/toolbox/crc32.h"
#include <cpuid.h>
#include <nmmintrin.h>
#include <cstring>

namespace Tavolen::Toolbox {

namespace {

using Table = std::array<uint32_t, 256>;

// the byte table of the reflected polynomial
constexpr Table byteTable() {
    Table table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        table[i] = crc;
    }
    return table;
}

// the previous table with one more zero byte shifted through
constexpr Table nextTable(Table const& previous) {
    Table first = byteTable();
    Table table{};
    for (uint32_t i = 0; i < 256; ++i) table[i] = (previous[i] >> 8) ^ first[previous[i] & 0xff];
    return table;
}

} // namespace

constexpr Table o32 = byteTable();
constexpr Table o40 = nextTable(o32);
constexpr Table o48 = nextTable(o40);
constexpr Table o56 = nextTable(o48);
constexpr Table o64 = nextTable(o56);
constexpr Table o72 = nextTable(o64);
constexpr Table o80 = nextTable(o72);
constexpr Table o88 = nextTable(o80);
static_assert(o32[128] == 0x82F63B78u);

Table const crc_tableil8_o32 = o32;
Table const crc_tableil8_o40 = o40;
Table const crc_tableil8_o48 = o48;
Table const crc_tableil8_o56 = o56;
Table const crc_tableil8_o64 = o64;
Table const crc_tableil8_o72 = o72;
Table const crc_tableil8_o80 = o80;
Table const crc_tableil8_o88 = o88;

namespace {

inline uint32_t byteStep(uint32_t crc, unsigned char byte) { return (crc >> 8) ^ o32[(crc ^ byte) & 0xff]; }

template <typename T>
inline T load(unsigned char const* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// the remaining 0 to 7 bytes, in memory order, with the 1-, 2- and 4-byte forms
__attribute__((target("sse4.2"))) inline uint32_t hardwareTail(unsigned char const* p, unsigned long length,
                                                               uint32_t crc) {
    if (length & 1) {
        crc = _mm_crc32_u8(crc, *p);
        p += 1;
    }
    if (length & 2) {
        crc = _mm_crc32_u16(crc, load<uint16_t>(p));
        p += 2;
    }
    if (length & 4) crc = _mm_crc32_u32(crc, load<uint32_t>(p));
    return crc;
}

} // namespace

__attribute__((target("sse4.2"))) uint32_t hardware64(void const* data, unsigned long length, unsigned int start) {
    auto const* p = static_cast<unsigned char const*>(data);
    uint64_t crc = start;
    for (; length >= 8; length -= 8, p += 8) crc = _mm_crc32_u64(crc, load<uint64_t>(p));
    return hardwareTail(p, length, static_cast<uint32_t>(crc));
}

__attribute__((target("sse4.2"))) uint32_t hardware32(void const* data, unsigned long length, unsigned int start) {
    auto const* p = static_cast<unsigned char const*>(data);
    uint32_t crc = start;
    for (; length >= 4; length -= 4, p += 4) crc = _mm_crc32_u32(crc, load<uint32_t>(p));
    return hardwareTail(p, length, crc);
}

uint32_t slicing(void const* data, unsigned long length, unsigned int start) {
    auto const* p = static_cast<unsigned char const*>(data);
    uint32_t crc = start;
    unsigned long lead = (4 - (reinterpret_cast<uintptr_t>(p) & 3)) & 3;
    if (lead > length) lead = length;
    for (unsigned long i = 0; i < lead; ++i) crc = byteStep(crc, *p++);
    length -= lead;
    for (; length >= 8; length -= 8, p += 8) {
        crc ^= load<uint32_t>(p);
        uint32_t w = load<uint32_t>(p + 4);
        crc = o88[crc & 0xff] ^ o80[(crc >> 8) & 0xff] ^ o72[(crc >> 16) & 0xff] ^ o64[crc >> 24] ^
              o56[w & 0xff] ^ o48[(w >> 8) & 0xff] ^ o40[(w >> 16) & 0xff] ^ o32[w >> 24];
    }
    for (; length > 0; --length) crc = byteStep(crc, *p++);
    return crc;
}

CrcRoutine detect() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0 || eax < 1) return &slicing;
    __cpuid(1, eax, ebx, ecx, edx);
    return (ecx & (1u << 20)) ? &hardware64 : &slicing;
}

uint32_t crc32(void const* data, unsigned long length, unsigned int start) {
    static CrcRoutine const routine = detect();
    return routine(data, length, start);
}

} // namespace Tavolen::Toolbox
