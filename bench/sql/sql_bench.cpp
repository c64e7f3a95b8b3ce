// Reading 100 000 rows of 5 columns through Rows / Row / Cell, next to a plain loop over
// each client library (sqlite3_step, libpq, mysql_fetch_row), in the same run. Both
// sides read the two numbers and copy the two texts of every row.
// SQLite uses a file in a temporary directory; PostgreSQL and MariaDB are the servers of
// the test fixtures: POSTVANE_FIXTURE_POSTGRESQL and POSTVANE_FIXTURE_MARIADB name their
// state directories (start them with tests/fixtures/postgresql.sh / mariadb.sh).
#include <benchmark/benchmark.h>

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>

#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Sql = Tavolen::Sql;

namespace {

// Runs one query against the same table through the Sql classes and through each client library.
// Every benchmark calls prepare() first, which fills the table at the first call for an engine and
// remembers the outcome, and then opens its own connection outside the timed loop. dsnFor() and
// server() work out where the database is; when prepare() returns false, the benchmark is reported
// as skipped. All loops add up the same numbers and text lengths, and count() reports the sum, so
// a side that read other data would show.
constexpr int rowCount = 100000;
constexpr char const* selectAll = "select id, name, amount, note, flag from benchrows";

// Returns the first line of a state file, without its newline. An unset variable and an unreadable
// file both give an empty string, which present() takes as no server.
std::string value(char const* variable, std::string const& key) {
    char const* dir = std::getenv(variable);
    if (!dir) return "";
    std::ifstream in(std::string(dir) + "/" + key);
    std::string text;
    std::getline(in, text);
    return text;
}

struct Server {
    std::string host, port, user, password, database;
    // The port alone decides; without a fixture all five fields are empty.
    bool present() const { return !port.empty(); }
};

Server server(char const* variable) {
    return {value(variable, "host"), value(variable, "port"), value(variable, "user"), value(variable, "password"),
            value(variable, "database")};
}

// a temporary directory of this run, removed at exit
struct BenchDir {
    // The process id keeps two runs at the same time out of each other's database file.
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("postvane-sqlbench-" + std::to_string(getpid()));
    BenchDir() { std::filesystem::create_directories(path); }
    ~BenchDir() {
        // With an error_code, remove_all reports a file system error instead of throwing it; an
        // exception leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string sqlitePath() {
    // Made at the first call and destroyed at normal exit, so prepare(), layer() and plainSqlite()
    // all get the same file.
    static BenchDir dir;
    return (dir.path / "bench.db").string();
}

std::string dsnFor(std::string const& engine) {
    if (engine == "sqlite") return "sqlite://" + sqlitePath();
    Server s = server(engine == "mysql" ? "POSTVANE_FIXTURE_MARIADB" : "POSTVANE_FIXTURE_POSTGRESQL");
    if (!s.present()) return "";
    return engine + "://" + s.user + ":" + s.password + "@" + s.host + ":" + s.port + "/" + s.database;
}

// the table of 100 000 rows, filled once per engine and process
bool prepare(std::string const& engine) {
    // The benchmark library may call a function several times while it settles on an iteration
    // count, so the outcome is kept. A false is kept as well: that engine is not tried again in
    // this process.
    static std::map<std::string, bool> done;
    if (done.count(engine)) return done[engine];
    std::string dsn = dsnFor(engine);
    if (dsn.empty()) return done[engine] = false;
    Sql::Connection db{Sql::Dsn(dsn)};
    // A database server still has the table of an earlier run, so it goes first.
    db.query("drop table if exists benchrows");
    db.query("create table benchrows (id integer, name varchar(40), amount integer, note varchar(80), flag integer)");
    // One transaction around the 100 inserts of 1000 rows saves a commit for each of them. SQLite
    // does not know "start transaction", hence the two spellings.
    db.query(engine == "sqlite" ? "begin" : "start transaction");
    for (int first = 0; first < rowCount; first += 1000) {
        std::string insert = "insert into benchrows values ";
        for (int id = first; id < first + 1000; ++id) {
            if (id != first) insert += ",";
            // Id 143 gives (143,'name 143',1,'a note of some length for row 143',1): 143 * 7 is
            // 1001, which leaves 1 modulo 1000, and an odd id has flag 1.
            insert += "(" + std::to_string(id) + ",'name " + std::to_string(id) + "'," + std::to_string(id * 7 % 1000) +
                      ",'a note of some length for row " + std::to_string(id) + "'," + std::to_string(id % 2) + ")";
        }
        if (!db.query(insert)) return done[engine] = false;
    }
    db.query("commit");
    return done[engine] = true;
}

// The total runs over all iterations, so the checksum grows with their number. One pass over the
// table adds 5054427780; two benchmarks read the same data when checksum divided by iterations
// agrees.
void count(benchmark::State& state, long total) {
    state.SetItemsProcessed(state.iterations() * rowCount);
    state.counters["checksum"] = static_cast<double>(total);
}

void layer(benchmark::State& state, std::string const& engine) {
    if (!prepare(engine)) return state.SkipWithError("engine not reachable (fixture not running?)");
    Sql::Connection db{Sql::Dsn(dsnFor(engine))};
    long total = 0;
    for (auto _ : state) {
        // Statement and Rows are made anew in each iteration, as the plain loops repeat their
        // query too, so the time covers more than walking over the rows.
        Sql::Rows rows(Sql::Statement(&db, selectAll));
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Sql::Row row = *it;
            total += static_cast<int>(row[0]) + static_cast<long>(row[1].str().size()) + static_cast<int>(row[2]) +
                     static_cast<long>(row[3].str().size()) + static_cast<int>(row[4]);
        }
    }
    count(state, total);
}

void plainSqlite(benchmark::State& state) {
    if (!prepare("sqlite")) return state.SkipWithError("sqlite not usable");
    sqlite3* db = nullptr;
    sqlite3_open(sqlitePath().c_str(), &db);
    long total = 0;
    for (auto _ : state) {
        // Preparing and finalizing inside the loop makes compiling the SQL part of the time. The
        // -1 lets SQLite read the text up to its terminator.
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, selectAll, -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The pointer from sqlite3_column_text does not outlive the next step, so the text is
            // copied here. Columns count from 0 in the order of selectAll: 1 is name, 3 is note.
            std::string name(reinterpret_cast<char const*>(sqlite3_column_text(statement, 1)), sqlite3_column_bytes(statement, 1));
            std::string note(reinterpret_cast<char const*>(sqlite3_column_text(statement, 3)), sqlite3_column_bytes(statement, 3));
            total += sqlite3_column_int(statement, 0) + static_cast<long>(name.size()) + sqlite3_column_int(statement, 2) +
                     static_cast<long>(note.size()) + sqlite3_column_int(statement, 4);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    count(state, total);
}

void plainPostgresql(benchmark::State& state) {
    if (!prepare("postgresql")) return state.SkipWithError("fixture not running");
    Server s = server("POSTVANE_FIXTURE_POSTGRESQL");
    PGconn* conn = PQsetdbLogin(s.host.c_str(), s.port.c_str(), nullptr, nullptr, s.database.c_str(), s.user.c_str(), s.password.c_str());
    long total = 0;
    for (auto _ : state) {
        // PQexec returns once the whole result is in client memory, so the row loop needs no
        // further round trips. PQclear has to free it in each iteration.
        PGresult* result = PQexec(conn, selectAll);
        int rows = PQntuples(result);
        for (int i = 0; i < rows; ++i) {
            std::string name(PQgetvalue(result, i, 1), PQgetlength(result, i, 1));
            std::string note(PQgetvalue(result, i, 3), PQgetlength(result, i, 3));
            // The values arrive as text, unlike the integers SQLite returns, so atoi is part of
            // the cost.
            total += std::atoi(PQgetvalue(result, i, 0)) + static_cast<long>(name.size()) + std::atoi(PQgetvalue(result, i, 2)) +
                     static_cast<long>(note.size()) + std::atoi(PQgetvalue(result, i, 4));
        }
        PQclear(result);
    }
    PQfinish(conn);
    count(state, total);
}

void plainMysql(benchmark::State& state) {
    if (!prepare("mysql")) return state.SkipWithError("fixture not running");
    Server s = server("POSTVANE_FIXTURE_MARIADB");
    MYSQL* mysql = mysql_init(nullptr);
    // stoi throws on an empty string, but the port cannot be empty here: prepare() returns true
    // only when present() held.
    mysql_real_connect(mysql, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                       static_cast<unsigned>(std::stoi(s.port)), nullptr, 0);
    long total = 0;
    for (auto _ : state) {
        mysql_real_query(mysql, selectAll, std::strlen(selectAll));
        // Fetches all rows to the client at once, as PQexec does, which keeps the two plain loops
        // comparable.
        MYSQL_RES* result = mysql_store_result(mysql);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            // The lengths belong to the current row, so they are asked for after every
            // mysql_fetch_row.
            unsigned long* lengths = mysql_fetch_lengths(result);
            std::string name(row[1], lengths[1]), note(row[3], lengths[3]);
            total += std::atoi(row[0]) + static_cast<long>(name.size()) + std::atoi(row[2]) + static_cast<long>(note.size()) +
                     std::atoi(row[4]);
        }
        mysql_free_result(result);
    }
    mysql_close(mysql);
    count(state, total);
}

} // namespace

// The second argument only names the run, layer/sqlite; the string after it is the engine passed
// to layer(). Each run through the classes stands next to its plain counterpart, and either can be
// run alone because both call prepare().
BENCHMARK_CAPTURE(layer, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK(plainSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(layer, postgresql, std::string("postgresql"))->Unit(benchmark::kMillisecond);
BENCHMARK(plainPostgresql)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(layer, mysql, std::string("mysql"))->Unit(benchmark::kMillisecond);
BENCHMARK(plainMysql)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
