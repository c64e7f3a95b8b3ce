#include <benchmark/benchmark.h>
#include <vector>
#include "base/toolbox/crc32.h"

using namespace Tavolen::Toolbox;

// CRC-32C throughput of the two routines over blocks of the given size.
template <CrcRoutine routine>
static void crc(benchmark::State& state) {
    if (routine != &slicing && detect() != &hardware64) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    uint32_t value = 0;
    for (auto _ : state) {
        value = routine(data.data(), data.size(), value);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(crc<&hardware64>)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(crc<&slicing>)->Arg(64)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
