// A domain group's road for a message that passed the root: add (expiry and attempt
// checks) → proceed (placement) → its own queue, then taken out again; for 1 and 1000
// groups, with messages of 0 and 3 tags. Next to it, in the same run, a plain
// std::deque push and pop of the same deliverables. Each round puts 32 messages into
// every group and empties the queues again; nothing is parked.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "groups.h"
#include "status/groups/domaingroup.h"

namespace {

constexpr int batch = 32;
constexpr int perIteration = 32000;

struct Pool {
    explicit Pool(int tags) {
        std::string extra = tags ? R"("tags": ["news", "eu", "weekly"], "results": [{}])" : R"("results": [{}])";
        for (int i = 0; i < 1000; ++i) deliverables.push_back(messages.make(i, extra));
    }
    StatusTest::Messages messages;
    std::vector<Email::Deliverable> deliverables;
};

struct Groups {
    explicit Groups(int count) {
        for (int i = 0; i < count; ++i) {
            std::string name = "g" + std::to_string(i) + ".example";
            groups.push_back(std::make_unique<Status::DomainGroup>(
                &tree, StatusTest::host(name.c_str()),
                StatusTest::identity({{"192.0.2." + std::to_string(i % 250 + 1), 10}}), nullptr));
            // no in-memory bound (maxqueue 0): the clock stands still here, so the queue's
            // throughput-based bound would park nearly everything; the overflow has a
            // benchmark of its own (status_queue)
            groups.back()->queue().limit(0);
        }
    }
    StatusTest::GroupTree tree;
    std::vector<std::unique_ptr<Status::DomainGroup>> groups;
};

void DomainGroupAddProceedQueue(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    Pool pool(static_cast<int>(state.range(1)));
    Groups set(count);
    int rounds = perIteration / (batch * count);
    for (auto _ : state) {
        std::size_t next = 0;
        for (int round = 0; round < rounds; ++round) {
            for (auto& group : set.groups)
                for (int i = 0; i < batch; ++i) group->add(pool.deliverables[next++ % 1000], false);
            for (auto& group : set.groups)
                while (auto message = group->queue().main().extract_front()) benchmark::DoNotOptimize(message);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(rounds) * batch * count);
}

void DequePushPop(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    Pool pool(static_cast<int>(state.range(1)));
    std::vector<std::deque<Email::Deliverable>> queues(count);
    int rounds = perIteration / (batch * count);
    for (auto _ : state) {
        std::size_t next = 0;
        for (int round = 0; round < rounds; ++round) {
            for (auto& queue : queues)
                for (int i = 0; i < batch; ++i) queue.push_back(pool.deliverables[next++ % 1000]);
            for (auto& queue : queues)
                while (!queue.empty()) {
                    Email::Deliverable message = std::move(queue.front());
                    queue.pop_front();
                    benchmark::DoNotOptimize(message);
                }
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(rounds) * batch * count);
}

} // namespace

BENCHMARK(DomainGroupAddProceedQueue)->ArgNames({"groups", "tags"})->ArgsProduct({{1, 1000}, {0, 3}});
BENCHMARK(DequePushPop)->ArgNames({"groups", "tags"})->ArgsProduct({{1, 1000}, {0, 3}});

BENCHMARK_MAIN();
