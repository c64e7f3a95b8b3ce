#pragma once
#include <array>
#include <cstdint>

namespace Tavolen::Toolbox {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78). The register is neither
// inverted on entry nor on return: the call continues from the start value. The
// standard check value is ~crc32(data, n, 0xFFFFFFFF).
uint32_t crc32(void const* data, unsigned long length, unsigned int start);

using CrcRoutine = uint32_t (*)(void const* data, unsigned long length, unsigned int start);

// the best routine for this processor: hardware64 with SSE4.2, else slicing
CrcRoutine detect();

// the processor's crc32 instruction, 8 bytes at a time (SSE4.2 only)
uint32_t hardware64(void const* data, unsigned long length, unsigned int start);
// the processor's crc32 instruction, 4 bytes at a time (SSE4.2 only)
uint32_t hardware32(void const* data, unsigned long length, unsigned int start);
// slicing-by-8 over tables, on any processor
uint32_t slicing(void const* data, unsigned long length, unsigned int start);

// the eight tables of slicing-by-8: o32 is the byte table, each further one the
// same byte followed by one more zero byte
extern std::array<uint32_t, 256> const crc_tableil8_o32;
extern std::array<uint32_t, 256> const crc_tableil8_o40;
extern std::array<uint32_t, 256> const crc_tableil8_o48;
extern std::array<uint32_t, 256> const crc_tableil8_o56;
extern std::array<uint32_t, 256> const crc_tableil8_o64;
extern std::array<uint32_t, 256> const crc_tableil8_o72;
extern std::array<uint32_t, 256> const crc_tableil8_o80;
extern std::array<uint32_t, 256> const crc_tableil8_o88;

} // namespace Tavolen::Toolbox
