#pragma once
#include <cstddef>
#include <cstdint>

namespace Tavolen::Toolbox {

// Pseudo-random numbers for choices that need not be secret (picking a queue, a
// route). Per thread, no lock.
class Random {
public:
    // a number from 0 to 2147483646
    static int32_t rand();
};

// Random bytes from the kernel for secrets (session ids, keys, authenticators).
class SecureRandom {
public:
    // fills the buffer; throws std::runtime_error when the kernel gives none
    static void fill(void* buffer, size_t size);
    // a uniformly distributed 32-bit number
    static uint32_t number();
};

} // namespace Tavolen::Toolbox
