// Mail-server identities: hashing server lists and finding a domain's identity in a
// map of 10 000, next to std::hash of the concatenated names in an unordered map.
#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
#include "identifier/mx.h"

namespace {

// Times two ways of using a list of mail servers as a key: Identifier::Hash with an ordered map,
// and one concatenated string with the standard hash and an unordered map. Both sides get their
// lists from servers(), where the same count and seed give the same list. The lookup benchmarks
// fill their map before the timed loop and then cycle through probes taken from the inserted
// lists, so they measure hits.
Identifier::NormalizedMxs servers(int count, int seed) {
    Identifier::NormalizedMxs mxs;
    mxs.hasRecords = true;
    for (int i = 0; i < count; ++i) {
        std::string name = "mx" + std::to_string(i) + ".d" + std::to_string(seed) + ".example.com";
        // Servers share a priority in pairs: five of them get 0, 0, 1, 1, 2.
        mxs.servers.emplace_back(Tavolen::Dns::Hostname(name.c_str(), false), std::uint32_t(i / 2));
    }
    return mxs;
}

// Two servers with seed 7 give "0mx0.d7.example.com 0mx1.d7.example.com ". The order of the list
// is part of the key.
std::string concatenated(Identifier::NormalizedMxs const& mxs) {
    std::string out;
    for (auto const& server : mxs.servers) {
        out += std::to_string(server.priority);
        out += server.name.ascii();
        out += ' ';
    }
    return out;
}

void HashServerList(benchmark::State& state) {
    auto mxs = servers(int(state.range(0)), 1);
    for (auto _ : state) benchmark::DoNotOptimize(Identifier::Hash(mxs).value);
}
BENCHMARK(HashServerList)->Arg(1)->Arg(5)->Arg(10);

void StdHashOfConcatenatedNames(benchmark::State& state) {
    auto mxs = servers(int(state.range(0)), 1);
    // The string is built inside the loop, so its allocations count towards the time.
    for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string>()(concatenated(mxs)));
}
BENCHMARK(StdHashOfConcatenatedNames)->Arg(1)->Arg(5)->Arg(10);

constexpr int keys = 10000;

void LookupInIdentityMap(benchmark::State& state) {
    std::map<Identifier::MX, int> map;
    std::vector<Identifier::MX> probes;
    for (int i = 0; i < keys; ++i) {
        Identifier::MX mx;
        mx.mxs = servers(2, i);
        mx.hash = Identifier::Hash(mx.mxs);
        // The copy has to come before the move in the next line, which leaves mx without its
        // contents. Taking i = 0, 100, up to 9900 gives 100 probes spread over the map.
        if (i % 100 == 0) probes.push_back(mx);
        map.emplace(std::move(mx), i);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(probes[next]));
        next = (next + 1) % probes.size();
    }
}
BENCHMARK(LookupInIdentityMap);

void LookupInUnorderedMapOfNames(benchmark::State& state) {
    std::unordered_map<std::string, int> map;
    std::vector<Identifier::NormalizedMxs> probes;
    for (int i = 0; i < keys; ++i) {
        auto mxs = servers(2, i);
        // Keeps the list and not the string, so that the timed loop has something to build the key
        // from.
        if (i % 100 == 0) probes.push_back(mxs);
        map.emplace(concatenated(mxs), i);
    }
    std::size_t next = 0;
    // the key is built from the server list for every lookup, as the identity is
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(concatenated(probes[next])));
        next = (next + 1) % probes.size();
    }
}
BENCHMARK(LookupInUnorderedMapOfNames);

} // namespace

BENCHMARK_MAIN();
