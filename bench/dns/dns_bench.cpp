// Lookups per second and latency of the resolver library for 10,000 distinct
// names against a private dnsmasq on 127.53.200.1:53, next to c-ares asking the
// same server the same questions. Binding port 53 needs root.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <ares.h>
#include <arpa/nameser.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "base/event/loop.h"
#include "dns/core/context.h"
#include "dns/core/message.h"

extern char** environ;

namespace {

constexpr char const* address = "127.53.200.1";
constexpr int names = 10000;

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

std::string name(int i) {
    return "host" + std::to_string(i) + ".bench.example";
}

// dnsmasq with a hosts file of all names, for the whole run
class Server {
public:
    Server() {
        char pattern[] = "/tmp/pv-dns-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        // dnsmasq reads the hosts file after it gave up its privileges
        chmod(dir_.c_str(), 0755);
        std::ofstream hosts(dir_ + "/hosts");
        for (int i = 0; i < names; ++i)
            hosts << "10." << (i >> 16 & 255) << '.' << (i >> 8 & 255) << '.' << (i & 255) << ' ' << name(i) << '\n';
        hosts.close();
        chmod((dir_ + "/hosts").c_str(), 0644);
        std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=",
                                         "--no-resolv", "--no-hosts", "--bind-interfaces", "--port", "53",
                                         "--listen-address", address, "--addn-hosts=" + dir_ + "/hosts",
                                         "--cache-size=10000", "--log-facility=" + dir_ + "/log"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start dnsmasq");
        usleep(500000);
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::remove((dir_ + "/hosts").c_str());
        std::remove((dir_ + "/log").c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

Server& server() {
    static Server instance;
    return instance;
}

struct Stats {
    std::vector<double> latencies;
    int failures = 0;
    void report(benchmark::State& state, double elapsed) {
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double q) {
            return latencies.empty() ? 0.0 : latencies[std::size_t(q * double(latencies.size() - 1))];
        };
        double sum = 0;
        for (double l : latencies) sum += l;
        state.counters["lookups/s"] = benchmark::Counter(double(names) / elapsed);
        state.counters["latency_avg_ms"] = latencies.empty() ? 0 : 1000 * sum / double(latencies.size());
        state.counters["latency_p50_ms"] = 1000 * at(0.5);
        state.counters["latency_p99_ms"] = 1000 * at(0.99);
        state.counters["latency_max_ms"] = latencies.empty() ? 0 : 1000 * latencies.back();
        state.counters["failures"] = failures;
    }
};

// Keeps up to a given number of lookups submitted, as the c-ares loop below does,
// so that latency counts from the submission of each lookup in both.
class Driver : public DNS::Handler {
public:
    Driver(Tavolen::Event::Loop* loop, DNS::Context* context, Stats* stats, long window)
        : loop_(loop), context_(context), stats_(stats), window_(window), started_(names) {}

    void top() {
        while (next_ < names && next_ - done_ < window_) {
            started_[std::size_t(next_)] = now();
            context_->query(name(int(next_)).c_str(), ns_t_a, DNS::Bits(0), this);
            ++next_;
        }
    }
    // the operations of one context are told apart by their order of submission
    void onReceived(DNS::Operation const* operation, DNS::Response const& response) override {
        if (response.rcode() != 0 || response.records(ns_s_an) == 0) ++stats_->failures;
        finish(operation, response.questions() ? indexOf(response) : -1);
    }
    void onTimeout(DNS::Operation const* operation) override {
        ++stats_->failures;
        finish(operation, -1);
    }

private:
    static long indexOf(DNS::Response const& response) {
        DNS::Question question(response, 0);
        return std::atol(question.name() + 4);
    }
    void finish(DNS::Operation const*, long index) {
        double started = index >= 0 && index < names ? started_[std::size_t(index)] : started_[std::size_t(done_)];
        stats_->latencies.push_back(now() - started);
        if (++done_ == names) return loop_->stop();
        top();
    }

    Tavolen::Event::Loop* loop_;
    DNS::Context* context_;
    Stats* stats_;
    long window_;
    long next_ = 0;
    long done_ = 0;
    std::vector<double> started_;
};

void Postvane(benchmark::State& state) {
    server();
    for (auto _ : state) {
        Tavolen::Event::ThreadLoop loop;
        DNS::LibEv libev(loop.loop());
        DNS::Context context(&libev, false);
        context.nameservers({DNS::Ip(address)});
        context.interval(1.0);
        context.timeout(2.0);
        context.attempts(2);
        context.capacity(32768);
        context.sockets(4);
        Stats stats;
        Driver driver(&loop, &context, &stats, state.range(0));
        double start = now();
        driver.top();
        loop.run();
        stats.report(state, now() - start);
    }
}

struct AresRequest {
    Stats* stats;
    int* left;
    double started;
};

void aresDone(void* arg, int status, int, unsigned char*, int) {
    auto* request = static_cast<AresRequest*>(arg);
    if (status != ARES_SUCCESS) ++request->stats->failures;
    request->stats->latencies.push_back(now() - request->started);
    --*request->left;
}

void Cares(benchmark::State& state) {
    server();
    ares_library_init(ARES_LIB_INIT_ALL);
    for (auto _ : state) {
        ares_channel channel;
        ares_options options{};
        options.timeout = 1000;
        options.tries = 2;
        options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS) != ARES_SUCCESS) {
            state.SkipWithError("ares_init_options failed");
            break;
        }
        ares_set_servers_csv(channel, address);
        Stats stats;
        int left = names;
        std::vector<AresRequest> requests(names, AresRequest{&stats, &left, 0});
        std::vector<std::string> list;
        for (int i = 0; i < names; ++i) list.push_back(name(i));
        double start = now();
        // as many in flight as the resolver library's capacity
        int next = 0;
        auto top = [&] {
            while (next < names && (next - (names - left)) < state.range(0)) {
                requests[std::size_t(next)].started = now();
                ares_query(channel, list[std::size_t(next)].c_str(), ns_c_in, ns_t_a, aresDone, &requests[std::size_t(next)]);
                ++next;
            }
        };
        top();
        while (left > 0) {
            fd_set readers, writers;
            FD_ZERO(&readers);
            FD_ZERO(&writers);
            int nfds = ares_fds(channel, &readers, &writers);
            timeval tv, *tvp = ares_timeout(channel, nullptr, &tv);
            select(nfds, &readers, &writers, nullptr, tvp);
            ares_process(channel, &readers, &writers);
            top();
        }
        stats.report(state, now() - start);
        ares_destroy(channel);
    }
    ares_library_cleanup();
}

} // namespace

BENCHMARK(Postvane)->Arg(1024)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Cares)->Arg(1024)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
