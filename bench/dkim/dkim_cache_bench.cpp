// The configured DKIM keys per outgoing message: DKIM::Cache::applyto on a remembered
// sender domain (hit) and after the memory was emptied (miss: the pattern walk), with
// 1,000 keys and 200 table patterns, next to a bare hash-map lookup of the From domain
// and to making the message alone. Builds its keys in a temporary SQLite database
// with one RSA key made by `openssl genrsa` at start.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include "database/tables.h"
#include "dkim/cache.h"
#include "dkim/settings.h"
#include "mail/message.h"
#include "mime/object.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace {

std::string run(std::string const& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

struct World {
    World() {
        char path[] = "/tmp/pv-dkim-bench-XXXXXX";
        dir = mkdtemp(path);
        std::string dsn = "sqlite://" + dir + "/config.db";
        Database::Tables(Tavolen::Sql::Dsn(dsn)).create();
        Tavolen::Sql::Connection sql{Tavolen::Sql::Dsn(dsn)};
        std::string key = run("openssl genrsa -traditional 2048 2>/dev/null");
        sql.query("begin");
        for (int i = 1; i <= 1000; ++i)
            sql.query("insert into dkim_keys (id, domain, selector, privatekey, enforce) values (" + std::to_string(i) +
                      ", 'd" + std::to_string(i) + ".test', 's', '" + key + "', 1)");
        char const* types[] = {"exact", "regex", "fnmatch", "substr"};
        for (int i = 1; i <= 200; ++i) {
            std::string n = std::to_string(i), sign;
            switch (i % 4) {
            case 0: sign = "p" + n + ".test"; break;
            case 1: sign = ".*\\.r" + n + "\\.test"; break;
            case 2: sign = "*.f" + n + ".test"; break;
            default: sign = "sub" + n + "x"; break;
            }
            sql.query("insert into dkim_patterns (key_id, sign, type) values (" + n + ", '" + sign + "', '" +
                      types[i % 4] + "')");
        }
        sql.query("commit");
        settings = std::make_unique<DKIM::Settings>(&sql, nullptr);
        for (int i = 1; i <= 1000; ++i) map.emplace("d" + std::to_string(i) + ".test", i);
    }
    ~World() { run("rm -rf " + dir); }

    std::string dir;
    std::unique_ptr<DKIM::Settings> settings;
    std::unordered_map<std::string, int> map;
};

World& world() {
    static World w;
    return w;
}

std::string const hitText = "From: Joe <joe@d500.test>\r\nTo: a@example.net\r\nSubject: x\r\n\r\nHello\r\n";
std::string const missText = "From: Joe <joe@nobody.example>\r\nTo: a@example.net\r\nSubject: x\r\n\r\nHello\r\n";

void MessageOnly(benchmark::State& state) {
    for (auto _ : state) {
        Tavolen::Mime::Object object(hitText.data(), hitText.size());
        Tavolen::Mail::Message message(&object);
        benchmark::DoNotOptimize(message.sender());
    }
}

// one message per iteration, made and destroyed outside the timed part
struct Mail {
    explicit Mail(std::string const& text) : object(text.data(), text.size()), message(&object) {}
    Tavolen::Mime::Object object;
    Tavolen::Mail::Message message;
};

void CacheHit(benchmark::State& state) {
    DKIM::Cache cache(world().settings.get());
    for (auto _ : state) {
        state.PauseTiming();
        auto mail = std::make_unique<Mail>(hitText);
        state.ResumeTiming();
        benchmark::DoNotOptimize(cache.applyto(&mail->message, nullptr));
        state.PauseTiming();
        mail.reset();
        state.ResumeTiming();
    }
}

void CacheMiss(benchmark::State& state) {
    DKIM::Cache cache(world().settings.get());
    for (auto _ : state) {
        state.PauseTiming();
        auto mail = std::make_unique<Mail>(missText);
        state.ResumeTiming();
        // a new snapshot every time: the patterns are walked for the domain
        cache = world().settings.get();
        benchmark::DoNotOptimize(cache.applyto(&mail->message, nullptr));
        state.PauseTiming();
        mail.reset();
        state.ResumeTiming();
    }
}

// the timer pauses alone, for reading the two figures above
void PauseOnly(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
        state.PauseTiming();
        state.ResumeTiming();
    }
}

void BareMap(benchmark::State& state) {
    auto const& map = world().map;
    std::string domain = "d500.test";
    for (auto _ : state) benchmark::DoNotOptimize(map.find(domain));
}

BENCHMARK(MessageOnly);
BENCHMARK(CacheHit);
BENCHMARK(CacheMiss);
BENCHMARK(PauseOnly);
BENCHMARK(BareMap);

} // namespace

BENCHMARK_MAIN();
