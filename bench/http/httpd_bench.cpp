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
#include "dns/core/ip.h"
#include "http/server/connection.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "httpd_support.h"

using namespace Tavolen;

namespace {

// Serves one fixed JSON body from our server and from nginx and lets wrk load each in turn. Answer
// builds the same three members as a JSON value, while nginx gets this text in its configuration,
// so a change here has to be made in both places. Each benchmark first checks for its tools, then
// starts its server outside the timed loop.
char const body[] = "{\"ok\":true,\"name\":\"postvane\",\"count\":42}";

class Answer : public Httpd::Handler {
public:
    Answer() {
        value_ = JSON::Value(fjson_type_object);
        value_.set("ok", JSON::Value(true));
        value_.set("name", JSON::Value("postvane"));
        value_.set("count", JSON::Value(42));
    }
    Httpd::Receiver* onFetch(Httpd::Connection* connection, Httpd::Header const& header) override {
        // The value is built once in the constructor and used for every answer. The request is
        // answered right here, so no receiver is returned.
        connection->response(Httpd::Features(header), value_);
        return nullptr;
    }

private:
    JSON::Value value_;
};

using Ours = HttpdBench::Ours<Answer>;
using HttpdBench::installed;

void load(benchmark::State& state, std::uint16_t port) {
    HttpdBench::wrk(state, "http://127.0.0.1:" + std::to_string(port) + "/", int(state.range(0)), int(state.range(1)), 5);
}

void BM_OurServer(benchmark::State& state) {
    if (!installed("wrk")) return state.SkipWithError("wrk is not installed");
    Ours ours;
    for (auto _ : state) load(state, ours.port);
}

void BM_Nginx(benchmark::State& state) {
    if (!installed("wrk") || !installed("nginx")) return state.SkipWithError("wrk or nginx is not installed");
    // The body goes between single quotes in nginx's configuration, so it must not contain one
    // itself.
    HttpdBench::Nginx nginx("  access_log off;\n",
                            std::string("    location / { default_type application/json; add_header cache-control "
                                        "\"no-cache\"; return 200 '") +
                                body + "'; }\n");
    if (nginx.dir().empty()) return state.SkipWithError("no temporary directory");
    for (auto _ : state) load(state, nginx.port);
}

} // namespace

// threads and keep-alive connections of wrk
BENCHMARK(BM_OurServer)->Args({2, 50})->Args({4, 200})->Iterations(1)->Unit(benchmark::kSecond);
// One iteration is enough, as each is a complete wrk run with many requests.
BENCHMARK(BM_Nginx)->Args({2, 50})->Args({4, 200})->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
