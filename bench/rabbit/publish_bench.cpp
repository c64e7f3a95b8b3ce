// Publish operations per second through a publisher thread (serialise the document,
// optionally gzip it, publish with confirms, complete), next to librabbitmq publishing
// the same JSON bodies with confirms and the same bound on unconfirmed messages.
// The broker is the one of the test fixture: POSTVANE_FIXTURE_RABBITMQ names its state
// directory (host, port, user, password, vhost).
#include <benchmark/benchmark.h>

#include <amqp.h>
#include <amqp_framing.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/event/loop.h"
#include "base/json/value.h"
#include "brokersupport.h"
#include "email/message/message.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/publisher.h"
#include "rabbit/common/watchers.h"
#include "emailsettings.h"

namespace {

using Bench::address;
using Bench::value;

// Each iteration publishes n copies of one document and ends when all of them have completed; the
// queue is then purged with the clock stopped. ours() hands the JSON value to a Rabbit::Publisher
// and waits on a condition variable that the completion callbacks signal. theirs() sends a
// ready-made body through Bench::Confirmed. Nothing consumes the queue, so the purge is what keeps
// it from growing between iterations.
constexpr char const* queueName = "pv.bench.publish";

// a document with a body of about the size
Tavolen::JSON::Value document(int64_t size) {
    Tavolen::JSON::Value json(fjson_type_object);
    json.set("recipient", Tavolen::JSON::Value("someone@example.org"));
    std::string body;
    while (int64_t(body.size()) < size) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    // Cuts the last sentence so that the mime value has exactly the requested length.
    body.resize(size_t(size));
    json.set("mime", Tavolen::JSON::Value(body));
    return json;
}

// a connection of librabbitmq on channel 1, for purging and for the comparison
struct Plain {
    Plain() {
        connection = amqp_new_connection();
        ok = Bench::login(connection);
        if (!ok) return;
        amqp_channel_open(connection, 1);
        amqp_queue_declare(connection, 1, amqp_cstring_bytes(queueName), 0, 0, 0, 0, amqp_empty_table);
        purge();
    }
    ~Plain() {
        amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(connection);
    }
    // Runs on channel 1, so it does not touch the channel that theirs() publishes on.
    void purge() {
        amqp_queue_purge(connection, 1, amqp_cstring_bytes(queueName));
        amqp_get_rpc_reply(connection);
    }
    amqp_connection_state_t connection;
    bool ok = false;
};

// Ignores every notification. The benchmark learns of completion from the callbacks it passes to
// toInbox().
struct NoParent : Rabbit::Parent {
    void reserve(int) override {}
    void emit(Threads::Worker*) override {}
    void emit(Rabbit::Handler*, std::shared_ptr<Email::Message>&&) override {}
    void report(char const*) override {}
    void finish() override {}
};

void ours(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    int64_t size = state.range(0), throttle = state.range(1), n = size > 10000 ? 500 : 5000;
    bool gzip = state.range(2) != 0;
    Plain plain;
    // Persistence is off to match theirs(), which sets no delivery mode on its messages.
    EmailTest::Settings settings({{"rabbitmq-address", address()},
                                  {"rabbitmq-inbox", queueName},
                                  {"rabbitmq-throttle", std::to_string(throttle)},
                                  {"rabbitmq-encoding", gzip ? "gzip" : "identity"},
                                  {"rabbitmq-persistent", "false"}});
    Rabbit::Outboxes outboxes("outbox");
    Tavolen::Event::ThreadLoop main;
    Rabbit::Watchers watchers(&main);
    NoParent parent;
    // Declared after the outboxes, watchers, loop and parent it is given, so it is destroyed
    // before them.
    Rabbit::Publisher publisher(&parent, outboxes, nullptr, watchers, nullptr, nullptr, nullptr, settings.rabbit(),
                                settings.email());
    auto json = document(size);
    std::mutex lock;
    std::condition_variable changed;
    int64_t done = 0;
    for (auto _ : state) {
        {
            // The callbacks change this counter under the same mutex, possibly on another thread.
            std::lock_guard<std::mutex> guard(lock);
            done = 0;
        }
        for (int64_t i = 0; i < n; ++i)
            publisher.toInbox(json, [&](bool) {
                // The result passed to the callback is not looked at: done counts completions,
                // whatever their outcome. Only the nth one wakes the waiting thread.
                std::lock_guard<std::mutex> guard(lock);
                if (++done == n) changed.notify_all();
            });
        std::unique_lock<std::mutex> guard(lock);
        // The predicate covers the case where all callbacks ran before the wait began; that
        // notification would otherwise be missed.
        changed.wait(guard, [&] { return done == n; });
        guard.unlock();
        state.PauseTiming();
        plain.purge();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void theirs(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    int64_t size = state.range(0), limit = state.range(1), n = size > 10000 ? 500 : 5000;
    Plain plain;
    if (!plain.ok) {
        state.SkipWithError("cannot connect");
        return;
    }
    amqp_connection_state_t connection = plain.connection;
    amqp_channel_open(connection, 2);
    // Confirm mode belongs to a channel, so only channel 2 gets it.
    amqp_confirm_select(connection, 2);
    amqp_get_rpc_reply(connection);
    auto json = document(size);
    // Serialised once before the loop. The string must outlive bytes, which only points into it.
    std::string body = json.str();
    amqp_bytes_t bytes{body.size(), body.data()};
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    properties.content_encoding = amqp_cstring_bytes("identity");
    Bench::Confirmed confirms(connection);
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i) {
            confirms.publish(2, queueName, &properties, bytes, uint64_t(limit));
        }
        // Part of the timed section, like the wait for the last callback in ours().
        confirms.finish();
        state.PauseTiming();
        plain.purge();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Two sizes, two limits and two encodings make eight combinations. Each runs exactly three
// iterations, so the message total per combination is known: 15000 for 2048-byte bodies and 1500
// for 102400-byte ones.
void arguments(benchmark::internal::Benchmark* b) {
    for (int64_t size : {2048, 102400})
        for (int64_t throttle : {100, 1000})
            for (int64_t gzip : {0, 1}) b->Args({size, throttle, gzip});
    b->ArgNames({"body", "throttle", "gzip"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// No gzip argument, as theirs() sends identity bodies only. Its four combinations compare with the
// runs of ours() where gzip is 0.
void plainArguments(benchmark::internal::Benchmark* b) {
    for (int64_t size : {2048, 102400})
        for (int64_t limit : {100, 1000}) b->Args({size, limit});
    b->ArgNames({"body", "limit"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(ours)->Apply(arguments);
BENCHMARK(theirs)->Apply(plainArguments);

} // namespace

BENCHMARK_MAIN();
