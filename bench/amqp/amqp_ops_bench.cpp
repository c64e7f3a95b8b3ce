// Publishing with confirms and consuming with acks on a local broker, through
// this library (Reliable<Throttle> over the TCP transport on a libev loop, as the
// daemon runs it) and through librabbitmq, in the same run.
// The broker is the one of the test fixture: POSTVANE_FIXTURE_RABBITMQ names
// its state directory (host, port, user, password, vhost).
#include <benchmark/benchmark.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "../../tests/amqp/brokerloop.h"
#include "amqp/core/channel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/fields/envelope.h"
#include "amqp/confirms/reliable.h"
#include "amqp/confirms/throttle.h"
#include "brokersupport.h"

namespace {

using Bench::value;

constexpr char const* queueName = "pv.bench.ops";

// CPU time of the whole process (every thread), in seconds
double processCpu() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// what the client spent per message, publishing and consuming together: the broker
// sets the wall-clock pace, so CPU per message is what tells the clients apart
void reportCpu(benchmark::State& state, double cpu, int64_t n) {
    double messages = double(state.iterations()) * double(n);
    if (messages > 0) state.counters["cpu_us_per_msg"] = cpu * 1e6 / messages;
}

int64_t messagesFor(int64_t bodySize) {
    return bodySize > 4096 ? 2000 : 10000;
}

// Publishes n messages with confirms, at most limit unconfirmed, then consumes
// them with one ack each. Unpaced, every message is handed to the publisher at
// once and those beyond the limit wait in it (their frames copied); paced, the
// application waits for a free place before it publishes, as the librabbitmq loop
// below does (it blocks reading acks while the limit is reached).
void run(benchmark::State& state, bool paced) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    int64_t bodySize = state.range(0);
    uint64_t limit = state.range(1) == 0 ? std::numeric_limits<uint64_t>::max() : uint64_t(state.range(1));
    int64_t n = messagesFor(bodySize);
    std::string body(size_t(bodySize), 'x');
    std::string vhost = value("vhost");
    Testing::BrokerLoop broker("amqp://" + value("user") + ":" + value("password") + "@" + value("host") + ":" +
                               value("port") + (vhost == "/" ? "/" : "/" + vhost));
    if (!broker.run([&] { return broker.handler.ready || broker.handler.detached; }) || !broker.handler.ready) {
        state.SkipWithError(("cannot connect: " + broker.handler.error).c_str());
        return;
    }
    AMQP::Channel channel(broker.core());
    bool declared = false;
    channel.declareQueue(queueName).onSuccess([&] { declared = true; });
    channel.purgeQueue(queueName);
    broker.run([&] { return declared; });
    double cpu = 0;
    for (auto _ : state) {
        double started = processCpu();
        // a channel of its own for each round: the broker numbers the confirms of a
        // channel from its first publish, and the publisher's tags start at 1
        AMQP::Channel publishing(broker.core());
        AMQP::Reliable<AMQP::Throttle> publisher(publishing, limit);
        int64_t acked = 0;
        for (int64_t i = 0; i < n; ++i) {
            if (paced && publisher.unacknowledged() >= limit)
                broker.run([&] { return publisher.unacknowledged() < limit; }, 60);
            publisher.publish("", queueName, AMQP::Envelope(body.data(), body.size())).onAck([&] { ++acked; });
            // keep the socket moving without waiting, and let a long backlog drain
            broker.poll();
            if (broker.connection->queued() > (1 << 20))
                broker.run([&] { return broker.connection->queued() <= (1 << 19); }, 60);
        }
        broker.run([&] { return acked == n; }, 60);
        AMQP::Channel consumer(broker.core());
        int64_t consumed = 0;
        consumer.setQos(1000);
        consumer.consume(queueName, "bench", AMQP::exclusive)
            .onMessage([&](AMQP::Message const&, uint64_t tag, bool) {
                consumer.ack(tag);
                ++consumed;
            });
        broker.run([&] { return consumed == n; }, 60);
        cpu += processCpu() - started;
        if (acked != n || consumed != n) state.SkipWithError("messages missing");
    }
    state.SetItemsProcessed(state.iterations() * n);
    reportCpu(state, cpu, n);
}

void ours(benchmark::State& state) { run(state, false); }
void ours_paced(benchmark::State& state) { run(state, true); }

void check(amqp_rpc_reply_t reply, benchmark::State& state, char const* what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) state.SkipWithError(what);
}

void theirs(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    int64_t bodySize = state.range(0);
    uint64_t limit = state.range(1) == 0 ? std::numeric_limits<uint64_t>::max() : uint64_t(state.range(1));
    int64_t n = messagesFor(bodySize);
    std::string body(size_t(bodySize), 'x');
    amqp_connection_state_t connection = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(connection);
    if (amqp_socket_open(socket, value("host").c_str(), std::stoi(value("port"))) != AMQP_STATUS_OK) {
        state.SkipWithError("cannot connect");
        amqp_destroy_connection(connection);
        return;
    }
    check(amqp_login(connection, value("vhost").c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, value("user").c_str(),
                     value("password").c_str()),
          state, "login");
    amqp_channel_open(connection, 1);
    amqp_queue_declare(connection, 1, amqp_cstring_bytes(queueName), 0, 0, 0, 0, amqp_empty_table);
    amqp_queue_purge(connection, 1, amqp_cstring_bytes(queueName));
    check(amqp_get_rpc_reply(connection), state, "declare");
    amqp_confirm_select(connection, 1);
    check(amqp_get_rpc_reply(connection), state, "confirm");
    amqp_bytes_t bytes{body.size(), body.data()};
    amqp_channel_open(connection, 2);
    amqp_basic_qos(connection, 2, 0, 1000, 0);
    check(amqp_get_rpc_reply(connection), state, "qos");
    Bench::Confirmed confirms(connection);
    double cpu = 0;
    for (auto _ : state) {
        double started = processCpu();
        for (int64_t i = 0; i < n; ++i) confirms.publish(1, queueName, nullptr, bytes, limit);
        confirms.finish();
        // consumed once published, so that waiting for acks takes no delivery away
        amqp_basic_consume_ok_t* ok = amqp_basic_consume(connection, 2, amqp_cstring_bytes(queueName),
                                                         amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
        check(amqp_get_rpc_reply(connection), state, "consume");
        if (!ok) break;
        amqp_bytes_t tag = amqp_bytes_malloc_dup(ok->consumer_tag);
        for (int64_t i = 0; i < n; ++i) {
            amqp_envelope_t envelope;
            amqp_maybe_release_buffers(connection);
            if (amqp_consume_message(connection, &envelope, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL) {
                state.SkipWithError("consume failed");
                break;
            }
            amqp_basic_ack(connection, 2, envelope.delivery_tag, 0);
            amqp_destroy_envelope(&envelope);
        }
        amqp_basic_cancel(connection, 2, tag);
        amqp_bytes_free(tag);
        cpu += processCpu() - started;
    }
    state.SetItemsProcessed(state.iterations() * n);
    reportCpu(state, cpu, n);
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(connection);
}

void arguments(benchmark::internal::Benchmark* b) {
    for (int64_t size : {1024, 16384})
        for (int64_t limit : {100, 1000, 0}) b->Args({size, limit});
    b->ArgNames({"body", "limit"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(ours)->Apply(arguments);
BENCHMARK(ours_paced)->Apply(arguments);
BENCHMARK(theirs)->Apply(arguments);

} // namespace

BENCHMARK_MAIN();
