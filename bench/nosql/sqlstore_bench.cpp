// Set, get and remove per second on the SQL-table store (through a reference, the
// store's worker thread and the vars table), next to the same statements run through
// the plain client library on the calling thread, in the same run. Values of 1 KB,
// 1 000 keys in turn. SQLite uses a file in a temporary directory; PostgreSQL is the
// server of the test fixture: POSTVANE_FIXTURE_POSTGRESQL names its state directory
// (start it with tests/fixtures/postgresql.sh).
#include <benchmark/benchmark.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include "base/event/loop.h"
#include "nosql/connection.h"
#include "nosql/reference.h"
#include "nosql/sql/store.h"

namespace NoSql = Tavolen::NoSql;

namespace {

// Each benchmark passes three callables (set, get, remove) to the run() template, which owns the
// timing loop, the key sequence and the count of failed operations. throughStore() builds them on
// a Store, whose operations start a request and run the event loop until a result callback stops
// it. raw() picks the SQLite or the libpq version by the benchmark argument. The SQLite benchmarks
// share one database file for the life of the process, so rows left by one are still there for the
// next.
constexpr int keyCount = 1000;
// Lives as long as the program, which lets the SQLite statements bind it without a copy.
std::string const payload(1024, 'v');

// The sequence wraps: i = 999 gives bench-999 and i = 1000 gives bench-0 again, so from then on a
// set meets a row that exists.
std::string key(std::int64_t i) { return "bench-" + std::to_string(i % keyCount); }

// Returns the first line of a state file without its newline, or an empty string when the variable
// is unset or the file cannot be read. Callers take an empty port to mean that there is no server.
std::string fixture(std::string const& name) {
    char const* dir = std::getenv("POSTVANE_FIXTURE_POSTGRESQL");
    if (!dir) return "";
    std::ifstream in(std::string(dir) + "/" + name);
    std::string text;
    std::getline(in, text);
    return text;
}

// The process id in the name keeps benchmark processes that run at the same time apart.
struct BenchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("postvane-sqlstore-bench-" + std::to_string(getpid()));
    BenchDir() { std::filesystem::create_directories(path); }
    ~BenchDir() {
        // With an error code, remove_all reports file system errors through it instead of
        // throwing. An exception that left this destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string sqlitePath() {
    // Created on first use and removed at process exit, so every call in one run yields the same
    // database file.
    static BenchDir dir;
    return (dir.path / "store.db").string();
}

// engine 0: SQLite, 1: PostgreSQL; empty when the server is not there
std::string address(int engine) {
    if (engine == 0) return "sqlite://" + sqlitePath();
    if (fixture("port").empty()) return "";
    return "postgresql://" + fixture("user") + ":" + fixture("password") + "@" + fixture("host") + ":" +
           fixture("port") + "/" + fixture("database");
}

// one operation at a time through a reference: start it, run the loop until it answered
class Store : public NoSql::Handler, public NoSql::Monitor {
public:
    explicit Store(std::string const& address)
        : connection_(&loop_, address.c_str(), this), reference_(&connection_, &loop_) {}
    void onConnected(NoSql::Connection*) override {}
    // Keeps only the latest message and leaves the loop running; the result callbacks are what
    // stop it.
    void onError(NoSql::Connection*, char const* message) override { error_ = message; }
    std::string const& error() const { return error_; }
    bool set(std::string const& k) {
        // The same 3600 that expire() adds on the plain side.
        reference_.set(k, payload.data(), payload.size(), 3600, this);
        return wait();
    }
    bool get(std::string const& k) {
        reference_.get(k, this);
        return wait();
    }
    bool remove(std::string const& k) {
        reference_.remove(k, this);
        return wait();
    }

private:
    // Blocks until one of the result callbacks has called done(). Only one operation is under way
    // at a time, so a single ok_ is enough to carry its result.
    bool wait() {
        loop_.run();
        return ok_;
    }
    void done(bool ok) {
        // Set before the loop is stopped, because wait() reads it as soon as run() returns.
        ok_ = ok;
        loop_.stop();
    }
    void onFound(NoSql::Reference*, std::string const&, std::string&&) override { done(true); }
    void onNotFound(NoSql::Reference*, std::string const&) override { done(false); }
    void onStored(NoSql::Reference*, std::string const&) override { done(true); }
    void onNotStored(NoSql::Reference*, std::string const&) override { done(false); }
    void onRemoved(NoSql::Reference*, std::string const&) override { done(true); }
    void onNotRemoved(NoSql::Reference*, std::string const&) override { done(false); }

    // Declaration order matters: connection_ takes the address of loop_, and reference_ takes the
    // addresses of both. Destruction runs the other way, so neither outlives what it points to.
    Tavolen::Event::ThreadLoop loop_;
    NoSql::Connection connection_;
    NoSql::Reference reference_;
    bool ok_ = false;
    std::string error_;
};

enum class Op { set, get, remove };

// Gives every key a row again. Results are ignored here; a key that could not be written shows up
// later as a failed get or remove.
void fill(std::function<bool(std::string const&)> const& set) {
    for (int i = 0; i < keyCount; ++i) set(key(i));
}

// The callables are template parameters, so the timed calls do not pass through std::function.
// Only fill() wraps set that way, and it runs outside the timed part.
template <typename Set, typename Get, typename Remove>
void run(benchmark::State& state, Op op, Set set, Get get, Remove remove) {
    // get and remove need rows to work on, while set may start on an empty table.
    if (op != Op::set) fill(set);
    std::int64_t i = 0, failed = 0;
    for (auto _ : state) {
        bool ok = true;
        switch (op) {
        case Op::set: ok = set(key(i)); break;
        case Op::get: ok = get(key(i)); break;
        case Op::remove:
            // After 1000 removals the table holds none of the keys, so they are written again with
            // the clock stopped. At i = 0 this is skipped because the fill before the loop has
            // just run.
            if (i % keyCount == 0 && i != 0) {
                state.PauseTiming();
                fill(set);
                state.ResumeTiming();
            }
            ok = remove(key(i));
            break;
        }
        // Reported as a counter, so that a fast run of operations that did nothing can be told
        // from a real one.
        failed += ok ? 0 : 1;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}

void throughStore(benchmark::State& state, Op op) {
    std::string a = address(static_cast<int>(state.range(0)));
    if (a.empty()) return state.SkipWithError("no PostgreSQL fixture (POSTVANE_FIXTURE_POSTGRESQL)");
    Store store(a);
    run(state, op, [&](std::string const& k) { return store.set(k); }, [&](std::string const& k) { return store.get(k); },
        [&](std::string const& k) { return store.remove(k); });
    // Checked after the loop, so an error reported at any point of the run marks the result as
    // failed.
    if (!store.error().empty()) state.SkipWithError(store.error().c_str());
}

// Uses the SQL layer's own formatting, so the plain statements bind expiry text in the form that
// layer produces.
std::string expire() { return NoSql::SQL::Connection::expireText(std::time(nullptr) + 3600); }

// the store's statements on a plain SQLite handle, with bound parameters
void rawSqlite(benchmark::State& state, Op op) {
    sqlite3* db = nullptr;
    sqlite3_open(sqlitePath().c_str(), &db);
    // Waits up to ten seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    // the journal mode the SQL layer sets on its connections
    sqlite3_exec(db, "pragma journal_mode = truncate", nullptr, nullptr, nullptr);
    // An earlier benchmark in this process may already have created the table in the shared file.
    sqlite3_exec(db, "create table if not exists vars ( name text not null primary key, encoding text not null, value blob not null, expire text not null)",
                 nullptr, nullptr, nullptr);
    // Statements are compiled once, before the timed loop, and then only reset and bound again.
    auto prepare = [&](char const* text) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, text, -1, &statement, nullptr);
        return statement;
    };
    sqlite3_stmt* insert = prepare("insert into vars (name, encoding, value, expire) values (?, ?, ?, ?)");
    sqlite3_stmt* update = prepare("update vars set encoding = ?, value = ?, expire = ? where name = ?");
    sqlite3_stmt* select = prepare("select name, encoding, value, expire from vars where name = ?");
    sqlite3_stmt* erase = prepare("delete from vars where name = ?");
    // Tries the insert first. A key that exists violates the primary key, the step does not return
    // SQLITE_DONE, and the update runs instead: bench-0 can be inserted at i = 0 but needs the
    // update at i = 1000.
    auto set = [&](std::string const& k) {
        std::string e = expire();
        // A statement that has been stepped must be reset before it accepts new bindings.
        sqlite3_reset(insert);
        // SQLITE_TRANSIENT makes SQLite copy the key, so the statement keeps no pointer into the
        // caller's string.
        sqlite3_bind_text(insert, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "identity", -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 3, payload.data(), int(payload.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, e.data(), int(e.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) == SQLITE_DONE && sqlite3_changes(db) > 0) return true;
        sqlite3_reset(update);
        sqlite3_bind_text(update, 1, "identity", -1, SQLITE_STATIC);
        sqlite3_bind_blob(update, 2, payload.data(), int(payload.size()), SQLITE_STATIC);
        sqlite3_bind_text(update, 3, e.data(), int(e.size()), SQLITE_TRANSIENT);
        // The name is the last parameter here, but the first in the insert.
        sqlite3_bind_text(update, 4, k.data(), int(k.size()), SQLITE_TRANSIENT);
        return sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) > 0;
    };
    auto get = [&](std::string const& k) {
        sqlite3_reset(select);
        sqlite3_bind_text(select, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select) != SQLITE_ROW) return false;
        // Columns count from 0, so 2 is the value. It is copied because SQLite's pointer is good
        // only until the next step or reset.
        std::string value(static_cast<char const*>(sqlite3_column_blob(select, 2)), sqlite3_column_bytes(select, 2));
        benchmark::DoNotOptimize(value);
        return true;
    };
    auto remove = [&](std::string const& k) {
        sqlite3_reset(erase);
        sqlite3_bind_text(erase, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
        // Deleting a missing key also ends in SQLITE_DONE; only the change count of 0 turns it
        // into a failure.
        return sqlite3_step(erase) == SQLITE_DONE && sqlite3_changes(db) > 0;
    };
    run(state, op, set, get, remove);
    // sqlite3_close refuses to close a connection that still has open statements.
    for (sqlite3_stmt* s : {insert, update, select, erase}) sqlite3_finalize(s);
    sqlite3_close(db);
}

// the store's statements on a plain libpq connection, with parameters in binary form
void rawPostgresql(benchmark::State& state, Op op) {
    if (fixture("port").empty()) return state.SkipWithError("no PostgreSQL fixture (POSTVANE_FIXTURE_POSTGRESQL)");
    std::string info = "host=" + fixture("host") + " port=" + fixture("port") + " user=" + fixture("user") +
                       " password=" + fixture("password") + " dbname=" + fixture("database");
    PGconn* pg = PQconnectdb(info.c_str());
    // Drops server notices, such as the one for a table that already exists.
    PQsetNoticeProcessor(pg, [](void*, char const*) {}, nullptr);
    PQclear(PQexec(pg, "create table if not exists vars ( name varchar(36) not null primary key, encoding varchar(32) not null, value bytea not null, expire timestamp not null)"));
    // Each parameter is a pointer and a length. A length of -1 marks null-terminated text:
    // {"identity", -1} is sent with format 0, and the payload with length 1024 and format 1, which
    // is binary. rows tells whether success means a returned row or an affected one.
    auto exec = [&](char const* text, std::initializer_list<std::pair<char const*, int>> params, bool rows) {
        std::vector<char const*> values;
        std::vector<int> lengths, formats;
        for (auto const& p : params) {
            values.push_back(p.first);
            lengths.push_back(p.second < 0 ? 0 : p.second);
            formats.push_back(p.second < 0 ? 0 : 1);
        }
        // No parameter types are given, so the server infers them from the columns. The final 0
        // asks for results as text, so the value is copied in its text form.
        PGresult* result = PQexecParams(pg, text, int(values.size()), nullptr, values.data(), lengths.data(),
                                        formats.data(), 0);
        bool ok;
        // A select without a match is also PGRES_TUPLES_OK, hence the row count. PQcmdTuples gives
        // the affected rows as a string.
        if (rows) ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0;
        else ok = PQresultStatus(result) == PGRES_COMMAND_OK && std::atoi(PQcmdTuples(result)) > 0;
        if (rows && ok) {
            // The pointer belongs to the result, so the copy has to come before PQclear.
            std::string value(PQgetvalue(result, 0, 2), PQgetlength(result, 0, 2));
            benchmark::DoNotOptimize(value);
        }
        PQclear(result);
        return ok;
    };
    // Each statement is its own transaction, so an insert that fails on a duplicate key does not
    // block the update after it.
    auto set = [&](std::string const& k) {
        std::string e = expire();
        if (exec("insert into vars (name, encoding, value, expire) values ($1, $2, $3, $4)",
                 {{k.c_str(), -1}, {"identity", -1}, {payload.data(), int(payload.size())}, {e.c_str(), -1}}, false))
            return true;
        return exec("update vars set encoding = $1, value = $2, expire = $3 where name = $4",
                    {{"identity", -1}, {payload.data(), int(payload.size())}, {e.c_str(), -1}, {k.c_str(), -1}}, false);
    };
    auto get = [&](std::string const& k) {
        return exec("select name, encoding, value, expire from vars where name = $1", {{k.c_str(), -1}}, true);
    };
    auto remove = [&](std::string const& k) { return exec("delete from vars where name = $1", {{k.c_str(), -1}}, false); };
    run(state, op, set, get, remove);
    PQfinish(pg);
}

void raw(benchmark::State& state, Op op) {
    if (state.range(0) == 0) rawSqlite(state, op);
    else rawPostgresql(state, op);
}

} // namespace

// argument 0: SQLite, 1: PostgreSQL
BENCHMARK_CAPTURE(throughStore, set, Op::set)->Arg(0)->Arg(1)->UseRealTime();
// Wall-clock time is used throughout, because the calling thread waits while a worker or server
// does its part, and its CPU time would leave that out.
BENCHMARK_CAPTURE(raw, set, Op::set)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(throughStore, get, Op::get)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(raw, get, Op::get)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(throughStore, remove, Op::remove)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(raw, remove, Op::remove)->Arg(0)->Arg(1)->UseRealTime();

BENCHMARK_MAIN();
