// The authentication of one management request (session cookie, then a Bearer token)
// with 10 and 10,000 live sessions and 100 REST tokens, next to a bare
// std::unordered_map lookup of the same keys in the same run.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include "database/tables.h"
#include "http/server/header.h"
#include "local/tokens.h"
#include "openssl/crypto/digest.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "web/context/authenticated.h"
#include "web/context/sessions.h"

namespace {

struct World {
    explicit World(int sessions) {
        char pattern[] = "/tmp/pv-web-bench-XXXXXX";
        directory = ::mkdtemp(pattern);
        dsn = "sqlite://" + directory + "/bench.db";
        Database::Tables(Tavolen::Sql::Dsn(dsn)).create();
        {
            // the sessions are loaded from the table, written in one transaction
            Tavolen::Sql::Connection connection{Tavolen::Sql::Dsn(dsn)};
            std::string text = "begin;";
            for (int i = 0; i < sessions; ++i) {
                std::string token = Web::SessionID().str();
                cookies.push_back(token);
                plain[token] = "user" + std::to_string(i);
                text += "insert into sessions (token, username, created, expire) VALUES ('" +
                        Tavolen::OpenSSL::sha256hex(token) + "', 'user" + std::to_string(i) + "', 0, 4000000000);";
            }
            connection.query(text + "commit;");
        }
        store = std::make_unique<Web::Sessions>(&clock, Tavolen::Sql::Dsn(dsn));
        std::map<std::string, std::string> list;
        for (int i = 0; i < 100; ++i) list["token-" + std::to_string(i) + "-abcdefghijklmnop"] = "robot" + std::to_string(i);
        tokens = std::make_unique<Local::Tokens>(list);
        for (auto const& [token, name] : list) plain[token] = name;
    }
    ~World() {
        store.reset();
        std::system(("rm -rf " + directory).c_str());
    }
    Web::SystemClock clock;
    std::string directory, dsn;
    std::unique_ptr<Web::Sessions> store;
    std::unique_ptr<Local::Tokens> tokens;
    std::vector<std::string> cookies;
    std::unordered_map<std::string, std::string> plain;
};

// a request with the cookie of a live session and a Bearer token
std::string request(World const& world, std::size_t i) {
    std::string cookie = world.cookies[i % world.cookies.size()];
    std::string encoded;
    for (char c : cookie) encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return "GET /mtas HTTP/1.1\r\nhost: x\r\ncookie: session=" + encoded + "\r\nauthorization: Bearer token-" +
           std::to_string(i % 100) + "-abcdefghijklmnop\r\n\r\n";
}

void Authenticated(benchmark::State& state) {
    World world(int(state.range(0)));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 64; ++i) texts.push_back(request(world, i * 7));
    std::size_t i = 0;
    for (auto _ : state) {
        std::string& text = texts[i++ % texts.size()];
        std::string copy = text;
        Tavolen::Httpd::Header header(copy.data(), copy.size());
        Web::Authenticated authenticated(*world.store, world.tokens.get(), header);
        benchmark::DoNotOptimize(authenticated.user());
    }
}

void PlainMap(benchmark::State& state) {
    World world(int(state.range(0)));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 64; ++i) {
        keys.push_back(world.cookies[(i * 7) % world.cookies.size()]);
        keys.push_back("token-" + std::to_string((i * 7) % 100) + "-abcdefghijklmnop");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto found = world.plain.find(keys[i++ % keys.size()]);
        auto other = world.plain.find(keys[i++ % keys.size()]);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(other);
    }
}

} // namespace

BENCHMARK(Authenticated)->Arg(10)->Arg(10000);
BENCHMARK(PlainMap)->Arg(10)->Arg(10000);
BENCHMARK_MAIN();
