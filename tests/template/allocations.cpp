// A replacement of the global allocation functions that records the largest single
// request, to show that a refused modifier result was never built. In a file of its
// own so that the compiler does not see both sides of an allocation.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<size_t> largestAllocation{0};

void* operator new(size_t size) {
    size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    if (void* memory = malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
