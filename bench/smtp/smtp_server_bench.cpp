// Confirmed messages per second through the incoming SMTP server: the sink tool's source
// client (20 sessions, and 10 next to 50; 2 KB messages) sends to a server on a worker thread, and the clock
// stops when the inbox queue on the broker holds every message; with checks off, and on
// (the spam check against a stand-in daemon on loopback that answers at once, so the
// figure shows what pausing the session for a check costs). Next to it, the same source
// run against the sink tool, which keeps nothing.
// The broker is the one of the test fixture: POSTVANE_FIXTURE_RABBITMQ names its state
// directory. POSTVANE_BENCH_MESSAGES overrides the message count (default 50000).
// Needs /usr/sbin/smtp-source and /usr/sbin/smtp-sink.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "brokersupport.h"
#include "config/files/file.h"
#include "config/sections/rabbit.h"
#include "database/snapshot.h"
#include "fixture.h"
#include "rabbit/clients/publishers.h"
#include "rabbit/common/watchers.h"
#include "settings.h"
#include "smtp/shared/connections.h"
#include "smtp/server/server.h"
#include "status/core/mtainfo.h"
#include "status/root/root.h"
#include "threads/pool.h"

namespace {

using Bench::address;
using Bench::value;

long messages() {
    char const* text = std::getenv("POSTVANE_BENCH_MESSAGES");
    return text ? std::atol(text) : 50000;
}

std::string queues(std::string const& arguments) {
    return Testing::capture("/usr/bin/python3 '" + std::string(SOURCE_DIR) + "/tests/rabbit/queues.py' '" +
                            address() + "' " + arguments + " 2>&1");
}

// ready messages of the queue
long depth(std::string const& queue) {
    std::istringstream in(queues("state " + queue));
    long count = -1;
    in >> count;
    return count;
}

unsigned short freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

pid_t spawn(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

bool source(unsigned short port, long count, long sessions = 20) {
    pid_t pid = spawn({"/usr/sbin/smtp-source", "-s", std::to_string(sessions), "-m", std::to_string(count), "-l", "2048", "-f",
                       "from@example.com", "-t", "to@example.org", "127.0.0.1:" + std::to_string(port)});
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A spam daemon that answers every request "not spam" as soon as it has read it; one
// thread per connection.
class Spamd {
public:
    Spamd() : port(freePort()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 128);
        thread_ = std::thread([this] { run(); });
    }
    ~Spamd() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    unsigned short port;

private:
    void run() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            std::thread([client] {
                char buffer[8192];
                std::size_t total = 0;
                for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;) total += std::size_t(got);
                static char const reply[] = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.1 / 5.0\r\n\r\n";
                if (total > 0) ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(client);
            }).detach();
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Names : Status::MtaData {
    std::shared_ptr<Status::MtaInfo> info(Tavolen::Dns::IpAddress const& address) const override {
        return std::make_shared<Status::MtaInfo>(address, "mx.bench.example", true);
    }
};
struct NoLimits : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};
struct Parent : Rabbit::Parent {
    void reserve(int) override {}
    void emit(Threads::Worker*) override {}
    void emit(Rabbit::Handler*, std::shared_ptr<Email::Message>&&) override {}
    void report(char const*) override {}
    void finish() override {}
};

std::shared_ptr<Database::Snapshot> emptySnapshot() {
    Database::Holder<Local::Addresses> a;
    Database::Holder<DKIM::Settings> b;
    Database::Holder<Local::DNS> c;
    Database::Holder<Capacity::Settings> d;
    Database::Holder<Local::Pools> e;
    Database::Holder<Responses::Settings> f;
    Database::Holder<Rewrites::Settings> g;
    Database::Holder<Local::Names> h;
    Database::Holder<Local::ExternalMtas> i;
    Database::Holder<Local::MxPatternGroups> j;
    Database::Holder<Local::IpRangeGroups> k;
    Database::Holder<Local::Pauses> l;
    Database::Holder<Local::Errors> m;
    Database::Holder<Local::Tokens> n;
    Database::Holder<Local::Suppressions> o;
    Database::Holder<Notifications::Settings> p;
    return std::make_shared<Database::Snapshot>(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
}

void BM_Server(benchmark::State& state) {
    if (value("port").empty()) return state.SkipWithError("POSTVANE_FIXTURE_RABBITMQ is not set");
    long const count = messages();
    std::string const inbox = "pv.bench.smtpserver";
    unsigned short const port = freePort();
    Settings settings;
    std::vector<std::string> args{"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(port),
                                  "--smtp-threads=" + std::to_string(state.range(0)), "--smtp-range=127.0.0.0/8",
                                  "--rabbitmq-address=" + address(), "--rabbitmq-inbox=" + inbox,
                                  "--rabbitmq-publishers=2",
                                  // every session comes from one address
                                  "--smtp-connections-per-client=0"};
    std::unique_ptr<Spamd> spamd;
    if (state.range(1)) {
        spamd = std::make_unique<Spamd>();
        args.insert(args.end(), {"--smtp-check=spam", "--spamassassin-host=127.0.0.1",
                                 "--spamassassin-port=" + std::to_string(spamd->port)});
    }
    auto config = settings.read(args);
    queues("declare " + inbox);
    Tavolen::Event::ThreadLoop loop, watcherLoop;
    Rabbit::Watchers watchers(&watcherLoop);
    Parent parent;
    NoLimits limits;
    Smtp::Connections connections(&loop, 100000, 100000, 100000, &limits);
    Names names;
    auto publishers = std::make_unique<Rabbit::Publishers>(&parent, watchers, nullptr, nullptr, nullptr,
                                                           config->rabbit(), config->email(), nullptr);
    Smtp::Server server(names, *config->smtp(), publishers.get());
    auto pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, emptySnapshot(), &server);
    for (auto _ : state) {
        queues("delete " + inbox);
        queues("declare " + inbox);
        auto start = std::chrono::steady_clock::now();
        if (!source(port, count, state.range(2))) state.SkipWithError("smtp-source failed");
        state.counters["source_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // every message was answered only after its confirm: the queue holds them all
        long held = depth(inbox);
        for (int i = 0; i < 600 && held < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            held = depth(inbox);
        }
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["held"] = double(held);
    }
    state.counters["msgs/s"] = benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
    publishers.reset();
    pool.reset();
    queues("delete " + inbox);
}
BENCHMARK(BM_Server)
    ->ArgsProduct({{1, 4}, {0, 1}, {20}})
    ->ArgNames({"threads", "checks", "sessions"})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
// Many sessions at once, side by side: a server that keeps up with 10 must keep up with
// 50 (a short listen queue made clients wait for SYN retransmissions).
BENCHMARK(BM_Server)
    ->ArgsProduct({{1}, {0}, {10, 50}})
    ->ArgNames({"threads", "checks", "sessions"})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// the same source against the sink tool, which answers at once and keeps nothing
void BM_Sink(benchmark::State& state) {
    long const count = messages();
    unsigned short const port = freePort();
    std::vector<std::string> args{"/usr/sbin/smtp-sink"};
    if (::geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    args.insert(args.end(), {"127.0.0.1:" + std::to_string(port), "100"});
    pid_t sink = spawn(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto _ : state)
        if (!source(port, count)) state.SkipWithError("smtp-source failed");
    ::kill(sink, SIGTERM);
    ::waitpid(sink, nullptr, 0);
    state.counters["msgs/s"] = benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sink)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
