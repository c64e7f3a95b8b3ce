// GET /responsematches with 1 000 response patterns (exact, regex, fnmatch and substr in
// turn) and a reply of 1 KB, one request at a time, next to the same patterns matched
// straight through Responses::Pattern::match in a loop, in the same run: the difference
// is what the view adds (the request, the snapshot, the answer). SQLite in a temporary
// directory holds the patterns; the management server is the one of tests/web.
// Counters: p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <vector>
#include "latencies.h"
#include "responsesnapshot.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "stage.h"
#include "web/context/context.h"
#include "webtest.h"

namespace {

constexpr int patterns = 1000;

using Bench::Clock;
using Bench::milliseconds;
using Bench::percentiles;

// a 1 KB reply: words and numbers, without characters a query must encode but blanks
std::string reply() {
    std::string text = "452 4.2.2 mailbox full";
    while (text.size() < 1024) text += " quota exceeded for user " + std::to_string(text.size());
    return text.substr(0, 1024);
}

// the patterns, each kind in turn, most of them not matching the reply
void fill(Tavolen::Sql::Connection& connection) {
    static char const* const types[] = {"exact", "regex", "fnmatch", "substr"};
    connection.query("delete from response_patterns");
    connection.query("begin");
    for (int id = 1; id <= patterns; ++id) {
        std::string word = "word" + std::to_string(id);
        std::string type = types[id % 4];
        std::string pattern = type == "exact"     ? "550 " + word
                              : type == "regex"   ? ".*(mailbox|" + word + ") full.*"
                              : type == "fnmatch" ? "*" + word + "*"
                                                  : word;
        connection.query("insert into response_patterns (id, pattern, type, priority, final) values (" +
                         std::to_string(id) + ", '" + pattern + "', '" + type + "', " + std::to_string(id % 7) +
                         ", 0)");
    }
    connection.query("commit");
}

class Setting {
public:
    Setting() : stage_({}), connection_(Tavolen::Sql::Dsn(stage_.dsn())) {
        fill(connection_);
        snapshot_ = WebTesting::responsesSnapshot(&connection_);
        stage_.server().context()->snapshot(snapshot_);
        std::string encoded;
        for (char c : reply()) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
        request_ = "GET /responsematches?response=" + encoded +
                   " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + stage_.login() + "\r\n";
    }
    WebTesting::Stage& stage() { return stage_; }
    std::string const& request() const { return request_; }
    Database::Snapshot const& snapshot() const { return *snapshot_; }

private:
    WebTesting::Stage stage_;
    Tavolen::Sql::Connection connection_;
    std::shared_ptr<Database::Snapshot> snapshot_;
    std::string request_;
};

void webMatches(benchmark::State& state) {
    Setting setting;
    std::vector<double> samples;
    int failed = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string answer = WebTesting::exchange(setting.stage().port(), setting.request(), 60);
        if (WebTesting::status(answer) != 200) ++failed;
        else samples.push_back(milliseconds(start));
    }
    state.counters["failed"] = failed;
    percentiles(state, samples);
}

void directMatches(benchmark::State& state) {
    Setting setting;
    std::string const text = reply();
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        int matched = 0;
        for (auto const& pattern : setting.snapshot().responses->patterns())
            if (pattern->match(text.c_str())) ++matched;
        benchmark::DoNotOptimize(matched);
        samples.push_back(milliseconds(start));
    }
    percentiles(state, samples);
}

} // namespace

BENCHMARK(webMatches)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(directMatches)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
