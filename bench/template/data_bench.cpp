// Data sets: building one from scratch next to copying a prebuilt one; date formatting
// of ISO 8601 and RFC 2822 texts next to strptime and strftime of the same texts.
#include <benchmark/benchmark.h>
#include <ctime>
#include <string>
#include <vector>
#include "template/data.h"
#include "template/modifiers.h"

namespace {

// Constructs and destroys one object per round. Handing its address to DoNotOptimize makes the
// object count as used, so the compiler can't drop the construction as dead code.
void DataConstruction(benchmark::State& state) {
    for (auto _ : state) {
        Quillet::Data data;
        benchmark::DoNotOptimize(&data);
    }
}

void DataCopyOfPrebuilt(benchmark::State& state) {
    // Built once, before the timed loop, so a round pays only for the copy and its destruction.
    // The difference from DataConstruction is what copying saves.
    Quillet::Data const prebuilt;
    for (auto _ : state) {
        Quillet::Data data(prebuilt);
        benchmark::DoNotOptimize(&data);
    }
}

// 10 000 texts, half ISO 8601 and half RFC 2822
std::vector<std::string> const& texts() {
    // The list is filled on the first call and shared by both date benchmarks. Each calls texts()
    // before its loop, so the filling is never timed.
    static std::vector<std::string> const all = [] {
        std::vector<std::string> list;
        time_t moment = 1600000000;
        // Steps of 7919 seconds (2 h 11 min 59 s) spread the 10 000 moments over about 916 days,
        // so weekdays, months and times of day all vary.
        for (int i = 0; i < 10000; ++i, moment += 7919) {
            struct tm broken;
            gmtime_r(&moment, &broken);
            char buffer[64];
            // Odd positions get the RFC 2822 form and even ones the ISO form. StrptimeStrftime
            // picks its parse pattern by the same parity, so the two must change together.
            strftime(buffer, sizeof buffer, i % 2 ? "%a, %d %b %Y %H:%M:%S +0000" : "%Y-%m-%dT%H:%M:%SZ", &broken);
            list.emplace_back(buffer);
        }
        return list;
    }();
    return all;
}

void DateFormatModifier(benchmark::State& state) {
    // The texts are turned into variants up front, so that the loop times the modifier and not the
    // conversion of its input.
    std::vector<Quillet::VariantValue> inputs(texts().begin(), texts().end());
    std::vector<Quillet::VariantValue> const parameters{Quillet::VariantValue("%Y-%m-%d %H:%M:%S")};
    for (auto _ : state) {
        for (auto const& input : inputs) benchmark::DoNotOptimize(Quillet::date_format.modify(input, parameters));
    }
    // The 10000 is the length of texts(); it has to follow if that list changes, or the items per
    // second are wrong.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}

void StrptimeStrftime(benchmark::State& state) {
    auto const& all = texts();
    for (auto _ : state) {
        for (size_t i = 0; i < all.size(); ++i) {
            // strptime stores only the fields its pattern names, so the rest must start at zero
            // rather than at stack contents.
            struct tm broken = {};
            strptime(all[i].c_str(), i % 2 ? "%a, %d %b %Y %H:%M:%S %z" : "%Y-%m-%dT%H:%M:%SZ", &broken);
            // timegm reads the fields as UTC and does not apply the offset that %z parsed. That
            // gives the right moment here because every RFC 2822 text ends in +0000.
            time_t moment = timegm(&broken);
            struct tm utc;
            gmtime_r(&moment, &utc);
            char buffer[64];
            benchmark::DoNotOptimize(strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc));
            benchmark::DoNotOptimize(std::string(buffer));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}

} // namespace

BENCHMARK(DataConstruction);
BENCHMARK(DataCopyOfPrebuilt);
BENCHMARK(DateFormatModifier)->Unit(benchmark::kMillisecond);
BENCHMARK(StrptimeStrftime)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
