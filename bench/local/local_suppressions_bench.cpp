// The suppression check of one message over 1,000 and 100,000 entries: the index by
// domain next to the plain scan in order, for a recipient that no entry names (the
// common case) and for one that the last entry names.
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>
#include "local/suppression.h"

namespace {

// half domains, half addresses, spread over many domains
Local::Suppressions const& list(std::size_t size) {
    static std::vector<std::unique_ptr<Local::Suppressions>> made;
    for (auto const& entry : made)
        if (entry->entries().size() == size) return *entry;
    std::vector<Local::Suppression> entries;
    entries.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        std::string domain = "d" + std::to_string(i % (size / 4 + 1)) + ".example";
        std::string value = i % 2 ? "user" + std::to_string(i) + "@" + domain : "x" + std::to_string(i) + "." + domain;
        entries.emplace_back(value, 550, "5.7.1", "suppressed");
    }
    made.push_back(std::make_unique<Local::Suppressions>(std::move(entries)));
    return *made.back();
}

void run(benchmark::State& state, bool indexed, bool lastEntry) {
    auto const& suppressions = list(static_cast<std::size_t>(state.range(0)));
    auto const& last = suppressions.entries().back();
    std::string local = lastEntry ? last.local() : "nobody";
    Tavolen::Dns::Hostname domain = lastEntry ? last.domain() : Tavolen::Dns::Hostname("other.example", false);
    for (auto _ : state) {
        auto const* found = indexed ? suppressions.find(local, domain) : suppressions.scan(local, domain);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}

void IndexedMiss(benchmark::State& state) { run(state, true, false); }
void ScanMiss(benchmark::State& state) { run(state, false, false); }
void IndexedLast(benchmark::State& state) { run(state, true, true); }
void ScanLast(benchmark::State& state) { run(state, false, true); }

BENCHMARK(IndexedMiss)->Arg(1000)->Arg(100000);
BENCHMARK(ScanMiss)->Arg(1000)->Arg(100000);
BENCHMARK(IndexedLast)->Arg(1000)->Arg(100000);
BENCHMARK(ScanLast)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
