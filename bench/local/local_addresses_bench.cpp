// Matching an incoming recipient against 1,000 local-recipient entries of all four
// kinds (exact, wildcard, substring, regular expression), next to an exact lookup of
// the same recipients in a hash set.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include "local/addresses.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace {

// Loads generated recipients from a temporary SQLite database into Local::Addresses and times
// find() on eight addresses, next to a hash set that holds just the exact entries. fixture()
// builds the data at its first call and both benchmarks share it, each fetching it before its
// timed loop. They go through the same recipients in the same order, so the difference lies in the
// lookup.
constexpr int entries = 1000;

struct Fixture {
    Fixture() {
        char dir[] = "/tmp/pv-local-bench-XXXXXX";
        path = std::string(mkdtemp(dir)) + "/locals.db";
        Tavolen::Sql::Connection db{Tavolen::Sql::Dsn("sqlite://" + path)};
        db.query("create table locals (id integer primary key autoincrement, type varchar(16) not null default '', "
                 "incoming varchar(100) not null default '', routingkey varchar(100) not null default '', "
                 "queue integer not null default 0)");
        // One transaction for all the inserts; otherwise SQLite would commit each of them on its
        // own, which takes far longer.
        db.query("begin");
        static char const* const types[] = {"exact", "fnmatch", "substr", "regex"};
        for (int i = 0; i < entries; ++i) {
            std::string n = std::to_string(i);
            std::string incoming;
            switch (i % 4) {
            case 0: incoming = "user" + n + "@exact.example"; break;
            case 1: incoming = "*@wild" + n + ".example"; break;
            case 2: incoming = "@sub" + n + ".example"; break;
            case 3: incoming = "re" + n + "[0-9]*@regex[.]example"; break;
            }
            db.query("insert into locals (type, incoming, routingkey) values ('" + std::string(types[i % 4]) + "', '" +
                     incoming + "', 'q" + n + "')");
            // The set gets only the exact kind, as it can't express a pattern.
            if (i % 4 == 0) exact.insert(incoming);
        }
        db.query("commit");
        Local::Broker none;
        addresses = std::make_unique<Local::Addresses>(db, none);
        // The connection is still open here; on a POSIX system the file's data stays until it is
        // closed, while the name goes at once.
        unlink(path.c_str());
        // Cutting at the last slash gives back the directory from mkdtemp(). rmdir() takes only an
        // empty one, so the file has to go first.
        rmdir(path.substr(0, path.rfind('/')).c_str());
        // hits early, in the middle and late in the list, and misses that walk it all
        recipients = {"user0@exact.example",    "someone@wild401.example", "x@sub502.example.net",
                      "re99942@regex.example",  "user996@exact.example",   "nobody@elsewhere.example",
                      "postmaster@example.org", "USER500@EXACT.EXAMPLE"};
    }

    std::string path;
    std::unique_ptr<Local::Addresses> addresses;
    std::unordered_set<std::string> exact;
    std::vector<std::string> recipients;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

void LocalAddressesFind(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        auto const* entry = f.addresses->find(f.recipients[i++ % f.recipients.size()]);
        found += entry != nullptr;
        benchmark::DoNotOptimize(entry);
    }
    // The share of lookups that found an entry: 0.75 means six of the eight recipients. It shifts
    // slightly when the iterations aren't a multiple of eight.
    state.counters["hit_ratio"] = double(found) / double(state.iterations());
}
BENCHMARK(LocalAddressesFind);

void UnorderedSetExact(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        bool hit = f.exact.count(f.recipients[i++ % f.recipients.size()]) != 0;
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(UnorderedSetExact);

} // namespace

BENCHMARK_MAIN();
