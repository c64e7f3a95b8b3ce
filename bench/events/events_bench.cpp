// The delivery tree's events: a route's "counters" event with 10 tag rows, built and
// fanned out over the route's related nodes (one monitor each), next to the same JSON
// made with bare libfastjson calls; and what a sender pays to ask whether anybody
// watches when nobody does (the main loop asks before every event).
#include <benchmark/benchmark.h>
#include <libfastjson/json_object.h>
#include <memory>
#include <string>
#include <vector>
#include "events/counters.h"
#include "rawfigures.h"
#include "status/core/clock.h"
#include "status/core/fanouts.h"
#include "status/core/watchable.h"
#include "status/core/monitor.h"

namespace {

using Tavolen::JSON::Value;

// Compares one counters event sent to eight watchers with hand-built JSON, then times the watcher
// question when it finds nobody. Each benchmark starts from a Setup: eight nodes, the first as the
// tree's root, the second as the route itself and six as its related nodes, plus a snapshot with
// ten tagged rows. Only the fan-out run calls watch(), which subscribes a monitor to each node and
// raises the root's count. The two unwatched runs differ only in that count, zero or one, and the
// raw run uses nothing but the snapshot.
struct Route {
    void describe(Events::Message& event) const {
        Value from("192.0.2.1"), to("198.51.100.25");
        event.set("from", from);
        event.set("mta", from);
        event.set("to", to);
        event.set("ip", to);
    }
};

// The callbacks are empty, so subscribing a monitor triggers no answer and the timing holds no
// work of a real node.
class Node : public Status::Watchable {
public:
    explicit Node(Status::Clock const* clock) : Watchable(clock) {}
    void onConnected(Status::Watcher*) override {}
    void onConnected(Status::Watcher*, Status::Tag const&) override {}
    void onOutdated(Status::Watcher*, int64_t, bool) override {}
    void onOutdated(Status::Watcher*, Status::Tag const&, int64_t, bool) override {}
};

// counts what it receives, as the web server's monitor would queue it
class Monitor : public Web::Monitor {
public:
    // bytes is mutable because notify() is const. Adding up the size makes each delivery read the
    // event's JSON.
    void notify(Events::Message const& event) const override { bytes += event.json().size(); }
    void subscribe(Status::Watchable* node, bool) override { node->subscribe(this); }
    void subscribe(Status::Watchable* node, Status::Tag const& tag, bool) override { node->subscribe(tag, this); }
    int64_t position() const override { return 0; }
    mutable uint64_t bytes = 0;
};

struct Tree : Status::FanRoot {
    uint64_t count = 0;
    Node* root = nullptr;
    uint64_t monitors() const override { return count; }
    Status::ExtWatcher const* watchers() const override { return root; }
    // The root has no related nodes to offer, so there is nothing to visit.
    bool fan(Status::FanVisit const&) const override { return false; }
};

struct RouteFan : Status::FanNode {
    Node* self = nullptr;
    // Plain pointers into Setup::nodes, which owns the nodes and has to outlive the route.
    std::vector<Node*> related;
    Status::ExtWatcher const* watchers() const override { return self; }
    // A visit that returns true ends the walk at once and the true is passed on; false means that
    // every related node was visited.
    bool fan(Status::FanVisit const& visit) const override {
        for (Node* node : related)
            if (visit(node)) return true;
        return false;
    }
};

struct Setup {
    Setup() : clock(nullptr) {
        clock.set(1000.0);
        for (int i = 0; i < 8; ++i) nodes.push_back(std::make_unique<Node>(&clock));
        tree.root = nodes[0].get();
        route.self = nodes[1].get();
        for (int i = 2; i < 8; ++i) route.related.push_back(nodes[i].get());
        for (int i = 0; i < 10; ++i) {
            // The row is filled through a reference into the snapshot. The last one, i = 9, is
            // "tag-9" with 10000 bytes and 10 deliveries. The total is kept in the same loop
            // because the event takes it separately from the rows.
            Status::Totals& totals = snapshot.counter(Status::Tag("tag-" + std::to_string(i)));
            totals.bytes = 1000 * (i + 1);
            totals.deliveries = i + 1;
            totals.connections = 1;
            snapshot.total += totals;
        }
    }
    void watch() {
        for (auto& node : nodes) {
            monitors.push_back(std::make_unique<Monitor>());
            monitors.back()->subscribe(node.get(), false);
        }
        // The count is a plain number that does not follow the subscriptions by itself, so it is
        // set here, to 8 after one call.
        tree.count = monitors.size();
    }
    // Declared first because the nodes keep a pointer to it: members are destroyed in reverse
    // order, so the clock outlives them.
    Status::Clock clock;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<Monitor>> monitors;
    Tree tree;
    RouteFan route;
    Status::Counters snapshot;
};

void BM_CountersEventFannedOut(benchmark::State& state) {
    Setup setup;
    setup.watch();
    Route route;
    for (auto _ : state) {
        Status::MtaIpWatchers watchers(&setup.tree, &setup.route);
        // Asked inside the timed loop, since a sender pays for the question before it builds the
        // event.
        if (!watchers.monitored(true)) continue;
        Events::Counters event(&route);
        event.data(setup.snapshot.total);
        event.extract_tags(setup.snapshot);
        watchers.notify(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountersEventFannedOut);

using Bench::figures;

// the same JSON with the bare library (no fan-out: one reference per receiver)
void BM_CountersEventRawLibrary(benchmark::State& state) {
    Setup setup;
    uint64_t bytes = 0;
    for (auto _ : state) {
        fjson_object* event = fjson_object_new_object();
        fjson_object_object_add(event, "event", fjson_object_new_string("counters"));
        for (auto [key, value] : {std::pair{"from", "192.0.2.1"}, std::pair{"mta", "192.0.2.1"},
                                  std::pair{"to", "198.51.100.25"}, std::pair{"ip", "198.51.100.25"}})
            fjson_object_object_add(event, key, fjson_object_new_string(value));
        fjson_object_object_add(event, "data", figures(setup.snapshot.total));
        fjson_object* tags = fjson_object_new_array();
        for (auto const& [tag, totals] : setup.snapshot.pertag) {
            fjson_object* row = fjson_object_new_object();
            // Adding to an object takes over a reference. The tag keeps its own name object, so an
            // extra reference is taken here; without it the put below would free a name that the
            // next iteration still uses.
            fjson_object_object_add(row, "name", fjson_object_get(tag.json().object()));
            fjson_object_object_add(row, "data", figures(totals));
            fjson_object_array_add(tags, row);
        }
        fjson_object_object_add(event, "tags", tags);
        // Stands in for eight receivers. The event has seven members (event, from, mta, to, ip,
        // data, tags), so each iteration adds 56, and no text is written.
        for (int i = 0; i < 8; ++i) bytes += fjson_object_object_length(event);
        // The event owns everything added to it, so this one put releases the rows, the figures
        // and the array as well.
        fjson_object_put(event);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountersEventRawLibrary);

// nobody watches: the route's question with tags ends at the root's count
void BM_UnwatchedRouteAsks(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        Status::MtaIpWatchers watchers(&setup.tree, &setup.route);
        benchmark::DoNotOptimize(watchers.monitored(true));
    }
}
BENCHMARK(BM_UnwatchedRouteAsks);

// somebody watches elsewhere in the tree: the route's question walks its eight nodes
void BM_UnwatchedRouteWalks(benchmark::State& state) {
    Setup setup;
    // Set by hand without a subscription: the question gets past the root's count and still finds
    // no watcher on any node.
    setup.tree.count = 1;
    for (auto _ : state) {
        Status::MtaIpWatchers watchers(&setup.tree, &setup.route);
        benchmark::DoNotOptimize(watchers.monitored(true));
    }
}
BENCHMARK(BM_UnwatchedRouteWalks);

} // namespace

BENCHMARK_MAIN();
