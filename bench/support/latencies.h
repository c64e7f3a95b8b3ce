#pragma once
// What the benchmarks that time single requests share: the milliseconds since a time
// point, and the median and 99th percentile of the samples as counters.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <vector>

namespace Bench {

using Clock = std::chrono::steady_clock;

inline double milliseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// the counters p50_ms and p99_ms (none without samples)
inline void percentiles(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

} // namespace Bench
