// Image and video blocks per recipient: a document of 20 pictures and 5 videos rendered
// for one recipient after another through the shared "responsive" thread, whose size
// cache measures every picture once, next to the same rendering that fetches and measures
// every picture each time (the size cache left out). nginx on loopback serves the
// pictures; without nginx the benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "../../tests/network/daemon.h"
#include "download_settings.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "base/toolbox/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "log/delivery/files.h"
#include "responsive/document/document.h"
#include "responsive/elements/generator.h"
#include "responsive/downloads/swayform.h"
#include "responsive/blocks/videoblock.h"

using namespace Tavolen;

namespace {

constexpr int pictures = 20;
constexpr int videos = 5;

// Writes a tiny picture whose header claims the given size. Width and height are stored as two
// bytes each, low byte first: 300 is 0x012c and becomes 0x2c, 0x01. Values above 65535 do not fit.
std::string gif(unsigned width, unsigned height) {
    std::string bytes = "GIF89a";
    bytes += char(width & 0xff);
    bytes += char(width >> 8);
    bytes += char(height & 0xff);
    bytes += char(height >> 8);
    // The length is passed explicitly because the literal contains zero bytes; without it the
    // string would stop at the first of them.
    bytes += std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 24);
    return bytes;
}

// Prepares a directory with the pictures and a configuration, then runs nginx on it for as long as
// the object lives.
class Server {
public:
    Server() {
        // mkdtemp() replaces the trailing X characters in place, so this has to be a writable
        // array and not a pointer to a literal.
        char directory[] = "/tmp/media-bench-XXXXXX";
        if (!mkdtemp(directory)) throw std::runtime_error("no temporary directory");
        dir = directory;
        std::system(("mkdir -p '" + dir + "/html'").c_str());
        // Each picture gets a size of its own, from 100 by 80 for the first to 860 by 270 for the
        // last.
        for (int i = 0; i < pictures; ++i)
            std::ofstream(dir + "/html/p" + std::to_string(i) + ".gif") << gif(100 + 40 * i, 80 + 10 * i);
        // The port has to be known before the configuration is written, as the listen line
        // contains it.
        port = Daemon::freePort();
        // When started as root, nginx would run its workers under another account, which cannot
        // enter the directory because mkdtemp() opens it to its owner only. Hence the user line in
        // that case.
        std::ofstream(dir + "/nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir
            << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  types { image/gif gif; }\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/html;\n  }\n}\n";
        // With "daemon off;" nginx stays in the foreground, so the process started here is the
        // server itself and not a parent that exits at once.
        process = std::make_unique<Daemon::Process>(std::vector<std::string>{
            "nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"});
        if (!process->waitPort(port)) throw std::runtime_error("nginx did not start");
    }
    ~Server() {
        // The process object goes before the directory, which holds the configuration, logs and
        // pictures it works with.
        process.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string dir;
    uint16_t port = 0;
    std::unique_ptr<Daemon::Process> process;
};

Server& server() {
    // Started on the first call and shared by both benchmarks, then destroyed when the program
    // ends.
    static Server instance;
    return instance;
}

using Settings = BenchSupport::DownloadSettings;

// The shell's exit status is zero only if the command is found; its output is discarded.
bool haveNginx() { return std::system("command -v nginx >/dev/null") == 0; }

// the document: 20 pictures (every third linked per recipient) and 5 videos
std::string document(uint16_t port) {
    std::string blocks;
    for (int i = 0; i < pictures; ++i) {
        if (!blocks.empty()) blocks += ",";
        // Pictures 0, 3, 6 up to 18 get a personalised link, pictures 0, 4, 8, 12 and 16 a width
        // of half. Pictures 0 and 12 have both, so the combination is covered as well.
        blocks += R"({"type":"image","alt":"Picture {$name}","src":"http://127.0.0.1:)" + std::to_string(port) + "/p" +
                  std::to_string(i) + ".gif\"" + (i % 3 == 0 ? R"(,"link":"https://shop.test/{$id}")" : "") +
                  (i % 4 == 0 ? R"(,"width":"50%")" : "") + "}";
    }
    // The comma can be written unconditionally, because the pictures always come before the
    // videos.
    for (int i = 0; i < videos; ++i)
        blocks += R"(,{"type":"video","url":"https://www.youtube.com/watch?v=abcdefghij)" + std::to_string(i) + "\"}";
    return R"({"version":28,"subject":"Hello {$name}","content":{"blocks":[)" + blocks + "]}}";
}

// the same resources with the size cache left out: every size is a download and a
// measurement
class Uncached : public Responsive::Resources {
public:
    // Only get() is forwarded. Anything else that is asked of it is answered by the base class and
    // so never reaches the worker's own version. The worker is held by reference and must outlive
    // this object.
    explicit Uncached(Responsive::Resources& worker) : worker_(worker) {}
    void get(char const* url, ResourceCallback const& callback) override { worker_.get(url, callback); }

private:
    Responsive::Resources& worker_;
};

void perRecipient(benchmark::State& state, bool cached) {
    // This check must come before server(), whose constructor throws when nginx does not start.
    if (!haveNginx()) return state.SkipWithError("nginx is not installed");
    Server& nginx = server();
    Settings settings(nginx.dir);
    Log::Files files;
    // The thread is made once per benchmark run, outside the timed loop, so what it caches for one
    // recipient is there for the next. The worker is declared after the thread and the loop it
    // points to, and is therefore destroyed before them.
    Swayform::Thread shared(nullptr, files, *settings.download, *settings.log);
    Event::ThreadLoop loop;
    Swayform::Worker worker(&loop, &shared);
    Uncached uncached(worker);
    // Both objects exist in either mode; only the pointer differs. The cast gives the two branches
    // a common type.
    Responsive::Resources* resources = cached ? static_cast<Responsive::Resources*>(&worker) : &uncached;
    Responsive::Document source(JSON::Parsed(document(nginx.port)).value());
    // Ends the wait when a rendering takes too long: stopping the loop makes run() return with
    // done still false.
    struct Guard : Event::TimerHandler {
        explicit Guard(Event::Loop* loop) : loop(loop) {}
        void onExpired() override { loop->stop(); }
        Event::Loop* loop;
    } guard(&loop);
    long recipient = 0;
    std::size_t bytes = 0;
    int failures = 0;
    for (auto _ : state) {
        ++recipient;
        auto personal = source.personalize(JSON::Parsed(R"({"id":)" + std::to_string(recipient) +
                                                        R"(,"name":"Reader )" + std::to_string(recipient) + "\"}")
                                               .value());
        bool done = false;
        // The callback may run inside this call or later from the loop. It refers to local
        // variables, which stay in scope because the pass waits for it below.
        personal->html(resources, [&](std::string&& html, Responsive::Document::Errors const& errors) {
            bytes += html.size();
            if (!errors.empty() || html.empty()) ++failures;
            done = true;
            loop.stop();
        }, 0);
        // If the callback has already run, its stop() is past and nothing else would end the loop
        // before the timer. So the loop is entered only when an answer is still due, for at most
        // 60 seconds.
        if (!done) {
            Event::TimerWatcher timer(&loop, &guard, 60.0);
            loop.run();
        }
        // Reached with done still false only if the loop ended without an answer; that counts as a
        // failed rendering.
        if (!done) ++failures;
    }
    benchmark::DoNotOptimize(bytes);
    // A single failure marks the whole benchmark as an error, so that times from incomplete pages
    // are not taken for results.
    if (failures) state.SkipWithError("renderings failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_PerRecipientSizeCache(benchmark::State& state) { perRecipient(state, true); }
// Real time is used because this thread mostly waits while another one downloads and measures; its
// own processor time would leave that out.
BENCHMARK(BM_PerRecipientSizeCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PerRecipientWithoutSizeCache(benchmark::State& state) { perRecipient(state, false); }
BENCHMARK(BM_PerRecipientWithoutSizeCache)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
