// Work handed from the main loop to a worker and back: round trips per second with 1
// and 4 workers, next to a plain mutex and condition-variable queue; and loading a
// 50 KB HTML message with personalisation data, next to GMime parsing the same bytes.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "base/json/value.h"
#include "config/files/file.h"
#include "config/sections/identifier.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/files/sources.h"
#include "base/toolbox/options.h"
#include "database/snapshot.h"
#include "email/message/message.h"
#include "email/loader/personalized.h"
#include "threads/reportable.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "threads/worker.h"

namespace {

// -------- round trips

struct Trip : Threads::Worker, Status::Reportable {
    // Filled in by process() with the worker that ran the job, so that report() can send the job
    // back to that same worker and the chain stays on it.
    Threads::Context* context = nullptr;
    // Hand-offs still to finish, counting the one under way. It must start at 1 or more: it is
    // unsigned, and decrementing 0 would wrap round.
    std::size_t left = 0;
    // Shared by all chains of an iteration. It is a plain counter, so every report() has to run on
    // the one thread that runs the main loop.
    std::size_t* running = nullptr;
    Tavolen::Event::Loop* main = nullptr;
    void process(Threads::Context* worker) override {
        context = worker;
        worker->report(this);
    }
    void report() override {
        // With left at 3, the first two reports transfer the job again and the third ends the
        // chain, which makes three calls of process() in total. The job must not be touched after
        // the transfer, as the worker may already have it.
        if (--left > 0) return context->transfer(this);
        if (--*running == 0) main->stop();
    }
};

std::shared_ptr<Database::Snapshot> snapshot() { return Database::emptySnapshot(); }

std::unique_ptr<Config::File> smtpConfig(int threads) {
    std::string dir = "/tmp/postvane-threads-bench";
    std::filesystem::create_directories(dir);
    {
        // The enclosing block closes the stream, so the settings are on disk before Config::File
        // is constructed below.
        std::ofstream file(Config::Sources::defaultPath("postvane", dir));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir << "/" << name << ".bin\n" << name << "-log: " << dir << "/" << name << ".log\n";
        file << "www-dir: " << dir << "\nwww-host: benchhost\n";
    }
    std::vector<std::string> args{"postvane", "--smtp-ip=127.0.0.1", "--smtp-port=0",
                                  "--smtp-threads=" + std::to_string(threads)};
    // Points into the strings of args, which must therefore stay alive and unchanged until the
    // configuration has been constructed.
    std::vector<char const*> argv;
    for (auto const& arg : args) argv.push_back(arg.c_str());
    // Ends the array with a null pointer like the argv of main(). The count passed below is
    // args.size(), which leaves it out.
    argv.push_back(nullptr);
    // a second configuration in one process takes over the log files
    Config::Log::release();
    Config::Origin origin;
    origin.directory = dir;
    origin.probe = "127.0.0.2";
    return std::make_unique<Config::File>(int(args.size()), argv.data(), origin);
}

void BM_WorkerRoundTrips(benchmark::State& state) {
    int workers = int(state.range(0));
    Tavolen::Event::ThreadLoop loop;
    auto config = smtpConfig(workers);
    Threads::Pool pool(&loop, nullptr, nullptr, *config, snapshot());
    constexpr std::size_t trips = 20000;
    for (auto _ : state) {
        // Eight chains per worker keep several jobs in flight: 8 chains of 2500 trips for 1
        // worker, 32 of 625 for 4. Both divide 20000 evenly; a worker count that does not would
        // run fewer trips than the counter reports.
        std::vector<Trip> jobs(std::size_t(workers) * 8);
        for (auto& job : jobs) {
            job.left = trips / jobs.size();
            job.main = &loop;
        }
        std::size_t running = jobs.size();
        // Every job needs its pointer, and running its full value, before the first transfer. The
        // vector is not resized afterwards, so the addresses given to the workers hold until the
        // loop has stopped.
        for (auto& job : jobs) job.running = &running;
        for (auto& job : jobs) pool.get()->transfer(&job);
        // the last chain to end stops the loop
        loop.run();
    }
    state.counters["trips/s"] = benchmark::Counter(double(state.iterations() * trips), benchmark::Counter::kIsRate);
}
// Real time is used because the work is spread over several threads, and the CPU time of the main
// thread would leave out the workers' share and the waiting.
BENCHMARK(BM_WorkerRoundTrips)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// the same round trips through plain blocking queues
void BM_MutexQueueRoundTrips(benchmark::State& state) {
    int workers = int(state.range(0));
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<int> items;
        void push(int v) {
            {
                // The inner block releases the lock before the notification, so the woken thread
                // does not run straight into a mutex that is still held.
                std::lock_guard<std::mutex> lock(mutex);
                items.push_back(v);
            }
            ready.notify_one();
        }
        int pop() {
            std::unique_lock<std::mutex> lock(mutex);
            // The condition is tested before waiting and after each wake-up, which covers items
            // pushed earlier as well as spurious wake-ups.
            ready.wait(lock, [&] { return !items.empty(); });
            int v = items.front();
            items.pop_front();
            return v;
        }
    };
    // Held by pointer because a mutex and a condition variable can be neither copied nor moved,
    // which a vector of Queue would need when it grows.
    std::vector<std::unique_ptr<Queue>> in;
    Queue back;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) in.push_back(std::make_unique<Queue>());
    // A separate loop, started when all queues exist: the threads index the vector, and adding to
    // it meanwhile could move its storage under them.
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (;;) {
                int v = in[std::size_t(w)]->pop();
                // Chain numbers are 0 or higher, so a negative value is free to serve as the
                // signal to stop.
                if (v < 0) return;
                back.push(v);
            }
        });
    }
    constexpr std::size_t trips = 20000;
    for (auto _ : state) {
        std::size_t chains = std::size_t(workers) * 8, left = trips;
        // Chain c goes to worker c % workers, and the same remainder is taken on its return, so a
        // chain stays with one worker as it does in the pool benchmark.
        for (std::size_t c = 0; c < chains; ++c) in[c % std::size_t(workers)]->push(int(c));
        // With 1 worker there are 8 chains, and the loop body runs 19992 times. The last 8 values
        // are then taken without being sent out again, which makes 20000 trips and leaves all
        // queues empty for the next iteration.
        while (left-- > chains) {
            int v = back.pop();
            in[std::size_t(v) % std::size_t(workers)]->push(v);
        }
        for (std::size_t c = 0; c < chains; ++c) back.pop();
    }
    // Each worker reads only its own queue, so each queue needs its own stop value. The joins must
    // come before the queues go out of scope, and a thread destroyed while joinable would end the
    // program.
    for (auto& queue : in) queue->push(-1);
    for (auto& thread : threads) thread.join();
    state.counters["trips/s"] = benchmark::Counter(double(state.iterations() * trips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MutexQueueRoundTrips)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// -------- loading

std::string htmlMessage() {
    // Paragraphs are added until the body reaches 50 KB, each with a {$name} to fill in. The
    // loader replaces these from the message's data; GMime reads them as ordinary text.
    std::string body = "<html><body>";
    while (body.size() < 50 * 1024) body += "<p>Dear {$name}, this is paragraph text of a newsletter.</p>\r\n";
    body += "</body></html>\r\n";
    return "From: {$sender} <news@example.com>\r\nTo: {$recipient}\r\nSubject: News for {$name}\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + body;
}

void BM_LoadPersonalised(benchmark::State& state) {
    static char const* values[] = {"max-delivertime", nullptr};
    // Both name lists end in a null pointer, so an empty list is just that pointer.
    static char const* flags[] = {nullptr};
    Tavolen::Toolbox::Options options(values, flags);
    char const* argv[] = {"postvane", nullptr};
    options.parse(1, argv);
    Config::Proxy proxy(&options);
    Config::Identifier identifier(1);
    Config::Dsn dsn(proxy);
    Config::Email email(proxy, identifier, &dsn);
    Config::Rabbit rabbit(std::map<std::string, std::string>{});
    // Built once and shared by all rounds; only loading and personalising are timed. The JSON
    // supplies the recipient, name and sender that the text refers to.
    auto message = std::make_shared<Email::Message>(
        nullptr, rabbit, email, 1700000000.0,
        Tavolen::JSON::Parsed(R"({"recipient":"r@example.com","data":{"name":"Ann","sender":"News"}})").value(), 1, 0);
    std::string text = htmlMessage();
    for (auto _ : state) {
        // Each round hands over a fresh copy of the text, and that copy is part of the measured
        // time. The memory stream on the GMime side copies its buffer too.
        Email::Personalized mail{std::string(text)};
        mail.initialize(message);
        benchmark::DoNotOptimize(mail.html());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadPersonalised)->Unit(benchmark::kMicrosecond);

void BM_GMimeParse(benchmark::State& state) {
    // The library runs a benchmark function several times while it looks for an iteration count;
    // the static makes the initialisation happen on the first call only.
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    std::string text = htmlMessage();
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
        benchmark::DoNotOptimize(parsed);
        // The parser returns null when it can't construct a message, and g_object_unref needs a
        // real object. All three references belong to this round and are released within it, or
        // memory would grow with every iteration.
        if (parsed) g_object_unref(parsed);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_GMimeParse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
