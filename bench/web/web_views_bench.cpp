// GET /pools of the management server at 100 concurrent requests (each on its own TCP
// connection; the view opens a database connection per request on a request worker),
// next to the same select run in a loop straight through the SQL layer, on one kept
// connection and with a connection opened for each select, in the same run. SQLite uses
// a file in a temporary directory; PostgreSQL is the server of the test fixture
// (POSTVANE_FIXTURE_POSTGRESQL names its state directory; start it with
// tests/fixtures/postgresql.sh). Counters: p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "database/statements.h"
#include "engines.h"
#include "latencies.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "stage.h"
#include "web/views/databasejson.h"
#include "webtest.h"

namespace {

constexpr int concurrent = 100;
constexpr int pools = 50;

using Bench::Clock;
using Bench::milliseconds;

// the percentiles and the count of the samples
void percentiles(benchmark::State& state, std::vector<double> const& samples) {
    if (samples.empty()) return;
    Bench::percentiles(state, samples);
    state.counters["samples"] = double(samples.size());
}

// the engine's database with the program's tables and a few pools
std::string database(std::string const& engine, Testing::TempDir const& dir) {
    std::string dsn = SqlTesting::dsnFor(engine, dir);
    if (dsn.empty()) return dsn;
    WebTesting::prepare(dsn);
    Tavolen::Sql::Connection connection{Tavolen::Sql::Dsn(dsn)};
    connection.query("delete from pools");
    for (int id = 1; id <= pools; ++id)
        connection.query("insert into pools (id, name, description) values (" + std::to_string(id) + ", 'pool" +
                         std::to_string(id) + "', 'a pool of the benchmark')");
    return dsn;
}

void webPools(benchmark::State& state, std::string const& engine) {
    Testing::TempDir dir;
    std::string dsn = database(engine, dir);
    if (dsn.empty()) return state.SkipWithError("the fixture is not running");
    WebTesting::Stage stage({}, Web::Tables(), true, dsn);
    std::string request = "GET /pools HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + stage.login() + "\r\n";
    std::vector<double> samples;
    int failed = 0;
    for (auto _ : state) {
        std::vector<double> round(concurrent, -1);
        std::vector<std::thread> clients;
        for (int i = 0; i < concurrent; ++i)
            clients.emplace_back([&, i] {
                auto start = Clock::now();
                std::string answer = WebTesting::exchange(stage.port(), request, 60);
                if (WebTesting::status(answer) == 200) round[i] = milliseconds(start);
            });
        for (auto& client : clients) client.join();
        for (double sample : round) {
            if (sample < 0) ++failed;
            else samples.push_back(sample);
        }
    }
    state.counters["failed"] = failed;
    percentiles(state, samples);
}

void directSelect(benchmark::State& state, std::string const& engine, bool connectEach) {
    Testing::TempDir dir;
    std::string dsn = database(engine, dir);
    if (dsn.empty()) return state.SkipWithError("the fixture is not running");
    Tavolen::Sql::Dsn parsed(dsn);
    std::unique_ptr<Tavolen::Sql::Connection> kept;
    if (!connectEach) kept = std::make_unique<Tavolen::Sql::Connection>(parsed);
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        std::unique_ptr<Tavolen::Sql::Connection> own;
        if (connectEach) own = std::make_unique<Tavolen::Sql::Connection>(parsed);
        Tavolen::Sql::Connection* connection = connectEach ? own.get() : kept.get();
        Tavolen::Sql::Rows rows(connection, Database::q_select_pools, std::strlen(Database::q_select_pools));
        std::string text = Database::Json(rows).str();
        benchmark::DoNotOptimize(text);
        samples.push_back(milliseconds(start));
    }
    percentiles(state, samples);
}

} // namespace

BENCHMARK_CAPTURE(webPools, sqlite, std::string("sqlite"))
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(directSelect, sqlite_kept, std::string("sqlite"), false)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(directSelect, sqlite_connect_each, std::string("sqlite"), true)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(webPools, postgresql, std::string("postgresql"))
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(directSelect, postgresql_kept, std::string("postgresql"), false)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(directSelect, postgresql_connect_each, std::string("postgresql"), true)
    ->Iterations(2000)
    ->UseRealTime();

BENCHMARK_MAIN();
