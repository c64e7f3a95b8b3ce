// Loading a shared object from 1 and 8 threads: the program's AtomicSharedPointer next to
// std::atomic<std::shared_ptr> and a shared_ptr copied under a mutex, in the same run.
#include <benchmark/benchmark.h>
#include <atomic>
#include <memory>
#include <mutex>
#include "database/atomicsharedpointer.h"

namespace {

struct Object {
    int value = 1;
};

AtomicSharedPointer<Object const> holder(std::make_shared<Object const>());
std::atomic<std::shared_ptr<Object const>> standard(std::make_shared<Object const>());
std::mutex mutex;
std::shared_ptr<Object const> guarded = std::make_shared<Object const>();

void BM_AtomicSharedPointer(benchmark::State& state) {
    for (auto _ : state) {
        auto copy = holder.load();
        benchmark::DoNotOptimize(copy->value);
    }
}

void BM_StdAtomicSharedPtr(benchmark::State& state) {
    for (auto _ : state) {
        auto copy = standard.load();
        benchmark::DoNotOptimize(copy->value);
    }
}

void BM_MutexSharedPtr(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<Object const> copy;
        {
            std::lock_guard<std::mutex> lock(mutex);
            copy = guarded;
        }
        benchmark::DoNotOptimize(copy->value);
    }
}

// loads while one more thread keeps storing new objects
void BM_AtomicSharedPointerWithStores(benchmark::State& state) {
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            holder.store(std::make_shared<Object const>());
        } else {
            auto copy = holder.load();
            benchmark::DoNotOptimize(copy->value);
        }
    }
}

} // namespace

BENCHMARK(BM_AtomicSharedPointer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdAtomicSharedPtr)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexSharedPtr)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AtomicSharedPointerWithStores)->Threads(9)->UseRealTime();

BENCHMARK_MAIN();
