// The root's report of one second on a synthetic wired tree (10 000 recipient domains in
// 1 000 domain groups over 200 remote addresses, 16 sending addresses: relays named in
// the configuration, so no lookups) built into its "counters" event, next to a plain
// walk that reads the same counters of the same nodes into a vector; and one cleanup pass
// of the recipient-domain stage over 150 000 unused domains (DNS overrides, one group),
// next to a plain walk over the same domains.
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>
#include "status/root/domain.h"
#include "status/groups/domaingroup.h"
#include "status/groups/domaingroups.h"
#include "status/mtas/mta.h"
#include "status/pools/pool.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"
#include "status/wiring/wiredtick.h"
#include "treebench.h"

namespace {

std::string domainName(int i) { return "d" + std::to_string(i) + ".bench"; }

// the tree on its own loop, from a configuration of `domains` domains spread over
// `groups` groups of two of `ips` remote addresses each, and `senders` relays
struct Tree : TreeBench::Parts {
    Tree(int domains, int groups, int ips, int senders) {
        db.run("begin");
        for (int i = 1; i <= senders; ++i) {
            std::string ip = "203.0.113." + std::to_string(i);
            relay(ip, std::to_string(i));
        }
        for (int d = 0; d < domains; ++d) {
            int g = d % groups;
            int a = g % ips, b = (g / ips + 1 + a) % ips;
            for (int address : {a, b})
                db.override(domainName(d), "198.51." + std::to_string(100 + address / 250) + "." +
                                               std::to_string(1 + address % 250));
        }
        db.run("commit");
        start();
        for (int d = 0; d < domains; ++d) root->configure(Tavolen::Dns::Hostname(domainName(d).c_str(), false));
    }

};

Tree& reportTree() {
    static Tree tree(10000, 1000, 200, 16);
    return tree;
}

void RootReport(benchmark::State& state) {
    Tree& tree = reportTree();
    TreeBench::Sink sink;
    int64_t second = tree.root->clock().second();
    for (auto _ : state) tree.root->onOutdated(&sink, second, false);
    state.counters["groups"] = double(tree.registries->grouptree()->operator()([](Status::GroupNode const&) {}));
    state.counters["bytes"] = double(sink.bytes) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RootReport)->Unit(benchmark::kMillisecond);

// the same counters of the same nodes summed into a vector, no event built
void PlainWalk(benchmark::State& state) {
    Tree& tree = reportTree();
    int64_t second = tree.root->clock().second();
    std::vector<uint64_t> sums;
    for (auto _ : state) {
        sums.assign(24, 0);
        (*static_cast<Status::Pools const*>(tree.registries->pooltree()))([&](Status::Pool const& pool) {
            pool.mtas([&](Status::Mta& mta) { sums[12] += mta.counter()(second, [](Status::Tag const&, uint64_t) {}); });
            sums[23] += pool.parked([](Status::Tag const&, uint64_t) {});
        });
        (*tree.registries->grouptree())([&](Status::GroupNode const& node) {
            auto const* wired = dynamic_cast<Status::TreeGroup const*>(&node);
            if (!wired) return;
            auto& group = const_cast<Status::DomainGroup&>(wired->group());
            sums[8] += group.expired()(second, [](Status::Tag const&, uint64_t) {});
            sums[10] += group.noips()(second, [](Status::Tag const&, uint64_t) {});
            sums[11] += group.notsecure()(second, [](Status::Tag const&, uint64_t) {});
            sums[12] += group.nobody()(second, [](Status::Tag const&, uint64_t) {});
            sums[21] += group.queue().inmemory();
        });
        static_cast<Status::Domains const&>(tree.root->domains())([&](Status::Domain const& domain) {
            sums[21] += domain.queue([](Status::Tag const&, unsigned long) {});
        });
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainWalk)->Unit(benchmark::kMillisecond);

// one pass of the recipient-domain stage over 150 000 unused domains: sweeps of at most
// 100 000 entries until one removes nothing
void CleanupPass(benchmark::State& state) {
    int const count = 150000;
    uint64_t sweeps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<Tree>(count, 1, 1, 1);
        tree->root->domains()([](Status::Domain& domain) { domain.configured(false); });
        tree->root->clock().set(tree->root->clock().now() + 3600);
        auto tick = std::make_unique<Status::WiredTick>(tree->root.get(), tree->registries.get(), nullptr, nullptr);
        state.ResumeTiming();
        while (tick->sweep(0, Status::RootTick::sweepCap)) ++sweeps;
        state.PauseTiming();
        if (tree->root->domains().size() != 0) state.SkipWithError("domains left after the pass");
        // the tick before the root it serves
        tick.reset();
        tree.reset();
        state.ResumeTiming();
    }
    state.counters["sweeps"] = double(sweeps) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(CleanupPass)->Unit(benchmark::kMillisecond)->Iterations(3);

// a plain walk over 150 000 domains, reading what the cleanup reads of each
void PlainDomainWalk(benchmark::State& state) {
    int const count = 150000;
    Tree tree(count, 1, 1, 1);
    uint64_t used = 0;
    auto const& domains = static_cast<Status::Domains const&>(tree.root->domains());
    for (auto _ : state) domains([&used](Status::Domain const& domain) { used += domain.used(); });
    benchmark::DoNotOptimize(used);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(PlainDomainWalk)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
