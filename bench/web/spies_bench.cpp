// What an SMTP connection pays per message for the message spies: `Web::Spies::update`
// (an outgoing connection starting a message) with 0, 10 and 100 idle spies in the pool
// that do not match it, next to the bare atomic read that the 0 case comes down to.
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "http/server/header.h"
#include "status/core/tag.h"
#include "web/live/pool.h"
#include "web/live/spies.h"
#include "../../tests/web/nospytree.h"

namespace {

void Update(benchmark::State& state) {
    WebTesting::NoSpyTree tree;
    Web::Pool pool;
    std::vector<Web::Spy*> spies;
    for (int i = 0; i < state.range(0); ++i) {
        // other sending addresses than the connection's, tags it does not carry
        std::string query = "from=127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "&tag=t";
        Tavolen::Httpd::Variables variables;
        variables.parse(query.c_str(), query.size());
        spies.push_back(new Web::Spy(&tree, &pool, variables));
    }
    Tavolen::Dns::IpAddress local("127.0.0.2"), remote("192.0.2.9");
    Status::Tags tags;
    tags.push_back(Status::Tag(std::string("newsletter")));
    double now = 1000;
    for (auto _ : state) {
        Web::Spies taken;
        taken.update(pool, now, local, remote, nullptr, tags, true);
        benchmark::DoNotOptimize(taken.empty());
    }
    state.SetLabel(std::to_string(state.range(0)) + " idle spies");
    // never connected: their close takes them out
    for (auto* spy : spies) spy->onClosed(nullptr);
}
BENCHMARK(Update)->Arg(0)->Arg(10)->Arg(100);

// the 0 case's floor: one relaxed atomic read
void AtomicRead(benchmark::State& state) {
    std::atomic<std::uint64_t> count{0};
    for (auto _ : state) benchmark::DoNotOptimize(count.load(std::memory_order_relaxed));
}
BENCHMARK(AtomicRead);

} // namespace

BENCHMARK_MAIN();
