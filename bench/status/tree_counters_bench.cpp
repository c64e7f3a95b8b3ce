// The delivery tree's per-second counters next to a plain ring buffer of per-second
// counts. The clock moves one second every 1000 events, so ageing is part of the cost.
#include <benchmark/benchmark.h>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include "status/core/counter.h"
#include "status/core/totals.h"

namespace {

constexpr int eventsPerSecond = 1000;
constexpr double start = 1700000000.0;

// The baseline: a bare ring of per-second counts with a running sum, no peak.
template <std::size_t N>
struct PlainRing {
    std::array<uint64_t, N> slots{};
    uint64_t sum = 0;
    int64_t last = 0;

    void increment(int64_t now, uint64_t n) {
        if (now != last) {
            if (now - last >= static_cast<int64_t>(N)) {
                slots.fill(0);
                sum = 0;
            } else {
                for (int64_t s = last + 1; s <= now; ++s) {
                    sum -= slots[s % N];
                    slots[s % N] = 0;
                }
            }
            last = now;
        }
        slots[now % N] += n;
        sum += n;
    }
};

void plainRing(benchmark::State& state) {
    auto ring = std::make_unique<PlainRing<60>>();
    Status::Clock clock(nullptr);
    clock.set(start);
    ring->last = clock.second();
    int count = 0;
    for (auto _ : state) {
        if (++count == eventsPerSecond) {
            count = 0;
            clock.advance(1);
        }
        ring->increment(clock.second(), 1);
        benchmark::DoNotOptimize(ring->sum);
    }
    state.SetItemsProcessed(state.iterations());
}

template <std::size_t N>
void counter(benchmark::State& state) {
    Status::Clock clock(nullptr);
    clock.set(start);
    auto counter = std::make_unique<Status::Counter<N>>(&clock);
    int count = 0;
    for (auto _ : state) {
        if (++count == eventsPerSecond) {
            count = 0;
            clock.advance(1);
        }
        counter->increment(1);
    }
    benchmark::DoNotOptimize(counter->value());
    state.SetItemsProcessed(state.iterations());
}

void taggedIncrement(benchmark::State& state) {
    Status::Clock clock(nullptr);
    clock.set(start);
    Status::TaggedCounter counter(&clock);
    Status::Tags tags;
    for (char const* text : {"newsletter", "customer-42", "eu"}) tags.push_back(Status::Tag(std::string(text)));
    int count = 0;
    for (auto _ : state) {
        if (++count == eventsPerSecond) {
            count = 0;
            clock.advance(1);
        }
        counter.increment(tags, 1);
    }
    state.SetItemsProcessed(state.iterations());
}

// one second of a node with three tagged counters of ten tags each, read into a snapshot
void snapshotRead(benchmark::State& state) {
    Status::Clock clock(nullptr);
    clock.set(start);
    std::array<Status::TaggedCounter, 3> counters{Status::TaggedCounter(&clock), Status::TaggedCounter(&clock),
                                                  Status::TaggedCounter(&clock)};
    for (int t = 0; t < 10; ++t) {
        Status::Tags tags;
        tags.push_back(Status::Tag("tag" + std::to_string(t)));
        for (auto& c : counters) c.increment(tags, t + 1);
    }
    int64_t second = clock.second();
    clock.advance(1);
    for (auto _ : state) {
        Status::Counters snapshot;
        snapshot.total.attempts += counters[0](second, [&](Status::Tag const& tag, uint64_t n) {
            snapshot.updateAttempts(tag, n);
        });
        snapshot.total.deliveries += counters[1](second, [&](Status::Tag const& tag, uint64_t n) {
            snapshot.updateDeliveries(tag, n);
        });
        snapshot.total.errors += counters[2](second, [&](Status::Tag const& tag, uint64_t n) {
            snapshot.updateErrors(tag, n);
        });
        benchmark::DoNotOptimize(snapshot.total.attempts);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(plainRing);
BENCHMARK(counter<60>)->Name("counter/60");
BENCHMARK(counter<3600>)->Name("counter/3600");
BENCHMARK(counter<86400>)->Name("counter/86400");
BENCHMARK(taggedIncrement);
BENCHMARK(snapshotRead);

BENCHMARK_MAIN();
