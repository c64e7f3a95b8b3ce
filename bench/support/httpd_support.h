#pragma once
// What the HTTP server benchmarks share: our server on a loop thread of its own, a free
// loopback port, whether a program is installed, a wrk run into the counters and a
// private nginx.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "http/server/server.h"

namespace HttpdBench {

using namespace Tavolen;

// the server with a handler of type Site on 127.0.0.1 until the object goes
template <class Site>
class Ours : public Event::SyncHandler {
public:
    Ours() : stop_(&loop_, this), server_(&loop_, nullptr, &site_, 0) {
        server_.listen(DNS::Ip("127.0.0.1"), 0, false);
        port = server_.port(false);
        thread_ = std::thread([this] { loop_.run(); });
    }
    virtual ~Ours() {
        stop_.synchronize();
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    void onSynchronize() override {
        server_.close();
        loop_.stop();
    }
    Event::ThreadLoop loop_;
    Site site_;
    Event::SyncWatcher stop_;
    Httpd::Server server_;
    std::thread thread_;
};

inline std::uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool installed(char const* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// runs wrk with keep-alive against the URL and puts requests/s, the p50 and p99 latency
// (ms) and the count of other than 2xx/3xx answers into the counters; no figure skips
// the benchmark with wrk's output
inline void wrk(benchmark::State& state, std::string const& url, int threads, int connections, int seconds) {
    std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                          std::to_string(seconds) + "s --latency " + url + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        pclose(pipe);
    }
    auto milliseconds = [](std::string const& number, std::string const& unit) {
        double value = std::stod(number);
        return unit == "us" ? value / 1e3 : unit == "s" ? value * 1e3 : value;
    };
    std::smatch match;
    if (std::regex_search(output, match, std::regex("Requests/sec:\\s+([0-9.]+)")))
        state.counters["requests/s"] = std::stod(match[1]);
    for (char const* percentile : {"50", "99"}) {
        std::regex latency(std::string("\\s") + percentile + "%\\s+([0-9.]+)(us|ms|s)");
        if (std::regex_search(output, match, latency))
            state.counters[std::string("p") + percentile + " ms"] = milliseconds(match[1], match[2]);
    }
    if (std::regex_search(output, match, std::regex("Non-2xx or 3xx responses: (\\d+)")))
        state.counters["errors"] = std::stod(match[1]);
    if (!state.counters.count("requests/s")) state.SkipWithError(output.c_str());
}

// nginx with one worker on a free port of 127.0.0.1, its "http" block given (without
// the listener, which is added to its one "server" block), until the object goes
class Nginx {
public:
    // http: lines of the http block before the server block; server: lines inside it
    Nginx(std::string const& http, std::string const& server) {
        char directory[] = "/tmp/httpd-bench-nginx-XXXXXX";
        if (!mkdtemp(directory)) return;
        dir_ = directory;
        port = freePort();
        std::ofstream(dir_ + "/nginx.conf")
            << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
            << "events { worker_connections 4096; }\n"
            << "http {\n" << http << "  server {\n    listen 127.0.0.1:" << port << ";\n" << server << "  }\n}\n";
        child_ = fork();
        if (child_ == 0) {
            execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-g", "daemon off;",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Nginx(Nginx const&) = delete;
    Nginx& operator=(Nginx const&) = delete;
    ~Nginx() {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            waitpid(child_, nullptr, 0);
        }
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // its working directory (configuration, pid file, error log)
    std::string const& dir() const { return dir_; }
    std::uint16_t port = 0;

private:
    std::string dir_;
    pid_t child_ = -1;
};

} // namespace HttpdBench
