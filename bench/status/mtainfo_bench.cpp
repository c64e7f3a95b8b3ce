// The information of sending addresses as worker threads read it: lookups by IP in the
// registry's published map (an atomically replaced immutable map) from eight threads,
// while another thread in the main loop's place republishes it every millisecond;
// next to a std::map guarded by a mutex whose writer changes one entry every
// millisecond under the lock.
#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "network/localips/localips.h"
#include "mtadoubles.h"
#include "mtasettings.h"
#include "status/mtas/mtas.h"

namespace {

using Tavolen::Dns::IpAddress;
constexpr int addresses = 64;

struct Quiet : Status::Mtas::Handler {
    void onChanged(Status::Mtas const*) override {}
};

// 64 external relays, each named in the names table, so that every address is made at
// once; two names tables to switch between
struct Registry {
    Registry() {
        std::vector<std::string> rows;
        std::vector<std::pair<std::string, std::string>> one, two;
        for (int i = 1; i <= addresses; ++i) {
            std::string address = "192.0.2." + std::to_string(i);
            ips.emplace_back(address.c_str());
            rows.push_back("'" + address + "', '', '127.0.0.5', 1080, 'socks'");
            one.push_back({address, "a" + std::to_string(i) + ".example"});
            two.push_back({address, "b" + std::to_string(i) + ".example"});
        }
        relays = tables.relays(rows);
        names[0] = tables.names(one);
        names[1] = tables.names(two);
        tree.setNames(tables.names(one));
        mtas = std::make_unique<Status::Mtas>(&tree, LocalIps(LocalIps(), false), *relays, &quiet);
    }
    MtaTest::Tables tables;
    MtaTest::Tree tree;
    Quiet quiet;
    std::unique_ptr<Local::ExternalMtas> relays;
    std::unique_ptr<Local::Names> names[2];
    std::unique_ptr<Status::Mtas> mtas;
    std::vector<IpAddress> ips;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// a thread that runs a change every millisecond until stopped
class Changer {
public:
    template <typename F>
    explicit Changer(F change)
        : thread_([this, change] {
              for (unsigned long n = 0; !stop_.load(); ++n) {
                  change(n);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~Changer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<Changer> changer;

void BM_PublishedMap(benchmark::State& state) {
    Registry& r = registry();
    if (state.thread_index() == 0)
        changer = std::make_unique<Changer>([&r](unsigned long n) { r.mtas->refresh(*r.names[n % 2]); });
    std::size_t i = state.thread_index() * 7;
    benchmark::IterationCount found = 0;
    for (auto _ : state) {
        std::shared_ptr<Status::MtaInfo> info = r.mtas->info(r.ips[i++ % addresses]);
        found += info != nullptr;
        benchmark::DoNotOptimize(info);
    }
    if (state.thread_index() == 0) changer.reset();
    state.SetItemsProcessed(state.iterations());
    if (found != state.iterations()) state.SkipWithError("an address was missing");
}
BENCHMARK(BM_PublishedMap)->Threads(8)->UseRealTime();

struct Guarded {
    std::mutex mutex;
    std::map<IpAddress, std::shared_ptr<Status::MtaInfo>> map;
};

void BM_MutexMap(benchmark::State& state) {
    Registry& r = registry();
    static Guarded guarded;
    if (state.thread_index() == 0) {
        {
            std::lock_guard<std::mutex> lock(guarded.mutex);
            for (auto const& ip : r.ips) guarded.map[ip] = r.mtas->info(ip);
        }
        changer = std::make_unique<Changer>([&r](unsigned long n) {
            IpAddress const& ip = r.ips[n % addresses];
            auto fresh = std::make_shared<Status::MtaInfo>(ip, (n % 2 ? "a.example" : "b.example"), true);
            std::lock_guard<std::mutex> lock(guarded.mutex);
            guarded.map[ip] = fresh;
        });
    }
    std::size_t i = state.thread_index() * 7;
    benchmark::IterationCount found = 0;
    for (auto _ : state) {
        std::shared_ptr<Status::MtaInfo> info;
        {
            std::lock_guard<std::mutex> lock(guarded.mutex);
            auto it = guarded.map.find(r.ips[i++ % addresses]);
            if (it != guarded.map.end()) info = it->second;
        }
        found += info != nullptr;
        benchmark::DoNotOptimize(info);
    }
    if (state.thread_index() == 0) changer.reset();
    state.SetItemsProcessed(state.iterations());
    if (found != state.iterations()) state.SkipWithError("an address was missing");
}
BENCHMARK(BM_MutexMap)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
