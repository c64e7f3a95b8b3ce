// Bodies stored, fetched and removed per second through the body client on a
// directory store, next to a plain write-temporary-and-rename, read and unlink loop
// on the same file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "nosql/connection.h"
#include "storage/client.h"
#include "storage/connection.h"

namespace fs = std::filesystem;

namespace {

constexpr int batch = 64;

struct Parent : Storage::Parent {
    void onError(Storage::Connection*, char const*) override {}
};

Config::Storage settings(std::string const& address, int threads) {
    static char const* names[] = {"storage-address", "storage-threads", "storage-timeout", nullptr};
    Tavolen::Toolbox::Options options(names);
    std::string a = "--storage-address=" + address, t = "--storage-threads=" + std::to_string(threads);
    char const* argv[] = {"bench", a.c_str(), t.c_str(), "--storage-timeout=60", nullptr};
    options.parse(3 + 1, argv);
    Config::Proxy proxy(&options);
    return Config::Storage(proxy);
}

struct Counter : Storage::StoreHandler, Storage::FetchHandler, Tavolen::Event::TimerHandler {
    using Storage::StoreHandler::onStored;
    explicit Counter(Tavolen::Event::Loop& loop) : loop(loop), keep(&loop, this, 3600, 3600) {}
    void onStored(std::string const& key) override {
        keys.push_back(key);
        done();
    }
    void onError() override { done(); }
    void onFetched(std::string&& data) override {
        bytes += data.size();
        done();
    }
    void onReschedule(std::int64_t) override { done(); }
    void onError(std::string const&) override { done(); }
    void done() {
        if (--waiting == 0) loop.stop();
    }
    Tavolen::Event::Loop& loop;
    // keeps the loop running while answers are due
    Tavolen::Event::TimerWatcher keep;
    std::vector<std::string> keys;
    int waiting = 0;
    std::size_t bytes = 0;
};

void BM_Client(benchmark::State& state) {
    std::size_t size = static_cast<std::size_t>(state.range(0));
    bool gzip = state.range(1) != 0;
    int threads = static_cast<int>(state.range(2));
    fs::path dir = fs::temp_directory_path() / ("pv-storage-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    Tavolen::Event::ThreadLoop loop;
    Parent parent;
    std::string address = "dir://" + dir.string() + (gzip ? "?compression=gzip" : "");
    Storage::Connection connection(&loop, settings(address, threads), &parent);
    Storage::Client client(&loop, &connection);
    std::string body;
    for (std::size_t i = 0; i < size; ++i) body += char('a' + (i * 7 + i / 13) % 26);
    Counter counter(loop);
    for (auto _ : state) {
        counter.keys.clear();
        counter.waiting = batch;
        for (int i = 0; i < batch; ++i) client.store(body.data(), body.size(), 3600, &counter);
        loop.run();
        counter.waiting = batch;
        for (auto const& key : counter.keys) client.fetch(key, &counter);
        loop.run();
        for (auto const& key : counter.keys) client.remove(key);
        for (auto const& c : connection.connections())
            while (c->busy()) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
    state.SetLabel(std::string(gzip ? "gzip" : "identity") + " store+fetch+remove");
    fs::remove_all(dir);
}

void BM_RawFiles(benchmark::State& state) {
    std::size_t size = static_cast<std::size_t>(state.range(0));
    fs::path dir = fs::temp_directory_path() / ("pv-storage-raw-" + std::to_string(getpid()));
    fs::create_directories(dir / "AB");
    std::string body(size, 'x');
    std::vector<char> buffer(size + 64);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            std::string name = (dir / "AB" / std::to_string(i)).string();
            std::string temp = name + ".tmp";
            int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
            benchmark::DoNotOptimize(write(fd, "0:identity\n", 11));
            benchmark::DoNotOptimize(write(fd, body.data(), body.size()));
            close(fd);
            rename(temp.c_str(), name.c_str());
        }
        for (int i = 0; i < batch; ++i) {
            int fd = open((dir / "AB" / std::to_string(i)).c_str(), O_RDONLY);
            while (read(fd, buffer.data(), buffer.size()) > 0) {
            }
            close(fd);
        }
        for (int i = 0; i < batch; ++i) unlink((dir / "AB" / std::to_string(i)).c_str());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BM_Client)
    ->ArgNames({"bytes", "gzip", "threads"})
    ->ArgsProduct({{10240, 102400}, {0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawFiles)->ArgName("bytes")->Arg(10240)->Arg(102400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
