// The delivery logs: what a producer pays to queue a record (8 producers at once), and
// lines per second through the template next to fwrite + fflush of the same lines
// rendered beforehand, in one run.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>
#include "base/toolbox/datetime.h"
#include "base/toolbox/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "log/delivery/records.h"

namespace {

// a directory of its own with the download log's settings
struct Setup {
    Setup() {
        char name[] = "/tmp/postvane-logs-bench-XXXXXX";
        dir = ::mkdtemp(name);
        static char const* values[] = {"download-log", "download-bin-log", "download-log-format", "user", nullptr};
        static char const* flags[] = {nullptr};
        options = std::make_unique<Tavolen::Toolbox::Options>(values, flags);
        std::string text = "--download-log=" + dir + "/download.log";
        std::string bin = "--download-bin-log=" + dir + "/download.bin";
        char const* argv[] = {"bench", text.c_str(), bin.c_str(), nullptr};
        options->parse(3, argv);
        proxy = std::make_unique<Config::Proxy>(options.get());
        Config::Log::release();
        settings = std::make_unique<Config::Log>(*proxy, "download", Config::downloadLogFormat);
    }
    ~Setup() { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
    std::unique_ptr<Tavolen::Toolbox::Options> options;
    std::unique_ptr<Config::Proxy> proxy;
    std::unique_ptr<Config::Log> settings;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

std::string const url = "https://cdn.example.com/images/newsletter/2023/11/header-banner.png?v=3";
constexpr double when = 1700000000.25;

std::unique_ptr<Log::Files> sharedFiles;
std::unique_ptr<Log::Downloads> sharedLog;

void Enqueue(benchmark::State& state) {
    if (state.thread_index() == 0) {
        sharedFiles = std::make_unique<Log::Files>();
        sharedLog = std::make_unique<Log::Downloads>(*sharedFiles, *setup().settings);
    }
    for (auto _ : state) sharedLog->append(url, when);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["dropped"] = double(sharedLog->dropped());
        sharedLog.reset();
        sharedFiles.reset();
    }
}
BENCHMARK(Enqueue)->Threads(8)->UseRealTime();

constexpr int batch = 20000;

// queued, rendered, written and flushed line by line, with the records beside them
void TemplateLines(benchmark::State& state) {
    for (auto _ : state) {
        Log::Files files;
        Log::Downloads log(files, *setup().settings);
        for (int i = 0; i < batch; ++i) log.append(url, when + i);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(TemplateLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// the same lines, rendered beforehand, with fwrite and fflush each
void FwriteLines(benchmark::State& state) {
    std::vector<std::string> lines;
    for (int i = 0; i < batch; ++i) {
        lines.push_back(std::string("[") + Tavolen::Toolbox::DateTime(when + i).sql() + "] " + url + "\n");
    }
    std::string path = setup().dir + "/plain.log";
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "ab");
        for (auto const& line : lines) {
            std::fwrite(line.data(), 1, line.size(), file);
            std::fflush(file);
        }
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(FwriteLines)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
