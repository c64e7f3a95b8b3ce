// Nanoseconds per plug-in step on one connection: a step no plug-in exports (one
// counter read), a step with one pass-through plug-in, next to a direct call of a
// function that runs the same completion.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include "base/event/loop.h"
#include "plugin/list.h"
#include "plugin/runner.h"
#include "threads/plugins.h"

namespace {

class Connection : public Smtp::Connection {
public:
    int fd() const override { return -1; }
    bool secure() const override { return false; }
    bool authenticated() const override { return false; }
    void setAuthenticated(bool) override {}
    std::size_t send(char const*, std::size_t size) override { return size; }
    void onBusy(Smtp::Plugins const*) override {}
    void onReady(Smtp::Plugins const*) override {}
};

class Address : public PV_Address {
public:
    char const* email() const override { return "s@example.com"; }
};

// one plug-in (a copy of the given library) in a directory of its own
struct Loaded {
    explicit Loaded(char const* library) {
        char pattern[] = "/tmp/plugin-bench-XXXXXX";
        directory = ::mkdtemp(pattern);
        std::filesystem::copy_file(library, directory + "/a.so");
        list = std::make_unique<Plugin::List>(directory);
        contexts = std::make_unique<Threads::Plugins>(list.get(), &loop);
        runner = std::make_unique<Smtp::Plugins>(list.get(), contexts->contexts(), &connection);
    }
    ~Loaded() {
        runner.reset();
        contexts.reset();
        list.reset();
        std::filesystem::remove_all(directory);
    }
    std::string directory;
    Tavolen::Event::ThreadLoop loop;
    Connection connection;
    std::unique_ptr<Plugin::List> list;
    std::unique_ptr<Threads::Plugins> contexts;
    std::unique_ptr<Smtp::Plugins> runner;
};

__attribute__((noinline)) bool direct(PV_Address* address, std::function<void()> done) {
    benchmark::DoNotOptimize(address);
    done();
    return false;
}

void DirectCall(benchmark::State& state) {
    Address address;
    std::uint64_t completed = 0;
    for (auto _ : state) benchmark::DoNotOptimize(direct(&address, [&completed] { ++completed; }));
    benchmark::DoNotOptimize(completed);
}

void run(benchmark::State& state, char const* library) {
    Loaded loaded(library);
    Address address;
    std::uint64_t completed = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(loaded.runner->onIncomingMailFrom(&address, [&completed] { ++completed; }));
    if (completed != std::uint64_t(state.iterations())) state.SkipWithError("a step did not complete");
}

// the plug-in exports pv_version and pv_smtp_in_connect only
void StepNoExporter(benchmark::State& state) { run(state, PLUGIN_BENCH_VERSION8); }
// the probe without a test attached lets every hook pass
void StepOnePassThrough(benchmark::State& state) { run(state, PLUGIN_BENCH_PROBE); }

} // namespace

BENCHMARK(DirectCall);
BENCHMARK(StepNoExporter);
BENCHMARK(StepOnePassThrough);
BENCHMARK_MAIN();
