// SPF checks per second for typical records (an ip4 list, an include chain of
// three records, an mx term) against a private dnsmasq on 127.53.201.1:53.
// Each iteration runs 64 checks side by side on one resolver (with hundreds in
// flight the server drops datagrams and retries dominate). Binding
// port 53 needs root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/resolver.h"

// Measures how many SPF checks a second the resolver completes. Each benchmark passes a domain, a
// client address and the expected result to check(), which starts the shared dnsmasq child if
// needed and times Checks::run(). run() issues a batch and enters the event loop; onResolved()
// counts the answers down and stops the loop at the last one. The server lives until the program
// exits, while loop, resolver and counters are new for each check() call.
extern char** environ;

namespace {

constexpr char const* address = "127.53.201.1";
constexpr int batch = 64;

class Server {
public:
    Server() {
        std::vector<std::string> args = {
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--no-resolv", "--no-hosts",
            "--bind-interfaces", "--port", "53", "--listen-address", address, "--local=/bench.test/",
            "--log-facility=/dev/null",
            "--txt-record=list.bench.test,v=spf1 ip4:192.0.2.0/24 ip4:198.51.100.0/24 ip4:203.0.113.0/24 "
            "ip4:10.1.0.0/16 ip4:10.2.0.0/16 -all",
            "--txt-record=chain.bench.test,v=spf1 include:chain2.bench.test -all",
            "--txt-record=chain2.bench.test,v=spf1 include:chain3.bench.test -all",
            "--txt-record=chain3.bench.test,v=spf1 ip4:10.3.0.0/16 -all",
            "--txt-record=mx.bench.test,v=spf1 mx -all", "--mx-host=mx.bench.test,mail1.bench.test,10",
            "--mx-host=mx.bench.test,mail2.bench.test,20", "--host-record=mail1.bench.test,10.4.0.1",
            "--host-record=mail2.bench.test,10.4.0.2"};
        std::vector<char*> argv;
        // argv only borrows the strings' buffers, so args must stay alive and unchanged until the
        // spawn; the list has to end in a null pointer.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start dnsmasq");
        // The spawn returns without waiting for dnsmasq to listen, so give it half a second before
        // the first query.
        usleep(500000);
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

Server& server() {
    // Started by the first call and stopped at exit; if the constructor throws, the next call
    // tries again.
    static Server instance;
    return instance;
}

class Checks : public Tavolen::Dns::Handler, public Tavolen::Event::TimerHandler {
public:
    Checks() {
        resolver_.nameservers({DNS::Ip(address)});
        resolver_.timeout(2.0);
        resolver_.interval(0.5);
        resolver_.attempts(2);
    }

    // runs a batch of checks of the domain; false when one did not pass or fail as expected
    bool run(char const* domain, char const* client, char const* expected) {
        expected_ = expected;
        outstanding_ = batch;
        wrong_ = 0;
        std::string sender = std::string("user@") + domain;
        DNS::Ip ip(client);
        for (int i = 0; i < batch; ++i) resolver_.spfcheck("bench.example", ip, "helo.example", sender.c_str(), this);
        // Bounds the wait: when it expires, the loop stops with outstanding_ above zero and run()
        // returns false.
        Tavolen::Event::TimerWatcher guard(&loop_, this, 30.0);
        loop_.run();
        return outstanding_ == 0 && wrong_ == 0;
    }

    void onResolved(char const*, char const* result) override {
        if (std::string(result) != expected_) ++wrong_;
        if (--outstanding_ == 0) loop_.stop();
    }
    void onExpired() override { loop_.stop(); }

private:
    // Declared before resolver_, which takes its address and so must be built after it and
    // destroyed before it.
    Tavolen::Event::ThreadLoop loop_;
    Tavolen::Dns::Resolver resolver_{&loop_, false};
    std::string expected_;
    int outstanding_ = 0;
    int wrong_ = 0;
};

void check(benchmark::State& state, char const* domain, char const* client, char const* expected) {
    server();
    Checks checks;
    for (auto _ : state)
        if (!checks.run(domain, client, expected)) {
            state.SkipWithError("a check did not give the expected result");
            break;
        }
    // Counts checks, not batches: 10 iterations give 640 items.
    state.SetItemsProcessed(state.iterations() * batch);
}

void Ip4List(benchmark::State& state) { check(state, "list.bench.test", "10.2.3.4", "pass"); }
void IncludeChain(benchmark::State& state) { check(state, "chain.bench.test", "10.3.3.4", "pass"); }
void Mx(benchmark::State& state) { check(state, "mx.bench.test", "10.4.0.2", "pass"); }

} // namespace

// Wall-clock time, because much of the work happens in the dnsmasq process, which this process's
// CPU time leaves out.
BENCHMARK(Ip4List)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IncludeChain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
