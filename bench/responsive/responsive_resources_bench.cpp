// Downloads for rendering: 8 SMTP-like threads, each with its worker, fetching 1 000
// distinct pictures through the shared "responsive" thread, next to the same downloads
// by a bare HTTP client on one thread (both with the client's default per-host limit);
// and size-cache lookups with 10 000 entries. nginx on loopback serves the pictures;
// without nginx the downloads are skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "../../tests/network/daemon.h"
#include "download_settings.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/toolbox/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "http/client/context.h"
#include "http/client/download.h"
#include "http/client/file.h"
#include "http/client/url.h"
#include "log/delivery/files.h"
#include "responsive/downloads/swayform.h"

using namespace Tavolen;

namespace {

// Should stay a multiple of threads: each thread expects pictures / threads answers, here 1000 / 8
// = 125, and a remainder would make some threads request more than they count.
constexpr int pictures = 1000;
constexpr int threads = 8;

// a 1 by 1 GIF (its length from the literal itself: a count written by hand read past it)
char const gifBytes[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00"
                        "\x00\x02\x02\x44\x01\x00;";
// The length is passed explicitly because the data contains zero bytes: built from the pointer
// alone, the string would end after 7 bytes. The 1 taken off is the terminating zero that the
// compiler adds to the literal.
std::string const gif(gifBytes, sizeof gifBytes - 1);

// Owns a temporary directory and the nginx process that serves from it. The constructor returns
// only once the port answers, so url() can be used straight away.
class Server {
public:
    Server() {
        char directory[] = "/tmp/resources-bench-XXXXXX";
        if (!mkdtemp(directory)) throw std::runtime_error("no temporary directory");
        dir = directory;
        std::system(("mkdir -p '" + dir + "/html'").c_str());
        for (int i = 0; i < pictures; ++i) std::ofstream(dir + "/html/p" + std::to_string(i) + ".gif") << gif;
        port = Daemon::freePort();
        // nginx started as root normally runs its workers under another user, who could not enter
        // the directory because mkdtemp() makes it accessible to its owner only; hence "user root"
        // in that case.
        std::ofstream(dir + "/nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir
            << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  types { image/gif gif; }\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/html;\n  }\n}\n";
        // With "daemon off" nginx stays in the foreground, so the process held here is the nginx
        // master and not a launcher that exits at once.
        process = std::make_unique<Daemon::Process>(std::vector<std::string>{
            "nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"});
        if (!process->waitPort(port)) throw std::runtime_error("nginx did not start");
    }
    ~Server() {
        // nginx has to be gone before its directory is removed, since it serves from there and
        // keeps its log and pid file there.
        process.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // distinct per run, so no two runs share a download
    std::string url(int picture, long run) const {
        // nginx ignores the query when it looks up a static file, so p5.gif?r=1 and p5.gif?r=2 are
        // different addresses with the same content.
        return "http://127.0.0.1:" + std::to_string(port) + "/p" + std::to_string(picture) + ".gif?r=" +
               std::to_string(run);
    }

    std::string dir;
    uint16_t port = 0;
    std::unique_ptr<Daemon::Process> process;
};

// Started on the first call and shared by all benchmarks of this program until exit. Callers test
// haveNginx() first, because the constructor throws when nginx does not come up.
Server& server() {
    static Server instance;
    return instance;
}

using Settings = BenchSupport::DownloadSettings;

bool haveNginx() { return std::system("command -v nginx >/dev/null") == 0; }

void BM_ThroughResponsiveThread(benchmark::State& state) {
    if (!haveNginx()) return state.SkipWithError("nginx is not installed");
    Server& nginx = server();
    Settings settings(nginx.dir);
    Log::Files files;
    // Declared after the log files and settings it refers to, so it is destroyed before them.
    Swayform::Thread shared(nullptr, files, *settings.download, *settings.log);
    long run = 0;
    // Atomic because the callbacks of all 8 threads add to it.
    std::atomic<int> failures{0};
    for (auto _ : state) {
        ++run;
        std::vector<std::thread> smtp;
        for (int t = 0; t < threads; ++t) {
            // t is copied because the outer loop changes it while the threads run. The rest is
            // captured by reference and stays valid because the threads are joined within the same
            // iteration.
            smtp.emplace_back([&, t] {
                Event::ThreadLoop loop;
                Swayform::Worker worker(&loop, &shared);
                // A plain int, so the callbacks must arrive on the thread that runs this loop. The
                // last one stops the loop and lets the thread end.
                int left = pictures / threads;
                // The pictures are dealt out in strides: thread 3 takes 3, 11, 19 and so on up to
                // 995, which makes 125 without overlap between threads.
                for (int i = t; i < pictures; i += threads) {
                    worker.get(nginx.url(i, run).c_str(), [&](std::shared_ptr<Responsive::Resource const> const& r) {
                        if (!r) ++failures;
                        if (--left == 0) loop.stop();
                    });
                }
                // the worker's wake-up does not keep the loop running: hold it with a timer
                struct Guard : Event::TimerHandler {
                    explicit Guard(Event::Loop* loop) : loop(loop) {}
                    void onExpired() override { loop->stop(); }
                    Event::Loop* loop;
                } guard(&loop);
                Event::TimerWatcher timer(&loop, &guard, 120.0);
                loop.run();
            });
        }
        for (auto& thread : smtp) thread.join();
    }
    if (failures) state.SkipWithError("downloads failed");
    state.SetItemsProcessed(state.iterations() * pictures);
}
// The downloads run on other threads, so the CPU time of the benchmark thread would say little;
// wall time is used instead.
BENCHMARK(BM_ThroughResponsiveThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts successes and failures alike towards the expected total, so a failed download cannot keep
// the loop running. It serves one batch and must outlive the loop.run() of that batch.
class Count : public Browse::Downloader {
public:
    Count(Event::Loop& loop, int expected) : loop_(loop), left_(expected) {}
    void onDownloaded(Browse::File const&) override { done(); }
    void onFailed(int, char const*) override {
        ++failures;
        done();
    }
    int failures = 0;

private:
    void done() {
        if (--left_ == 0) loop_.stop();
    }
    Event::Loop& loop_;
    int left_;
};

void BM_BareClientOneThread(benchmark::State& state) {
    if (!haveNginx()) return state.SkipWithError("nginx is not installed");
    Server& nginx = server();
    Event::ThreadLoop loop;
    DNS::LibEv libev(loop.loop(), false);
    DNS::Context resolver(&libev, true);
    Browse::Context client(&loop, DNS::Ip("0.0.0.0"), resolver);
    // Starts far above the run numbers of BM_ThroughResponsiveThread, which count up from 1, so
    // the addresses of the two benchmarks stay apart.
    long run = 1000000;
    int failures = 0;
    for (auto _ : state) {
        ++run;
        Count count(loop, pictures);
        // The whole batch is requested before the loop runs; how many downloads are active at a
        // time is left to the client.
        for (int i = 0; i < pictures; ++i) client.download(Browse::Url(nginx.url(i, run)), &count, 10);
        loop.run();
        failures += count.failures;
    }
    if (failures) state.SkipWithError("downloads failed");
    state.SetItemsProcessed(state.iterations() * pictures);
}
BENCHMARK(BM_BareClientOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// A size cache of 10 000 measured pictures (10 000 distinct addresses downloaded once),
// then lookups of the first and of the last entry (the search is linear).
void BM_SizeCacheLookup(benchmark::State& state) {
    if (!haveNginx()) return state.SkipWithError("nginx is not installed");
    Server& nginx = server();
    constexpr int entries = 10000;
    Event::ThreadLoop loop;
    DNS::LibEv libev(loop.loop(), false);
    DNS::Context resolver(&libev, true);
    Browse::Context client(&loop, DNS::Ip("0.0.0.0"), resolver);
    Swayform::Context context(&client, &loop, nullptr, 3600.0);
    int left = entries, measured = 0;
    for (int i = 0; i < entries; ++i) {
        // 10 000 addresses over 1 000 files: entry 1234 asks for p234.gif with r=2001234. The
        // distinct r gives every entry its own address.
        context.dimension(nginx.url(i % pictures, 2000000 + i), [&](Responsive::Dimension const& size) {
            if (size.width == 1) ++measured;
            if (--left == 0) loop.stop();
        });
    }
    loop.run();
    // Without a completely filled cache the loop below would time something other than a search
    // through 10 000 entries.
    if (measured != entries || context.sizes().size() != size_t(entries)) return state.SkipWithError("not filled");
    // Has to repeat exactly the address used for filling. Argument 0 gives p0.gif with r=2000000,
    // argument 1 gives p999.gif with r=2009999.
    std::string url = nginx.url(state.range(0) ? (entries - 1) % pictures : 0, 2000000 + (state.range(0) ? entries - 1 : 0));
    std::size_t width = 0;
    for (auto _ : state) {
        // The event loop is not run here, so only a callback made inside the call can add to
        // width. Each hit adds 1, the width of the GIF, which is why the sum must equal the
        // iteration count afterwards.
        context.dimension(url, [&](Responsive::Dimension const& size) { width += size.width; });
    }
    benchmark::DoNotOptimize(width);
    if (width != size_t(state.iterations())) state.SkipWithError("lookup missed the cache");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SizeCacheLookup)->Arg(0)->Arg(1)->ArgNames({"last"});

} // namespace

BENCHMARK_MAIN();
