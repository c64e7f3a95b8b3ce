// Keep-alive requests per second for a small JSON answer: wrk on loopback against our
// server (one event loop) and against nginx (one worker) serving the same body.
// Needs wrk and nginx installed; a missing one skips its benchmark.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "dns/ip.h"
#include "http/server/connection.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "httpd_support.h"

using namespace Tavolen;

namespace {

// Runs the same external load against two servers, one after the other. Each benchmark checks for
// the programs it needs, starts a server on a loopback port and passes that port to load(), which
// runs wrk, picks the figures out of its text output and stores them as counters. Our server runs
// on a thread of this process, nginx in a child process with a configuration written for the run.
// nginx returns the text below while Answer builds its value from the same three members, so a
// change to one has to be made in the other.
char const body[] = "{\"ok\":true,\"name\":\"postvane\",\"count\":42}";

class Answer : public Httpd::Handler {
public:
    Answer() {
        // Built once here, so a request doesn't pay for putting the value together.
        value_ = JSON::Value(fjson_type_object);
        value_.set("ok", JSON::Value(true));
        value_.set("name", JSON::Value("postvane"));
        value_.set("count", JSON::Value(42));
    }
    Httpd::Receiver* onFetch(Httpd::Connection* connection, Httpd::Header const& header) override {
        connection->response(Httpd::Features(header), value_);
        // The answer needs nothing from a request body, so there is no receiver to hand back.
        return nullptr;
    }

private:
    JSON::Value value_;
};

using Ours = HttpdBench::Ours<Answer>;
using HttpdBench::freePort;
using HttpdBench::installed;

// runs wrk and puts requests/s and the latency percentiles into the counters
void load(benchmark::State& state, std::uint16_t port) {
    // Args({2, 50}) gives "wrk -t2 -c50 -d5s": two threads sharing 50 connections for five
    // seconds. The 2>&1 brings error text into output as well, where the last line of load() can
    // report it.
    std::string command = "wrk -t" + std::to_string(state.range(0)) + " -c" + std::to_string(state.range(1)) +
                          " -d5s --latency http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        pclose(pipe);
    }
    // Brings wrk's mixed units to milliseconds: 850us becomes 0.85, 1.20s becomes 1200, and ms
    // stays as it is.
    auto seconds = [](std::string const& number, std::string const& unit) {
        double value = std::stod(number);
        return unit == "us" ? value / 1e3 : unit == "s" ? value * 1e3 : value;
    };
    std::smatch match;
    if (std::regex_search(output, match, std::regex("Requests/sec:\\s+([0-9.]+)")))
        state.counters["requests/s"] = std::stod(match[1]);
    for (char const* percentile : {"50", "99"}) {
        std::regex latency(std::string("\\s") + percentile + "%\\s+([0-9.]+)(us|ms|s)");
        if (std::regex_search(output, match, latency))
            state.counters[std::string("p") + percentile + " ms"] = seconds(match[1], match[2]);
    }
    // wrk prints this line only if there were such responses, so a run without them has no errors
    // counter.
    if (std::regex_search(output, match, std::regex("Non-2xx or 3xx responses: (\\d+)")))
        state.counters["errors"] = std::stod(match[1]);
    // Without a rate wrk didn't finish a run, and whatever it printed becomes the error message.
    if (!state.counters.count("requests/s")) state.SkipWithError(output.c_str());
}

void BM_OurServer(benchmark::State& state) {
    if (!installed("wrk")) return state.SkipWithError("wrk is not installed");
    Ours ours;
    for (auto _ : state) load(state, ours.port);
}

void BM_Nginx(benchmark::State& state) {
    if (!installed("wrk") || !installed("nginx")) return state.SkipWithError("wrk or nginx is not installed");
    char directory[] = "/tmp/httpd-bench-XXXXXX";
    if (!mkdtemp(directory)) return state.SkipWithError("no temporary directory");
    std::string dir = directory;
    std::uint16_t port = freePort();
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before nginx starts.
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location / { default_type application/json; add_header cache-control \"no-cache\"; return 200 '"
        << body << "'; }\n  }\n}\n";
    pid_t child = fork();
    if (child == 0) {
        // "daemon off;" keeps nginx in the foreground, so the pid from fork() is the one that
        // kill() and waitpid() need below.
        execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-g", "daemon off;",
               static_cast<char*>(nullptr));
        // Reached only if exec failed; _exit() leaves without running the exit handlers copied
        // from the parent.
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto _ : state) load(state, port);
    kill(child, SIGTERM);
    // The directory goes only after nginx has ended, since its pid file and error log are in
    // there.
    waitpid(child, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

// threads and keep-alive connections of wrk
BENCHMARK(BM_OurServer)->Args({2, 50})->Args({4, 200})->Iterations(1)->Unit(benchmark::kSecond);
// One iteration already lasts wrk's five seconds, and load() overwrites its counters, so further
// ones would replace the earlier figures.
BENCHMARK(BM_Nginx)->Args({2, 50})->Args({4, 200})->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
