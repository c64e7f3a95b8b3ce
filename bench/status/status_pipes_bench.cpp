// Hand-over between the main loop and one worker thread: a connection slot's
// instruction -> worker -> report -> main round trip (signal bits, the worker's job
// queue and the master's report queue), in two forms: a bare pair of signal bytes
// bouncing one bit, and the whole life of a slot closed before its worker woke it
// (awake report, close instruction, closed report: two round trips, with the slot's
// construction and destruction). Next to them, in the same run, a bare SyncWatcher
// ping-pong between the same two kinds of thread.
#include <benchmark/benchmark.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "capacity/settings.h"
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/sections/sections.h"
#include "config/files/sources.h"
#include "database/snapshot.h"
#include "email/message/options.h"
#include "status/route/instructionqueue.h"
#include "status/core/mtainfo.h"
#include "status/route/pipe.h"
#include "status/route/pipeowners.h"
#include "threads/reportable.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "threads/worker.h"

namespace {

// Round trips per iteration, the same for all three benchmarks, so their trips/s figures can be
// compared.
constexpr std::size_t trips = 20000;

std::unique_ptr<Config::File> smtpConfig() {
    std::string dir = "/tmp/postvane-pipes-bench";
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the stream, and so flushes it, before Config::File is constructed
        // below.
        std::ofstream file(Config::Sources::defaultPath("postvane", dir));
        // Each name gives two lines; for "send" they are send-bin-log with the path send.bin in
        // the directory and send-log with send.log.
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir << "/" << name << ".bin\n" << name << "-log: " << dir << "/" << name << ".log\n";
        file << "www-dir: " << dir << "\nwww-host: benchhost\n";
    }
    // One SMTP thread, so there is a single worker to hand over to.
    std::vector<std::string> args{"postvane", "--smtp-ip=127.0.0.1", "--smtp-port=0", "--smtp-threads=1"};
    std::vector<char const*> argv;
    for (auto const& arg : args) argv.push_back(arg.c_str());
    // Ends the array with a null pointer as main's argv does; the count passed below leaves it
    // out.
    argv.push_back(nullptr);
    Config::Log::release();
    Config::Origin origin;
    origin.directory = dir;
    origin.probe = "127.0.0.2";
    return std::make_unique<Config::File>(int(args.size()), argv.data(), origin);
}

// one bit each way through the same signal bytes and queues as a slot's
struct Bouncer : Threads::Worker, Status::Reportable {
    // Both bits have the same value, which causes no mix-up because GO travels only in
    // `instructions` and BACK only in `reports`.
    enum Bit : std::uint8_t { GO = 2, BACK = 2 };
    Status::InstructionQueue<Bit> instructions, reports;
    // Null until the first process() call. The worker sets it before it reports, so report() finds
    // it filled.
    Threads::Context* context = nullptr;
    Tavolen::Event::Loop* main = nullptr;
    // Belongs to the main thread: the benchmark sets it before the hand-over and report() counts
    // it down.
    std::size_t left = 0;
    // Runs on the worker. It takes the waiting bits, and the result of set() decides whether the
    // main thread has to be told.
    void process(Threads::Context* worker) override {
        context = worker;
        if (instructions.take() != GO) return;
        if (reports.set(BACK)) worker->report(this);
    }
    void report() override {
        if (reports.take() != BACK) return;
        // The last report stops the loop without sending another GO. For 20 000 trips the
        // benchmark sends the first GO and report() the other 19 999, so no bit is on its way when
        // the next iteration starts.
        if (--left == 0) return main->stop();
        if (instructions.set(GO)) context->transfer(this);
    }
};

void BM_SignalBitRoundTrips(benchmark::State& state) {
    Tavolen::Event::ThreadLoop loop;
    auto config = smtpConfig();
    Threads::Pool pool(&loop, nullptr, nullptr, *config, Database::emptySnapshot());
    Bouncer bouncer;
    bouncer.main = &loop;
    for (auto _ : state) {
        bouncer.left = trips;
        // The result is not looked at: the queue is empty here, so the transfer is needed in any
        // case.
        bouncer.instructions.set(Bouncer::GO);
        pool.get()->transfer(&bouncer);
        loop.run();
    }
    state.counters["trips/s"] = benchmark::Counter(double(state.iterations() * trips), benchmark::Counter::kIsRate);
}
// Measured in wall time, since part of each trip is spent on the worker thread and the main
// thread's CPU time would leave that out. The rate is divided by the same time.
BENCHMARK(BM_SignalBitRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Route : Status::PipeRoute {
    Tavolen::Dns::IpAddress local{"127.0.0.2"}, remote{"127.0.0.3"};
    Tavolen::Dns::IpAddress const& localIp() const override { return local; }
    Tavolen::Dns::IpAddress const& remoteIp() const override { return remote; }
    bool tlsFailed() const override { return false; }
    bool usable(Email::Deliverable const&, bool) const override { return true; }
    // There are no connection limits behind these slots: each is told to close before the worker
    // first sees it.
    Smtp::Connections* connections() const override { return nullptr; }
    void onConnected(Status::Pipe*, Status::Tags const&, Tavolen::Dns::Hostname const&, bool,
                     std::shared_ptr<Status::Certificate const> const&, std::shared_ptr<Status::Cipher const> const&,
                     long) override {}
    void onIdle(Status::Pipe*, Status::Tags const&) override {}
    void onLost(Status::Pipe*, Status::Tags const&) override {}
    void onDelivered(Status::Pipe*, Status::Tags const&, std::uint64_t) override {}
    void onError(Status::Pipe*, Status::Tags const&, std::shared_ptr<Result::Failure const> const&) override {}
};

// starts the next slot when the previous one is gone
struct Node : Status::PipeNode {
    Capacity::Setting setting;
    std::size_t left = 0;
    // Has to be set before the first slot ends, because calling an empty std::function throws.
    std::function<void()> next;
    Capacity::Setting const& capacity() const override { return setting; }
    // Only a falling count matters here; a new slot's own increase is ignored.
    void pipes(int delta) override {
        if (delta < 0) next();
    }
    void reduce(std::uint32_t, int, Tavolen::JSON::Value const&) override {}
};

void BM_SlotLifeRoundTrips(benchmark::State& state) {
    Tavolen::Event::ThreadLoop loop;
    auto config = smtpConfig();
    Threads::Pool pool(&loop, nullptr, nullptr, *config, Database::emptySnapshot());
    Route route;
    Node node;
    auto mta = std::make_shared<Status::MtaInfo>(route.local, Tavolen::Dns::Error(0));
    Email::Smarthost smarthost(Tavolen::JSON::Value(), config->email().smarthost());
    Tavolen::Dns::Hostname host("mx.example.test", false);
    Threads::Context* worker = pool.get();
    // Makes a slot and lets go of it: nothing here deletes the pipe, and its end shows only as a
    // negative delta in Node::pipes. Closing comes before the transfer so that the instruction is
    // already waiting when the worker wakes.
    auto start = [&] {
        auto* pipe = new Status::Pipe(&route, &node, mta, 0, host, smarthost, {});
        pipe->close();
        worker->transfer(pipe);
    };
    // Called once per ended slot. With 10 000 lives the loop below starts the first slot and this
    // starts the other 9 999, then stops the loop on the last.
    node.next = [&] {
        if (--node.left == 0) return loop.stop();
        start();
    };
    // each life is two round trips
    constexpr std::size_t lives = trips / 2;
    for (auto _ : state) {
        node.left = lives;
        start();
        loop.run();
    }
    state.counters["trips/s"] = benchmark::Counter(double(state.iterations() * lives * 2), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SlotLifeRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

// the bare wake-up: two loops on two threads wake each other through SyncWatchers
struct Side : Tavolen::Event::SyncHandler {
    Tavolen::Event::SyncWatcher watcher;
    Side* other = nullptr;
    Tavolen::Event::Loop* loop;
    std::size_t left = 0;
    bool counting = false;
    // Atomic because the main thread sets it while the far side reads it on its own thread.
    std::atomic<bool> quit{false};
    // The watcher is declared before `loop` and so initialised first; it takes the parameter, as
    // the member has no value yet.
    explicit Side(Tavolen::Event::Loop* l) : watcher(l, this), loop(l) {}
    void onSynchronize() override {
        if (quit.load()) return loop->stop();
        // Only the near side counts. The test of `counting` comes first, so the far side never
        // touches its own `left`.
        if (counting && --left == 0) return loop->stop();
        other->watcher.synchronize();
    }
};

void BM_SyncWatcherPingPong(benchmark::State& state) {
    Tavolen::Event::ThreadLoop mainLoop;
    std::unique_ptr<Tavolen::Event::ThreadLoop> workerLoop;
    std::unique_ptr<Side> far;
    std::atomic<bool> started{false};
    Side near(&mainLoop);
    near.counting = true;
    // The far loop and its watcher are created on the thread that runs them. The flag is raised
    // last before run(), which blocks, so once the main thread sees it `far` and its link back to
    // `near` are complete.
    std::thread thread([&] {
        workerLoop = std::make_unique<Tavolen::Event::ThreadLoop>();
        far = std::make_unique<Side>(workerLoop.get());
        far->other = &near;
        started = true;
        workerLoop->run();
    });
    while (!started.load()) std::this_thread::yield();
    near.other = far.get();
    for (auto _ : state) {
        near.left = trips;
        // Starts the exchange. The near side stops at its 20 000th wake-up without answering, so
        // the far side is idle again when run() returns.
        far->watcher.synchronize();
        mainLoop.run();
    }
    // Set before the wake-up, so that the far side sees it on that wake-up and stops instead of
    // bouncing back to the near side.
    far->quit = true;
    far->watcher.synchronize();
    thread.join();
    // After the join the thread no longer uses either object. The side goes before the loop its
    // watcher is attached to.
    far.reset();
    workerLoop.reset();
    state.counters["trips/s"] = benchmark::Counter(double(state.iterations() * trips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncWatcherPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
