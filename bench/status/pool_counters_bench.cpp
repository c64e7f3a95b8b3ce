// The "counters" event of one pool for one second on a synthetic wired tree: 64 sending
// addresses (relays named in the configuration, so no lookups) in one pool, 200 domain
// groups of one remote address each, and a node with its route for every address and
// group (12 800 routes, each with a delivery counted under one of two tags), built into
// its event; next to a plain loop that reads the same route and node counters of the
// same second into an array. Milliseconds per event, that is per second of wall time
// that a monitor of the pool costs.
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>
#include "status/root/domain.h"
#include "status/mtas/mta.h"
#include "status/node/mtadomaingroup.h"
#include "status/route/mtaip.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"
#include "treebench.h"

namespace {

constexpr int senders = 64;
constexpr int groups = 200;

std::string domainName(int i) { return "g" + std::to_string(i) + ".bench"; }

struct Tree : TreeBench::Parts {
    Tree() {
        db.run("begin");
        db.run("insert into pools (id, name) values (1, 'bench')");
        for (int i = 1; i <= senders; ++i) {
            std::string ip = "203.0.113." + std::to_string(i);
            relay(ip, std::to_string(i));
            db.run("insert into pool_ips (pool_id, localip) values (1, '" + ip + "')");
        }
        for (int g = 0; g < groups; ++g) db.override(domainName(g), "198.51.100." + std::to_string(1 + g));
        db.run("commit");
        start();
        pool = registries->pooltree()->get(uint64_t(1));
        Status::Tags tags[2];
        tags[0].push_back(Status::Tag(std::string("news")));
        tags[1].push_back(Status::Tag(std::string("promo")));
        for (int g = 0; g < groups; ++g) {
            Tavolen::Dns::Hostname name(domainName(g).c_str(), false);
            root->configure(name);
            auto* domain = root->domains().find(name, false);
            auto* group = domain ? const_cast<Status::DomainGroup*>(domain->domaingroup()) : nullptr;
            if (!group) continue;
            ++made;
            for (Status::Mta* mta : pool->members()) {
                mta->domaingroup(group, true);
                for (auto const& [address, route] : mta->routeMap())
                    if (auto* read = dynamic_cast<Status::MtaIp*>(route.get()))
                        const_cast<Status::MtaIp::Counters&>(read->counters()).deliveries.increment(tags[g % 2]);
            }
        }
    }

    Status::Pool* pool = nullptr;
    int made = 0;
};

Tree& benchTree() {
    static Tree tree;
    return tree;
}

void PoolCountersEvent(benchmark::State& state) {
    Tree& tree = benchTree();
    TreeBench::Sink sink;
    int64_t second = tree.root->clock().second();
    std::size_t routes = 0;
    for (Status::Mta* mta : tree.pool->members()) routes += mta->routes();
    for (auto _ : state) tree.pool->onOutdated(&sink, second, false);
    state.counters["addresses"] = double(tree.pool->members().size());
    state.counters["groups"] = double(tree.made);
    state.counters["routes"] = double(routes);
    state.counters["bytes"] = double(sink.bytes) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PoolCountersEvent)->Unit(benchmark::kMillisecond);

// the same counters of the same second summed into an array, no rows and no event
void PlainSum(benchmark::State& state) {
    Tree& tree = benchTree();
    int64_t second = tree.root->clock().second();
    std::vector<uint64_t> sums;
    auto none = [](Status::Tag const&, uint64_t) {};
    for (auto _ : state) {
        sums.assign(24, 0);
        for (Status::Mta* mta : tree.pool->members()) {
            sums[12] += mta->counter()(second, none);
            for (auto const& [address, route] : mta->routeMap()) {
                auto const* read = dynamic_cast<Status::MtaIp const*>(route.get());
                if (!read) continue;
                auto const& c = read->counters();
                sums[0] += c.bytes(second, none);
                sums[1] += c.connects(second, none);
                sums[2] += c.reuses(second, none);
                sums[3] += c.attempts(second, none);
                sums[5] += c.deliveries(second, none);
                sums[6] += c.errors(second, none);
                sums[7] += c.greylisted(second, none);
                sums[8] += c.strange(second, none);
                sums[16] += c.untriedErrors(second, none);
                sums[17] += c.untriedGreylisted(second, none);
                sums[18] += read->pipes().size();
            }
            for (auto const& [group, node] : mta->nodeMap()) {
                auto* pair = dynamic_cast<Status::MtaDomainGroup*>(node.get());
                if (!pair) continue;
                sums[9] += pair->counter(0)(second, none);
                sums[10] += pair->counter(1)(second, none);
                sums[21] += pair->inmemory();
            }
        }
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainSum)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
