// The "counters" report of one sending address with 16 pair nodes and 200 routes (16
// domain groups of 12 or 13 remote addresses each), and of one domain group with 16
// pair nodes (16 other sending addresses) over 13 remote addresses (208 routes), each built
// into its event, next to a plain loop that reads the same counters of the same nodes
// into a vector, in the same run. Every route counts deliveries of two tags in the
// reported second. Sending addresses are relays named in the configuration (no lookups);
// no connection is opened.
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>
#include "status/root/domain.h"
#include "status/groups/domaingroup.h"
#include "status/mtas/mta.h"
#include "status/root/root.h"
#include "status/wiring/treenode.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"
#include "treebench.h"

namespace {

constexpr int senders = 16;
// relay 0 pairs with the 16 spread groups, relays 1 to 16 with the shared group
constexpr int relayCount = senders + 1;
constexpr int remotes = 200;
constexpr int shared = 13;

std::string relayIp(int i) { return "203.0.113." + std::to_string(1 + i); }
std::string remoteIp(int i) { return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250); }
std::string spreadDomain(int g) { return "g" + std::to_string(g) + ".bench"; }

// 17 relays; domains g0..g15 over 200 remote addresses (disjoint sets), "shared.bench"
// over 13 others; the first relay pairs with every "g" group, the 16 others with the
// shared group
struct Tree : TreeBench::Parts {
    Tree() {
        db.run("begin");
        for (int i = 0; i < relayCount; ++i) {
            std::string ip = relayIp(i);
            relay(ip, std::to_string(i));
        }
        for (int r = 0; r < remotes; ++r) db.override(spreadDomain(r * senders / remotes), remoteIp(r));
        for (int r = 0; r < shared; ++r) db.override("shared.bench", remoteIp(remotes + r));
        db.run("commit");
        start();
        for (int g = 0; g < senders; ++g) root->configure(Tavolen::Dns::Hostname(spreadDomain(g).c_str(), false));
        root->configure(Tavolen::Dns::Hostname("shared.bench", false));
        root->clock().set(root->clock().now());

        auto& mtas = registries->senderstree()->mtas();
        for (int i = 0; i < relayCount; ++i)
            relays.push_back(mtas.get(Tavolen::Dns::IpAddress(relayIp(i).c_str())));
        for (int g = 0; g < senders; ++g) pair(relays[0], group(spreadDomain(g)));
        sharedGroup = group("shared.bench");
        for (int i = 1; i < relayCount; ++i) pair(relays[i], sharedGroup);
        Status::Tags tags;
        tags.push_back(Status::Tag(std::string("news")));
        tags.push_back(Status::Tag(std::string("promo")));
        for (auto* node : nodes)
            for (auto const& [preference, side] : node->routes())
                if (auto const* route = dynamic_cast<Status::TreeRoute::NodeSide const*>(side)) {
                    auto& counters = const_cast<Status::MtaIp::Counters&>(route->route()->counters());
                    if (counters.deliveries.total()(root->clock().second()) == 0) counters.deliveries.increment(tags);
                }
    }

    Status::DomainGroup* group(std::string const& name) {
        Status::Domain* domain = root->domains().find(Tavolen::Dns::Hostname(name.c_str(), false), false);
        return domain ? const_cast<Status::DomainGroup*>(domain->domaingroup()) : nullptr;
    }
    void pair(Status::Mta* mta, Status::DomainGroup* group) {
        if (!mta || !group) return;
        if (auto* node = dynamic_cast<Status::TreeNode*>(mta->domaingroup(group, true))) nodes.push_back(node);
    }

    std::vector<Status::Mta*> relays;
    std::vector<Status::TreeNode*> nodes;
    Status::DomainGroup* sharedGroup = nullptr;
};

Tree& reportTree() {
    static Tree tree;
    return tree;
}

// the counters a report reads of one pair node and its routes, summed
void sumNode(Status::TreeNode& node, int64_t second, std::vector<uint64_t>& sums) {
    auto none = [](Status::Tag const&, uint64_t) {};
    sums[14] += node.counter(0)(second, none);
    sums[15] += node.counter(1)(second, none);
    sums[21] += node.inmemory(none);
    sums[23] += node.parked(none);
    for (auto const& [preference, side] : node.routes()) {
        auto const* route = dynamic_cast<Status::TreeRoute::NodeSide const*>(side);
        if (!route) continue;
        auto const& c = route->route()->counters();
        sums[0] += c.bytes(second, none);
        sums[1] += c.connects(second, none);
        sums[2] += c.reuses(second, none);
        sums[3] += c.attempts(second, none);
        sums[5] += c.deliveries(second, none);
        sums[6] += c.errors(second, none);
        sums[7] += c.greylisted(second, none);
        sums[13] += c.strange(second, none);
        sums[16] += c.untriedErrors(second, none);
        sums[17] += c.untriedGreylisted(second, none);
        auto const& pipes = route->route()->pipes();
        sums[18] += pipes.size();
        sums[19] += pipes.connecting();
        sums[20] += pipes.idle();
        sums[22] += pipes.queue();
    }
}

void AddressReport(benchmark::State& state) {
    Tree& tree = reportTree();
    TreeBench::Sink sink;
    int64_t second = tree.root->clock().second();
    for (auto _ : state) tree.relays[0]->onOutdated(&sink, second, false);
    state.counters["routes"] = double(tree.relays[0]->routes());
    state.counters["nodes"] = double(tree.relays[0]->nodes());
    state.counters["bytes"] = double(sink.bytes) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddressReport)->Unit(benchmark::kMicrosecond);

// the same counters of the same address and nodes summed into a vector, no event built
void AddressPlainLoop(benchmark::State& state) {
    Tree& tree = reportTree();
    int64_t second = tree.root->clock().second();
    Status::Mta* mta = tree.relays[0];
    std::vector<uint64_t> sums;
    for (auto _ : state) {
        sums.assign(24, 0);
        sums[9] += mta->counter()(second, [](Status::Tag const&, uint64_t) {});
        for (auto const& [group, node] : mta->nodeMap())
            if (auto* pair = dynamic_cast<Status::TreeNode*>(node.get())) sumNode(*pair, second, sums);
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddressPlainLoop)->Unit(benchmark::kMicrosecond);

void GroupReport(benchmark::State& state) {
    Tree& tree = reportTree();
    TreeBench::Sink sink;
    int64_t second = tree.root->clock().second();
    for (auto _ : state) tree.sharedGroup->onOutdated(&sink, second, false);
    state.counters["nodes"] = double(tree.sharedGroup->mtas().size());
    state.counters["bytes"] = double(sink.bytes) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GroupReport)->Unit(benchmark::kMicrosecond);

void GroupPlainLoop(benchmark::State& state) {
    Tree& tree = reportTree();
    int64_t second = tree.root->clock().second();
    Status::DomainGroup* group = tree.sharedGroup;
    std::vector<uint64_t> sums;
    for (auto _ : state) {
        sums.assign(24, 0);
        auto none = [](Status::Tag const&, uint64_t) {};
        sums[8] += group->expired()(second, none);
        sums[10] += group->noips()(second, none);
        sums[11] += group->notsecure()(second, none);
        sums[12] += group->nobody()(second, none);
        for (Status::DomainGroup::MtaNode* node : group->mtas())
            if (auto* pair = dynamic_cast<Status::TreeNode*>(node)) sumNode(*pair, second, sums);
        sums[21] += group->queue().inmemory();
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GroupPlainLoop)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
