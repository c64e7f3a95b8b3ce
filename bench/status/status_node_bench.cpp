// The sending-address node's reads for a connection decision over 32 routes (mayConnect,
// lastConnect, lastAttempt, bytes, whose per-minute counters are brought up to date on
// each read) next to a plain loop over the same counters; and `assign` with unchanged
// settings over 10,000 nodes next to copying a capacity setting as often, in one run.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nodedoubles.h"
#include "status/core/counter.h"

namespace {

// a route whose bytes and attempts are one-minute counters, as the real routes keep them
class CountingRoute : public NodeTest::Route {
public:
    CountingRoute(Status::Clock const* clock, int n)
        : Route(Tavolen::Dns::IpAddress(("198.51.100." + std::to_string(n + 1)).c_str())), sentCounter(clock),
          triedCounter(clock) {
        sentCounter.increment(1000 + n);
        triedCounter.increment(1);
        // Connect times rise with n and attempt times fall. Over 32 routes the latest connect is
        // 131, on the last route, and the latest attempt is 200, on the first, so neither maximum
        // can be had from one end alone.
        connect = 100 + n, attempt = 200 - n, slots = 1;
    }
    uint64_t bytes() const override { return sentCounter.value(); }
    uint64_t attempts() const override { return triedCounter.value(); }
    Status::Counter<60> sentCounter;
    Status::Counter<60> triedCounter;
};

class Sender : public NodeTest::Sender {
public:
    using NodeTest::Sender::Sender;
    Status::NodeRoute* route(Tavolen::Dns::IpAddress const& remote) override {
        for (auto& route : counting)
            if (route->address == remote) return route.get();
        counting.push_back(std::make_unique<CountingRoute>(tree->queues()->clock(), static_cast<int>(counting.size())));
        return counting.back().get();
    }
    // Owns the routes; callers of route() get bare pointers into it.
    std::vector<std::unique_ptr<CountingRoute>> counting;
};

// Results are added to these volatiles so that the compiler cannot drop the reads being measured.
volatile double sinkTime = 0;
volatile uint64_t sinkCount = 0;

void NodeDecisionReads(benchmark::State& state) {
    NodeTest::Tree tree;
    NodeTest::Group group("example.com", {"example.com"});
    // The first number steps by 10 after every eight addresses: 0 for .1 to .8, 10 for .9 to .16,
    // up to 30 for .25 to .32.
    for (int i = 0; i < 32; ++i)
        group.ips.emplace_back(10 * (i / 8), Tavolen::Dns::IpAddress(("198.51.100." + std::to_string(i + 1)).c_str()));
    Sender sender(&tree, "192.0.2.1");
    Status::MtaDomainGroup* node = sender.domaingroup(&group, true);
    for (auto _ : state) {
        sinkCount = sinkCount + node->mayConnect();
        sinkTime = sinkTime + node->lastConnect() + node->lastAttempt();
        sinkCount = sinkCount + node->bytes();
        // Time moves on by a millisecond per iteration, so the counters do not meet a frozen
        // clock: 1000 iterations make a second, 60 000 the whole minute they cover.
        tree.clock().advance(0.001);
    }
    // The nodes go while the routes still exist. `counting` belongs to the derived class and would
    // otherwise be destroyed before the base's nodes.
    sender.nodes.clear();
}

void PlainCounterReads(benchmark::State& state) {
    NodeTest::Tree tree;
    // Declared after the tree, whose clock the routes' counters point to, so the routes are
    // destroyed first.
    std::vector<std::unique_ptr<CountingRoute>> routes;
    for (int i = 0; i < 32; ++i) routes.push_back(std::make_unique<CountingRoute>(&tree.clock(), i));
    for (auto _ : state) {
        uint64_t slots = 0, pending = 0, bytes = 0;
        double connect = 0, attempt = 0;
        for (auto const& route : routes) {
            slots += route->slots, pending += route->pending;
            connect = std::max(connect, route->connect);
            attempt = std::max(attempt, route->attempt);
            // Reads the counter directly instead of through the virtual bytes(), to keep this side
            // a bare loop.
            bytes += route->sentCounter.value();
        }
        sinkCount = sinkCount + (slots < 1000 && pending < 10) + bytes;
        sinkTime = sinkTime + connect + attempt;
        tree.clock().advance(0.001);
    }
}

struct Nodes {
    static constexpr int count = 10000;
    Nodes() {
        NodeTest::capacity(db, "capacity", 1, "domain_maxconnections = 3, maxqueue = 200");
        NodeTest::capacity(db, "capacity", 2, "domain_maxmessages = 40");
        NodeTest::rule(db, -1, "", "", 1);
        NodeTest::rule(db, -1, "192.0.2.1", "", 2);
        // Loaded once the capacity and rule rows are written and before any node is made.
        tree.load(db);
        for (int i = 0; i < count; ++i) {
            std::string name = "g" + std::to_string(i) + ".example";
            groups.emplace_back(name, std::vector<std::string>{name});
        }
        for (auto& group : groups) nodes.push_back(sender.domaingroup(&group, true));
    }
    // Drops the nodes while the groups and the tree are still whole; the bare pointers in `nodes`
    // are dead from here on.
    ~Nodes() { sender.nodes.clear(); }
    StatusTest::ConfigDb db;
    NodeTest::Tree tree;
    // A deque does not move its elements as it grows, so the group addresses given to the nodes
    // stay valid.
    std::deque<NodeTest::Group> groups;
    NodeTest::Sender sender{&tree, "192.0.2.1"};
    std::vector<Status::MtaDomainGroup*> nodes;
};

void AssignUnchanged(benchmark::State& state) {
    Nodes nodes;
    for (auto _ : state) {
        uint64_t changed = 0;
        for (auto* node : nodes.nodes) changed += node->assign(nodes.tree.capacities());
        sinkCount = sinkCount + changed;
    }
    // Counted per node, so the rate compares directly with CopySetting, which does as many copies
    // per iteration.
    state.SetItemsProcessed(state.iterations() * Nodes::count);
}

void CopySetting(benchmark::State& state) {
    Capacity::Setting source;
    // The same two ids as the capacity rows that Nodes writes.
    source.ids = {1, 2};
    std::vector<Capacity::Setting> targets(Nodes::count);
    for (auto _ : state) {
        for (auto& target : targets) target = source;
        sinkCount = sinkCount + targets.back().ids.size();
    }
    state.SetItemsProcessed(state.iterations() * Nodes::count);
}

} // namespace

BENCHMARK(NodeDecisionReads);
BENCHMARK(PlainCounterReads);
BENCHMARK(AssignUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(CopySetting)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
