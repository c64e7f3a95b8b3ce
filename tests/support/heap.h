#pragma once
// The bytes the process has allocated on the heap and not freed, for the tests that bound
// what an input may cost. Under the address sanitizer its own count (which leaves out the
// freed blocks it keeps aside for a while), else the C library's.
#include <cstddef>
#include <malloc.h>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace Testing {

inline std::size_t allocatedBytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    return std::size_t(::mallinfo2().uordblks);
}

} // namespace Testing
