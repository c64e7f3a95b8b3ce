// The "counters" event of one sending-address node with 64 routes and 50 tags: built as
// the node builds it each second (data, a row per tag, a row per route) and written out
// as JSON text, next to the same numbers written with bare libfastjson calls, in the
// same run. Items per second are events per second of one core.
#include <benchmark/benchmark.h>
#include <libfastjson/json_object.h>
#include <string>
#include <utility>
#include <vector>
#include "events/counters.h"
#include "rawfigures.h"
#include "status/core/totals.h"

namespace {

using Tavolen::JSON::Value;

constexpr int routes = 64;
constexpr int tags = 50;

struct Node {
    void describe(Events::Message& event) const {
        Value from("192.0.2.1"), to("example.org");
        event.set("from", from);
        event.set("mta", from);
        event.set("to", to);
        event.set("domain", to);
    }
};

// the figures of one second: every route and every tag busy
class Second : public Status::Counters {
public:
    Second() {
        for (int i = 0; i < routes; ++i) {
            Status::Totals row;
            row.bytes = 10000 + i;
            row.attempts = 3;
            row.deliveries = 2;
            row.errors = 1;
            row.connections = 2;
            row.idle = 1;
            row.assigned = i % 4;
            rows.emplace_back("198.51.100." + std::to_string(i + 1), row);
            total += row;
        }
        for (int i = 0; i < tags; ++i) {
            Status::Totals& totals = counter(Status::Tag("campaign-" + std::to_string(i)));
            totals.bytes = 1000 * (i + 1);
            totals.deliveries = i + 1;
            totals.connections = 1;
        }
    }
    void ips(Visitor const& visitor) const override {
        for (auto const& [name, totals] : rows) visitor(Value(name), totals);
    }
    std::vector<std::pair<std::string, Status::Totals>> rows;
};

void BM_NodeCountersEvent(benchmark::State& state) {
    Second second;
    Node node;
    std::size_t bytes = 0;
    for (auto _ : state) {
        Events::Counters event(&node);
        event.data(second.total);
        event.extract_tags(second);
        event.extract_ips(second);
        bytes += event.json().str().size();
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_NodeCountersEvent);

using Bench::figures;

fjson_object* row(fjson_object* name, Status::Totals const& totals) {
    fjson_object* object = fjson_object_new_object();
    fjson_object_object_add(object, "name", name);
    fjson_object_object_add(object, "data", figures(totals));
    return object;
}

// the same numbers with the bare library
void BM_NodeCountersRawLibrary(benchmark::State& state) {
    Second second;
    std::size_t bytes = 0;
    for (auto _ : state) {
        fjson_object* event = fjson_object_new_object();
        fjson_object_object_add(event, "event", fjson_object_new_string("counters"));
        for (auto [key, value] : {std::pair{"from", "192.0.2.1"}, std::pair{"mta", "192.0.2.1"},
                                  std::pair{"to", "example.org"}, std::pair{"domain", "example.org"}})
            fjson_object_object_add(event, key, fjson_object_new_string(value));
        fjson_object_object_add(event, "data", figures(second.total));
        fjson_object* rows = fjson_object_new_array();
        for (auto const& [tag, totals] : second.pertag)
            fjson_object_array_add(rows, row(fjson_object_get(tag.json().object()), totals));
        fjson_object_object_add(event, "tags", rows);
        fjson_object* ips = fjson_object_new_array();
        for (auto const& [name, totals] : second.rows)
            fjson_object_array_add(ips, row(fjson_object_new_string(name.c_str()), totals));
        fjson_object_object_add(event, "ips", ips);
        bytes += std::string(fjson_object_to_json_string(event)).size();
        fjson_object_put(event);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_NodeCountersRawLibrary);

} // namespace

BENCHMARK_MAIN();
