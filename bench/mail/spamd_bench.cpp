// Spam checks per second and their latency with 1, 16 and 64 requests in flight,
// against a private spamd, next to spamc checking the same message against the same
// daemon. Start the daemon first and name its state directory:
//   bash tests/fixtures/spamd.sh start /tmp/spamd
//   POSTVANE_FIXTURE_SPAMD=/tmp/spamd build/release/bench/bench_spamd
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "mail/spamassassin.h"

namespace {

std::string const message =
    "From: sender@example.org\r\nTo: rcpt@example.net\r\nSubject: quarterly figures\r\n"
    "Message-ID: <1@example.org>\r\nDate: Wed, 16 Dec 2026 08:00:00 +0000\r\n\r\n"
    "Hello,\r\n\r\nplease find the figures of the quarter below.\r\n\r\nRegards\r\n";

// Returns the first line of a file in the state directory. A missing variable and an unreadable
// file both give an empty string, which daemonPort() turns into 0.
std::string value(char const* name) {
    char const* dir = std::getenv("POSTVANE_FIXTURE_SPAMD");
    if (!dir) return {};
    std::ifstream in(std::string(dir) + "/" + name);
    std::string text;
    std::getline(in, text);
    return text;
}

// Declared early because daemonPort() calls it, while its body needs the Driver class further
// down.
void warmUp(int port);

// joins the daemon's namespace once, on the benchmark thread, and warms the daemon up
// (its first checks after a start take seconds)
int daemonPort() {
    // The result is kept, a failure included: after a 0 later calls don't try again.
    static int port = [] {
        std::string ns = value("netns");
        std::string text = value("port");
        if (ns.empty() || text.empty()) return 0;
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return 0;
        ::close(fd);
        int number = std::stoi(text);
        // Gets the port as an argument because it runs inside the initializer of the static;
        // calling daemonPort() from there would enter that initializer again.
        warmUp(number);
        return number;
    }();
    return port;
}

using Clock = std::chrono::steady_clock;

// keeps `inflight` checks running until `total` have ended
class Driver : public Tavolen::SpamAssassin::Handler {
public:
    // Starts the first checks; each one that ends starts the next. With 16 in flight and 64 in
    // total, 16 start here and 48 from done(). The client is handed this object as its handler, so
    // the driver has to stay alive until loop.run() returns.
    Driver(Tavolen::SpamAssassin::Client& client, int inflight, int total)
        : client_(client), total_(total) {
        for (int i = 0; i < inflight && started_ < total_; ++i) start();
    }
    double latency = 0;
    int errors = 0;

private:
    void start() {
        // Stored before the check is issued, so the time includes all of the client's work and
        // done() finds an entry.
        starts_.push_back(Clock::now());
        ++started_;
        client_.check(message.data(), message.size(), this);
    }
    void done() {
        // Checks may end in another order than they started, but the sum stays right once all have
        // ended. Starts at 0 and 1 with ends at 5 and 3 really take 5 + 2 = 7; paired by order of
        // ending they give 3 + 4 = 7.
        latency += std::chrono::duration<double>(Clock::now() - starts_[ended_]).count();
        ++ended_;
        if (started_ < total_) start();
    }
    void onChecked(Tavolen::SpamAssassin::Client const*, bool, float, float) override { done(); }
    void onError(Tavolen::SpamAssassin::Client const*, char const*) override {
        // A failed check also counts as ended, so the driver still reaches its total; the
        // benchmark looks at the count afterwards.
        ++errors;
        done();
    }

    Tavolen::SpamAssassin::Client& client_;
    int total_;
    int started_ = 0;
    int ended_ = 0;
    std::vector<Clock::time_point> starts_;
};

void warmUp(int port) {
    Tavolen::Event::ThreadLoop loop;
    Tavolen::SpamAssassin::Client client(&loop, DNS::Ip("127.0.0.1"), std::uint16_t(port));
    // Three rounds of 16 checks, 8 at a time. Their results are ignored.
    for (int round = 0; round < 3; ++round) {
        Driver driver(client, 8, 16);
        loop.run();
    }
}

void OurClient(benchmark::State& state) {
    int port = daemonPort();
    if (!port) return state.SkipWithError("no private spamd (POSTVANE_FIXTURE_SPAMD)");
    int inflight = int(state.range(0));
    // Four checks per slot, as many as each process slot does in the spamc run.
    int total = inflight * 4;
    Tavolen::Event::ThreadLoop loop;
    Tavolen::SpamAssassin::Client client(&loop, DNS::Ip("127.0.0.1"), std::uint16_t(port));
    double latency = 0;
    for (auto _ : state) {
        Driver driver(client, inflight, total);
        loop.run();
        if (driver.errors) return state.SkipWithError("checks failed");
        latency += driver.latency;
    }
    state.SetItemsProcessed(state.iterations() * total);
    state.counters["latency_ms"] = 1000 * latency / double(state.iterations() * total);
}
// Real time is used because the work happens in the daemon and CPU time of this thread would miss
// the waiting.
BENCHMARK(OurClient)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `inflight` spamc processes, each checking the message `each` times in a row
void Spamc(benchmark::State& state) {
    int port = daemonPort();
    if (!port) return state.SkipWithError("no private spamd (POSTVANE_FIXTURE_SPAMD)");
    int inflight = int(state.range(0));
    int each = 4;
    // mkstemp() replaces the X characters in place, so this has to be a writable array.
    char path[] = "/tmp/pv-spamd-bench-XXXXXX";
    int fd = ::mkstemp(path);
    (void)!::write(fd, message.data(), message.size());
    ::close(fd);
    std::string portText = std::to_string(port);
    double latency = 0;
    for (auto _ : state) {
        std::vector<pid_t> children;
        for (int i = 0; i < inflight; ++i) {
            // One child per slot. It forks its spamc processes one after the other and waits for
            // each, which keeps one check per slot in flight.
            pid_t pid = ::fork();
            if (pid == 0) {
                for (int n = 0; n < each; ++n) {
                    pid_t one = ::fork();
                    if (one == 0) {
                        // Each process opens the file itself and so has its own read position; a
                        // descriptor inherited from the parent would share one offset among all of
                        // them.
                        int in = ::open(path, O_RDONLY);
                        int null = ::open("/dev/null", O_WRONLY);
                        ::dup2(in, 0);
                        ::dup2(null, 1);
                        ::execlp("spamc", "spamc", "-d", "127.0.0.1", "-p", portText.c_str(), "-c", nullptr);
                        ::_exit(127);
                    }
                    int status = 0;
                    ::waitpid(one, &status, 0);
                }
                ::_exit(0);
            }
            children.push_back(pid);
        }
        auto begin = Clock::now();
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        // Every slot is busy for the whole batch, so its duration counts once per slot. If 16
        // slots need 0.2 s, 3.2 s divided by 64 checks gives 50 ms.
        latency += std::chrono::duration<double>(Clock::now() - begin).count() * inflight;
    }
    ::unlink(path);
    state.SetItemsProcessed(state.iterations() * inflight * each);
    state.counters["latency_ms"] = 1000 * latency / double(state.iterations() * inflight * each);
}
BENCHMARK(Spamc)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
