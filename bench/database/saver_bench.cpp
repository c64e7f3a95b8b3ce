// One flush of 10,000 schedule states and 10,000 error-rule hit counts through the saver
// (its thread, its connection, the wake-up of the loop), next to the same statements
// run bare through the SQL layer on one connection. SQLite on a file in /dev/shm always;
// PostgreSQL and MariaDB when POSTVANE_BENCH_POSTGRESQL / POSTVANE_BENCH_MYSQL hold a
// data source name (a test database: the benchmark empties the tables it writes).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include "base/event/loop.h"
#include "config/sections/rabbit.h"
#include "database/connect.h"
#include "database/saver.h"
#include "database/statements.h"
#include "database/tables.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/statement.h"

namespace {

constexpr int entries = 10000;

std::string dsnOf(int engine) {
    if (engine == 0) return "sqlite:///dev/shm/postvane-saver-bench-" + std::to_string(getpid()) + ".db";
    char const* text = std::getenv(engine == 1 ? "POSTVANE_BENCH_POSTGRESQL" : "POSTVANE_BENCH_MYSQL");
    return text ? text : "";
}

char const* nameOf(int engine) { return engine == 0 ? "sqlite" : engine == 1 ? "postgresql" : "mysql"; }

// empty tables with 10,000 error rows to add hits to
void prepare(Tavolen::Sql::Dsn const& dsn) {
    Database::Tables(dsn).create();
    auto sql = Database::connect(dsn);
    sql->query("delete from capacity_schedules_states");
    sql->query("delete from errors");
    sql->query("begin");
    for (int id = 1; id <= entries; ++id)
        sql->query("insert into errors (id, occurrences) values (" + std::to_string(id) + ", 0)");
    sql->query("commit");
}

Tavolen::Dns::IpAddress local("10.0.0.1");
Tavolen::Dns::Hostname domain(int i) { return Tavolen::Dns::Hostname(("d" + std::to_string(i) + ".example").c_str(), false); }

struct Quiet : Database::SaveHandler {
    void onSaved(Database::UpdateFlag const&) override {}
};

void SaverFlush(benchmark::State& state) {
    int engine = static_cast<int>(state.range(0));
    std::string text = dsnOf(engine);
    if (text.empty()) return state.SkipWithError("no data source name for this engine");
    state.SetLabel(nameOf(engine));
    Tavolen::Sql::Dsn dsn(text);
    Config::Rabbit broker(std::map<std::string, std::string>{{"rabbitmq-address", "amqp://guest:guest@127.0.0.1/"}});
    Tavolen::Event::ThreadLoop loop;
    Quiet quiet;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(dsn);
        auto saver = std::make_unique<Database::Saver>(&loop, dsn, broker, 1, &quiet);
        state.ResumeTiming();
        for (int i = 0; i < entries; ++i) {
            saver->state(local, domain(i), 1);
            saver->error(static_cast<unsigned long>(i + 1), 2);
        }
        saver->flush();
        loop.run();
        state.PauseTiming();
        saver.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * entries);
}

void BareStatements(benchmark::State& state) {
    int engine = static_cast<int>(state.range(0));
    std::string text = dsnOf(engine);
    if (text.empty()) return state.SkipWithError("no data source name for this engine");
    state.SetLabel(nameOf(engine));
    Tavolen::Sql::Dsn dsn(text);
    for (auto _ : state) {
        state.PauseTiming();
        prepare(dsn);
        state.ResumeTiming();
        auto sql = Database::connect(dsn);
        for (int i = 0; i < entries; ++i) {
            Tavolen::Sql::Statement insert(sql.get(), Database::q_insert_capacity_state);
            insert << 1 << 1700000000 << std::string("10.0.0.1") << std::string(domain(i).ascii());
            insert.execute();
        }
        for (int id = 1; id <= entries; ++id) {
            Tavolen::Sql::Statement update(sql.get(), Database::q_update_error_occurrences);
            update << 2 << id;
            update.execute();
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * entries);
}

BENCHMARK(SaverFlush)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareStatements)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(("/dev/shm/postvane-saver-bench-" + std::to_string(getpid()) + ".db").c_str());
    return 0;
}
