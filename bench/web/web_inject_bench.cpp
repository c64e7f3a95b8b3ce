// POST /v1/inject per second: documents of 1 KB and 16 KB from 16 client threads (one
// TCP connection per request, a session cookie each) to the management server of
// tests/web, which answers each only after the broker has confirmed it; next to a
// librabbitmq loop that publishes the same documents with confirms to the same queue,
// waiting for each confirm (as one client does) and with 16 unconfirmed at most (as the
// 16 clients do), in the same run. The broker is the one of the test fixture:
// POSTVANE_FIXTURE_RABBITMQ names its state directory (host, port, user, password,
// vhost).
#include <benchmark/benchmark.h>

#include <amqp.h>
#include <amqp_framing.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event/loop.h"
#include "base/json/value.h"
#include "brokersupport.h"
#include "rabbit/clients/connection.h"
#include "emailsettings.h"
#include "stage.h"
#include "webtest.h"

namespace {

using Bench::address;
using Bench::value;

constexpr char const* queueName = "pv.bench.inject";
constexpr int clients = 16;

// the JSON text of a document of about the size
std::string document(int64_t size) {
    Tavolen::JSON::Value json(fjson_type_object);
    json.set("envelope", Tavolen::JSON::Value("sender@example.org"));
    json.set("recipient", Tavolen::JSON::Value("someone@example.org"));
    std::string body;
    while (int64_t(body.size()) < size) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    body.resize(size_t(size));
    json.set("mime", Tavolen::JSON::Value(body));
    return json.str();
}

// librabbitmq on channel 1 (declare, purge) and channel 2 (confirmed publishes)
struct Plain {
    Plain() {
        connection = amqp_new_connection();
        ok = Bench::login(connection);
        if (!ok) return;
        amqp_channel_open(connection, 1);
        amqp_queue_declare(connection, 1, amqp_cstring_bytes(queueName), 0, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(connection);
        purge();
    }
    ~Plain() {
        amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(connection);
    }
    void purge() {
        amqp_queue_purge(connection, 1, amqp_cstring_bytes(queueName));
        amqp_get_rpc_reply(connection);
    }
    amqp_connection_state_t connection;
    bool ok = false;
};

struct Owner : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const&) override {}
    void onError(Rabbit::Connection*, char const*) override {}
    void onClosed(Rabbit::Connection*) override {}
};

void webInject(benchmark::State& state) {
    if (value("port").empty()) return state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
    int64_t const size = state.range(0), n = size > 4096 ? 400 : 2000;
    Plain plain;
    if (!plain.ok) return state.SkipWithError("cannot connect");
    EmailTest::Settings settings({{"rabbitmq-address", address()},
                                  {"rabbitmq-inbox", queueName},
                                  {"rabbitmq-persistent", "false"}});
    Tavolen::Event::ThreadLoop loop;
    Owner owner;
    auto connection = std::make_unique<Rabbit::Connection>(&loop, &owner, nullptr, nullptr, settings.rabbit(),
                                                           settings.email());
    auto stage = std::make_unique<WebTesting::Stage>(std::map<std::string, std::string>());
    stage->host().publishers(&connection->publishers());
    std::string const cookie = stage->login("bench");
    std::string const body = document(size);
    std::atomic<int64_t> failed{0};
    for (auto _ : state) {
        std::atomic<int64_t> next{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < n) {
                    std::string answer =
                        stage->send("POST", "/v1/inject", cookie + "content-type: application/json\r\n", body);
                    if (WebTesting::status(answer) != 200) ++failed;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        state.PauseTiming();
        plain.purge();
        state.ResumeTiming();
    }
    stage.reset();
    connection.reset();
    if (failed.load()) state.SkipWithError("some injects were not accepted");
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * int64_t(body.size()));
}

void plainPublish(benchmark::State& state) {
    if (value("port").empty()) return state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
    int64_t const size = state.range(0), limit = state.range(1), n = size > 4096 ? 400 : 2000;
    Plain plain;
    if (!plain.ok) return state.SkipWithError("cannot connect");
    amqp_connection_state_t connection = plain.connection;
    amqp_channel_open(connection, 2);
    amqp_confirm_select(connection, 2);
    amqp_get_rpc_reply(connection);
    std::string body = document(size);
    amqp_bytes_t bytes{body.size(), body.data()};
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    Bench::Confirmed confirms(connection);
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i) {
            confirms.publish(2, queueName, &properties, bytes, uint64_t(limit));
        }
        confirms.finish();
        state.PauseTiming();
        plain.purge();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * int64_t(body.size()));
}

BENCHMARK(webInject)
    ->ArgName("body")
    ->Arg(1024)
    ->Arg(16384)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(plainPublish)
    ->ArgNames({"body", "unconfirmed"})
    ->Args({1024, 1})
    ->Args({1024, clients})
    ->Args({16384, 1})
    ->Args({16384, clients})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
