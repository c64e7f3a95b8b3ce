// The management web server under wrk with 100 keep-alive connections (2 threads, 5 s):
// GET /start, which the web thread hands to the main loop and the main loop answers (the
// hop of every view of the running server), and a 10 KB file of the web directory; next
// to nginx (one worker) serving the same file from the same directory in the same run.
// Both servers write an access log line per request. Each row gives requests/s and the
// p50 and p99 latency; the last row our file requests per second over nginx's.
// The server is the one of the tests (tests/web/stage.h): SQLite sessions, a recording
// host and a "main loop" on a thread of its own. Needs wrk and nginx; run on loopback.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <ctime>
#include <fstream>
#include <string>
#include "base/json/value.h"
#include "httpd_support.h"
#include "stage.h"
#include "web/request/connection.h"
#include "web/context/context.h"

namespace {

using HttpdBench::installed;
constexpr int connections = 100;

// the start object as the main loop builds it (a stand-in for the program's row: the
// start time of the application, here the bench's, and the version)
double const started = double(std::time(nullptr));

void start(Web::Context* context, Web::Connection& connection, Web::Header const&) {
    context->application([connection](Application*) mutable {
        Tavolen::JSON::Value value(fjson_type_object);
        value.set("time", Tavolen::JSON::Value(started));
        value.set("version", Tavolen::JSON::Value(POSTVANE_VERSION));
        connection.response(value);
    });
}

Web::GetMethod const gets[] = {{"/start", start, false}, {nullptr, nullptr, false}};
Web::FormMethod const forms[] = {{nullptr, nullptr, false}};
Web::RestPostMethod const posts[] = {{nullptr, nullptr}};
Web::RestDeleteMethod const deletes[] = {{nullptr, nullptr}};
Web::ConnectMethod const connects[] = {{nullptr, nullptr}};

// the web server with the /start row and a 10 KB page in its web directory, readable by
// nginx's worker (another user)
struct Ours {
    Ours() : stage({{"www-connections", "1000"}}, Web::Tables{gets, forms, forms, posts, deletes, connects}) {
        std::ofstream(www() + "/page.html") << std::string(10 * 1024, 'p');
        ::chmod(stage.dir().path().c_str(), 0755);
        ::chmod(www().c_str(), 0755);
        ::chmod((www() + "/page.html").c_str(), 0644);
    }
    std::string www() const { return stage.dir().file("www"); }
    std::string url(char const* path) const { return "http://127.0.0.1:" + std::to_string(stage.port()) + path; }
    WebTesting::Stage stage;
};

// requests per second of the file, ours and nginx's, for the ratio row
double measured[2] = {0, 0};

void BM_StartOurs(benchmark::State& state) {
    if (!installed("wrk")) return state.SkipWithError("wrk is not installed");
    Ours ours;
    for (auto _ : state) HttpdBench::wrk(state, ours.url("/start"), 2, connections, 5);
}

void BM_FileOurs(benchmark::State& state) {
    if (!installed("wrk")) return state.SkipWithError("wrk is not installed");
    Ours ours;
    for (auto _ : state) HttpdBench::wrk(state, ours.url("/page.html"), 2, connections, 5);
    measured[0] = state.counters["requests/s"];
}

void BM_FileNginx(benchmark::State& state) {
    if (!installed("wrk") || !installed("nginx")) return state.SkipWithError("wrk or nginx is not installed");
    Ours ours;
    HttpdBench::Nginx nginx("", "    root " + ours.www() + ";\n    access_log " + ours.stage.dir().file("nginx.log") +
                                    ";\n    add_header cache-control \"no-cache\";\n");
    if (nginx.dir().empty()) return state.SkipWithError("no temporary directory");
    for (auto _ : state)
        HttpdBench::wrk(state, "http://127.0.0.1:" + std::to_string(nginx.port) + "/page.html", 2, connections, 5);
    measured[1] = state.counters["requests/s"];
}

void BM_FileRatio(benchmark::State& state) {
    for (auto _ : state) {
    }
    if (measured[0] <= 0 || measured[1] <= 0) return state.SkipWithError("a server was not measured");
    state.counters["ours/nginx"] = measured[0] / measured[1];
}

} // namespace

BENCHMARK(BM_StartOurs)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FileOurs)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FileNginx)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FileRatio)->Iterations(1);

BENCHMARK_MAIN();
