// Cross-thread hand-over: producers append to a guarded vector and wake the
// receiving loop, which swaps the whole vector out per wake-up.
#include <benchmark/benchmark.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"

using namespace Tavolen::Event;

namespace {

class Receiver : public SyncHandler {
public:
    Receiver() : watcher_(&loop_, this) {}

    void push(uint64_t item) {
        std::lock_guard<std::mutex> guard(mutex_);
        pending_.push_back(item);
        watcher_.synchronize();
    }

    void run(uint64_t expected) {
        expected_ = expected;
        loop_.run();
    }

    uint64_t received() const { return received_; }
    uint64_t batches() const { return batches_; }

private:
    void onSynchronize() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            taken_.swap(pending_);
        }
        ++batches_;
        for (uint64_t item : taken_) sum_ += item;
        received_ += taken_.size();
        taken_.clear();
        if (received_ >= expected_) loop_.stop();
    }

    ThreadLoop loop_;
    SyncWatcher watcher_;
    std::mutex mutex_;
    std::vector<uint64_t> pending_, taken_;
    uint64_t expected_ = 0, received_ = 0, batches_ = 0, sum_ = 0;
};

void BM_HandOver(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const uint64_t perProducer = 100000;
    uint64_t total = 0, batches = 0;
    for (auto _ : state) {
        Receiver receiver;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&receiver, perProducer] {
                for (uint64_t i = 0; i < perProducer; ++i) receiver.push(i);
            });
        }
        receiver.run(perProducer * producers);
        for (auto& t : threads) t.join();
        total += receiver.received();
        batches += receiver.batches();
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["items_per_wakeup"] = batches ? static_cast<double>(total) / static_cast<double>(batches) : 0;
}

} // namespace

BENCHMARK(BM_HandOver)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
