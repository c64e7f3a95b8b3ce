// Set+get round trips through a store thread (in-memory engine) from one or four
// references on loops of their own, with identity and gzip values of 1 KB and 100 KB;
// next to the floors: the same round trips as a plain mutex and condition-variable
// hand-over, and zlib deflate and inflate of the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include "base/event/loop.h"
#include "nosql/connection.h"
#include "nosql/memory.h"
#include "nosql/reference.h"
#include "nosql/threadconnection.h"

using namespace Tavolen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int roundTrips = 200;  // per reference and iteration

std::string value(std::size_t size) {
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i)
        text += "Dear customer " + std::to_string(i * 2654435761u % 100000) + ", your order has shipped.\r\n";
    return text.substr(0, size);
}

// Runs the iterations: each starts one thread per reference, which does its round
// trips and returns their latencies (microseconds); reports operations/s, p50 and p99.
void measure(benchmark::State& state, int references, std::function<std::vector<double>(int)> const& client) {
    std::vector<double> latencies;
    double seconds = 0, operations = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        std::vector<std::thread> threads;
        std::vector<std::vector<double>> measured(references);
        for (int r = 0; r < references; ++r) threads.emplace_back([&, r] { measured[r] = client(r); });
        for (auto& thread : threads) thread.join();
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        operations += 2.0 * roundTrips * references;
        for (auto& m : measured) latencies.insert(latencies.end(), m.begin(), m.end());
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["ops_per_s"] = seconds > 0 ? operations / seconds : 0;
}

// One reference on its own loop: set, then get, then the next set, until done.
class Client : public NoSql::Handler {
public:
    Client(NoSql::Connection* connection, std::string const& data, std::string key)
        : data_(data), key_(std::move(key)), reference_(connection, &loop_) {}

    void run() {
        next();
        loop_.run();
    }
    std::vector<double> latencies;

private:
    void next() {
        // the reference's wake-up keeps the loop running: stop it when done
        if (done_ == roundTrips) return loop_.stop();
        start_ = Clock::now();
        reference_.set(key_, data_.data(), data_.size(), 3600, this);
    }
    void onStored(NoSql::Reference* reference, std::string const& key) override { reference->get(key, this); }
    void onFound(NoSql::Reference*, std::string const&, std::string&& value) override {
        if (value.size() != data_.size()) std::abort();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start_).count());
        ++done_;
        next();
    }
    void onNotStored(NoSql::Reference*, std::string const&) override { std::abort(); }
    void onNotFound(NoSql::Reference*, std::string const&) override { std::abort(); }

    std::string const& data_;
    std::string key_;
    Event::ThreadLoop loop_;
    NoSql::Reference reference_;
    int done_ = 0;
    Clock::time_point start_;
};

// args: value size, gzip (0/1), references
void BM_StoreRoundTrip(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    NoSql::Encoding encoding(state.range(1) ? NoSql::Encoding::gzip : NoSql::Encoding::identity);
    int references = static_cast<int>(state.range(2));
    std::string data = value(size);
    NoSql::Connection connection(
        NoSql::ThreadConnection<NoSql::Memory::Connection>::factory("memory://bench", encoding));
    measure(state, references, [&](int r) {
        Client client(&connection, data, "key" + std::to_string(r));
        client.run();
        return std::move(client.latencies);
    });
}

// The floor of the hand-over: the same round trips to one worker through a plain
// mutex and condition variable each way, the worker copying the value in and out.
class PlainWorker {
public:
    PlainWorker() : thread_([this] { run(); }) {}
    ~PlainWorker() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    struct Request {
        bool set;
        std::string key;
        std::string const* data;
        std::string answer;
        bool done = false;
        std::mutex mutex;
        std::condition_variable ready;
    };

    void call(Request& request) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(&request);
        }
        wake_.notify_all();
        std::unique_lock<std::mutex> lock(request.mutex);
        request.ready.wait(lock, [&] { return request.done; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::deque<Request*> batch;
            batch.swap(queue_);
            lock.unlock();
            for (Request* request : batch) {
                if (request->set) values_[request->key] = *request->data;
                else request->answer = values_[request->key];
                std::lock_guard<std::mutex> guard(request->mutex);
                request->done = true;
                request->ready.notify_all();
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request*> queue_;
    bool stop_ = false;
    std::unordered_map<std::string, std::string> values_;
    std::thread thread_;
};

// args: value size, references
void BM_PlainHandOver(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    int references = static_cast<int>(state.range(1));
    std::string data = value(size);
    PlainWorker worker;
    measure(state, references, [&](int r) {
        std::string key = "key" + std::to_string(r);
        std::vector<double> latencies;
        for (int i = 0; i < roundTrips; ++i) {
            auto start = Clock::now();
            PlainWorker::Request set{true, key, &data};
            worker.call(set);
            PlainWorker::Request get{false, key, nullptr};
            worker.call(get);
            if (get.answer.size() != size) std::abort();
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return latencies;
    });
}

// The floor of the encoding: one gzip deflate and one inflate of the value (zlib
// linked directly), as one round trip does them.
void BM_ZlibDeflateInflate(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::string data = value(size);
    std::string packed(compressBound(size) + 64, '\0'), unpacked(size, '\0');
    for (auto _ : state) {
        z_stream d{};
        deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        d.next_in = reinterpret_cast<Bytef*>(data.data());
        d.avail_in = static_cast<uInt>(size);
        d.next_out = reinterpret_cast<Bytef*>(packed.data());
        d.avail_out = static_cast<uInt>(packed.size());
        deflate(&d, Z_FINISH);
        std::size_t length = packed.size() - d.avail_out;
        deflateEnd(&d);
        z_stream i{};
        inflateInit2(&i, 31);
        i.next_in = reinterpret_cast<Bytef*>(packed.data());
        i.avail_in = static_cast<uInt>(length);
        i.next_out = reinterpret_cast<Bytef*>(unpacked.data());
        i.avail_out = static_cast<uInt>(unpacked.size());
        if (inflate(&i, Z_FINISH) != Z_STREAM_END) std::abort();
        inflateEnd(&i);
        benchmark::DoNotOptimize(unpacked.data());
        state.counters["ratio"] = double(size) / double(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

} // namespace

BENCHMARK(BM_StoreRoundTrip)
    ->ArgNames({"bytes", "gzip", "refs"})
    ->ArgsProduct({{1024, 102400}, {0, 1}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainHandOver)
    ->ArgNames({"bytes", "refs"})
    ->ArgsProduct({{1024, 102400}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflateInflate)->ArgName("bytes")->Arg(1024)->Arg(102400)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
