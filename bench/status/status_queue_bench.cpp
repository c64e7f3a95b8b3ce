// The queue of a delivery node next to a plain std::deque of shared pointers, in the
// same run: appending and taking out 100k messages while the excess overflows into the
// in-memory stand-in of the broker queue, and one idle pass over 1,000 messages in 10
// IP sets that the route decision does not take (the skip keys spare it all but 10
// calls; the plain deque asks for every message).
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "queues.h"
#include "status/queue/queue.h"

namespace {

constexpr int total = 100000;

// a pool of messages that the deliverables share (parking marks them handed on only)
struct Pool {
    explicit Pool(int sets) {
        for (int i = 0; i < 1000; ++i) {
            std::string ips = sets ? R"("ips": ["192.0.2.)" + std::to_string(i % sets + 1) + R"("])" : "";
            deliverables.push_back(messages.make(i, ips));
        }
    }
    StatusTest::Messages messages;
    std::vector<Email::Deliverable> deliverables;
};

// a tree whose decision takes nothing and counts its calls
struct Tree : StatusTest::Tree {
    bool decide(Email::Deliverable const&, Status::Mta*, Status::Ip*) override { return ++calls, false; }
    long calls = 0;
};

volatile long sink = 0;

bool decision(Email::Message const& message) {
    sink = sink + long(message.ips().hash() & 1);
    return false;
}

void QueueAppendExtractWithOverflow(benchmark::State& state) {
    Pool pool(0);
    for (auto _ : state) {
        state.PauseTiming();
        Tree tree;
        StatusTest::Group group;
        {
            Status::Queue queue(&tree, nullptr, &group, 10000);
            // marks 1000 / 800 from 100 messages a second
            queue.append(pool.deliverables[0]);
            queue.extract_back();
            for (int i = 0; i < 100; ++i) queue.append(pool.deliverables[i]);
            tree.clock().advance(10);
            while (queue.extract_back()) {
            }
            queue.onExpired();
            // the stand-in's own storage is not what is measured
            tree.overflows.begin()->second->parked.reserve(total);
            state.ResumeTiming();
            for (int i = 0; i < total; ++i) queue.append(pool.deliverables[i % 1000]);
            while (queue.extract_front()) {
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * total);
}

void DequeAppendExtract(benchmark::State& state) {
    Pool pool(0);
    for (auto _ : state) {
        std::deque<std::shared_ptr<Email::Message>> queue;
        for (int i = 0; i < total; ++i) queue.push_back(pool.deliverables[i % 1000].message());
        while (!queue.empty()) {
            benchmark::DoNotOptimize(queue.front());
            queue.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * total);
}

void QueueIdlePass(benchmark::State& state) {
    Pool pool(10);
    Tree tree;
    StatusTest::Group group;
    Status::Queue queue(&tree, nullptr, &group, 0);
    for (auto const& deliverable : pool.deliverables) queue.append(deliverable);
    for (auto _ : state) {
        queue.run();
        queue.onIdle();
    }
    state.counters["decisions/pass"] = double(tree.calls) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * 1000);
}

void DequeIdlePass(benchmark::State& state) {
    Pool pool(10);
    std::deque<std::shared_ptr<Email::Message>> queue;
    for (auto const& deliverable : pool.deliverables) queue.push_back(deliverable.message());
    for (auto _ : state) {
        for (auto const& message : queue)
            if (decision(*message)) break;
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

} // namespace

BENCHMARK(QueueAppendExtractWithOverflow)->Unit(benchmark::kMillisecond);
BENCHMARK(DequeAppendExtract)->Unit(benchmark::kMillisecond);
BENCHMARK(QueueIdlePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(DequeIdlePass)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
