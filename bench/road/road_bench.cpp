// The whole road as a user runs it: documents preloaded in the outbox of a private broker,
// the built server started as a child process, Debian's smtp-sink taking every message
// on port 25 of 127.0.0.13 (load.test). Reports messages per second from the server's
// start to the last result on the results queue (start-up included, also reported on
// its own), the server's CPU seconds per 1000 messages and its peak resident size; next
// to it a private Postfix relaying as many messages of the same size to the same sink.
// Runs as root inside tests/fixtures/roadns.sh, which provides the sending addresses,
// the name server and the broker:
//   unshare --net --mount bash tests/fixtures/roadns.sh build/release build/release/bench/bench_road
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fixture.h"
#include "process.h"

namespace {

std::string const program = BUILD_DIR "/src/application/postvane";
std::string const queues = POSTVANE_SOURCE_DIR "/tests/rabbit/queues.py";
std::string const publisher = POSTVANE_SOURCE_DIR "/tests/road/publish.py";

std::string value(std::string const& name) {
    std::string text = Testing::readFile(std::string(std::getenv("ROAD_BROKER")) + "/" + name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool accepts(std::string const& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// user + system seconds and the peak resident size (kB) of a running process
std::pair<double, long> usage(pid_t pid) {
    std::string stat = Testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    long peak = 0;
    std::istringstream status(Testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    return {ticks / double(::sysconf(_SC_CLK_TCK)), peak};
}

long ready(std::string const& url, std::string const& queue) {
    return std::atol(Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' state " + queue).c_str());
}

void Road(benchmark::State& state) {
    if (!std::getenv("ROAD_NAMESPACE")) {
        state.SkipWithError("run inside tests/fixtures/roadns.sh (root)");
        return;
    }
    long const n = state.range(0);
    std::size_t const size = std::size_t(state.range(1));
    std::string url = "amqp://" + value("user") + ":" + value("password") + "@127.0.0.1:" + value("port") + "/";
    static int runs = 0;
    std::string prefix = "bench" + std::to_string(++runs);
    Testing::TempDir dir;
    std::string port = Testing::capture(BUILD_DIR "/tests/support/pv-freeport");
    while (!port.empty() && port.back() == '\n') port.pop_back();
    {
        std::ofstream file(dir.file("config.txt"));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir.file(name) << ".bin\n" << name << "-log: " << dir.file(name) << ".log\n";
        file << "www-dir: " << dir.path() << "\nwww-host: localhost\nserver-id: 1\napplication-log: "
             << dir.file("app.log") << "\ndatabase-address: sqlite://" << dir.file("postvane.db")
             << "\nlock: " << dir.file("postvane.pid") << "\nsmtp-ip: 127.0.0.1\nsmtp-port: " << port
             << "\ndisable-crash-post: true\nrabbitmq-address: " << url << "\nrabbitmq-exchange: " << prefix
             << "-exchange\n";
        for (char const* queue : {"outbox", "results", "dsn", "reports", "refused", "success", "failure", "retry",
                                  "inbox", "local", "unroutable"})
            file << "rabbitmq-" << queue << ": " << prefix << "-" << queue << "\n";
    }
    std::string call = program + " --config-file " + dir.file("config.txt");
    Testing::capture(call + " --repair-database");
    {
        std::ofstream sql(dir.file("names.sql"));
        for (int i = 2; i <= 5; ++i)
            sql << "insert into mtanames (ip, name) values ('127.0.0." << i << "', 'mta" << i << ".road.test');\n";
    }
    Testing::capture("/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                     "c.executescript(open(sys.argv[2]).read()); c.commit()' " +
                     dir.file("postvane.db") + " " + dir.file("names.sql"));
    ServerTest::Process sink("/usr/sbin/smtp-sink", {"-u", "nobody", "127.0.0.13:25", "256"});

    std::vector<std::string> args{"--config-file", dir.file("config.txt")};
    // a first run declares the queues; then the documents wait in the outbox
    {
        ServerTest::Process first(program, args);
        for (int i = 0; i < 600 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.signal(SIGTERM);
        first.wait(60);
    }
    std::string body(size, 'x');
    // lines of 76 characters (the line end written as the escape of the document text)
    for (std::size_t at = 76; at < body.size(); at += 82) body.replace(at, 2, R"(\\r\\n)");
    {
        std::ofstream list(dir.file("documents.json"));
        list << "[";
        for (long i = 0; i < n; ++i)
            list << (i ? "," : "") << R"("{\"envelope\": \"sender@road.test\", \"recipient\": \"r)" << i
                 << R"(@load.test\", \"mime\": \"Subject: bench\\r\\n\\r\\n)" << body << R"(\\r\\n\"}")";
        list << "]";
    }
    Testing::capture("/usr/bin/python3 " + publisher + " '" + url + "' " + prefix + "-outbox " +
                     dir.file("documents.json"));

    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ServerTest::Process server(program, args);
        while (!accepts(port)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto deadline = start + std::chrono::minutes(10);
        while (ready(url, prefix + "-results") < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto [cpu, peak] = usage(server.pid());
        server.signal(SIGTERM);
        server.wait(120);
        state.SetIterationTime(elapsed);
        state.counters["messages_per_s"] = double(n) / elapsed;
        state.counters["startup_s"] = startup;
        state.counters["cpu_s_per_1000"] = cpu * 1000.0 / double(n);
        state.counters["peak_rss_mb"] = double(peak) / 1024.0;
        state.counters["results"] = double(ready(url, prefix + "-results"));
    }
    sink.signal(SIGTERM);
    sink.wait(10);
}

// The same messages relayed by a private Postfix (tests/fixtures/postfixrelay.sh) to the
// same sink: loaded with smtp-source while its delivery is held, then released; the time
// from the release until its queue is empty.
void Postfix(benchmark::State& state) {
    if (!std::getenv("ROAD_NAMESPACE")) {
        state.SkipWithError("run inside tests/fixtures/roadns.sh (root)");
        return;
    }
    long const n = state.range(0);
    std::string script = POSTVANE_SOURCE_DIR "/tests/fixtures/postfixrelay.sh";
    Testing::TempDir dir;
    std::string env = "POSTVANE_BUILD_DIR=" BUILD_DIR " ";
    int status = -1;
    std::string output = Testing::capture(env + "bash " + script + " start " + dir.file("postfix") + " 2>&1", &status);
    if (status != 0) {
        state.SkipWithError(("postfix: " + output).c_str());
        return;
    }
    std::string port = Testing::readFile(dir.file("postfix/port"));
    while (!port.empty() && port.back() == '\n') port.pop_back();
    ServerTest::Process sink("/usr/sbin/smtp-sink", {"-u", "nobody", "127.0.0.13:25", "256"});
    Testing::capture("/usr/sbin/smtp-source -s 20 -m " + std::to_string(n) + " -l " + std::to_string(state.range(1)) +
                     " -f sender@road.test -t r@load.test 127.0.0.1:" + port);
    auto queued = [&] {
        return std::atol(Testing::capture("bash " + script + " queued " + dir.file("postfix")).c_str());
    };
    // smtp-source returns once its sessions ended; the queue files are all there soon after
    for (int i = 0; i < 600 && queued() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto _ : state) {
        long loaded = queued();
        auto start = std::chrono::steady_clock::now();
        Testing::capture("bash " + script + " release " + dir.file("postfix") + " 2>&1");
        // the script waits a second for the reload before it flushes
        start += std::chrono::seconds(1);
        auto deadline = start + std::chrono::minutes(10);
        while (queued() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["messages_per_s"] = double(loaded) / elapsed;
        state.counters["loaded"] = double(loaded);
    }
    Testing::capture("bash " + script + " stop " + dir.file("postfix") + " 2>&1");
    sink.signal(SIGTERM);
    sink.wait(10);
}

} // namespace

// messages, body bytes
BENCHMARK(Road)->Args({2000, 2048})->Args({500, 102400})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Postfix)->Args({2000, 2048})->Args({500, 102400})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
