// Messages per second from a preloaded outbox through the consumers into a stub
// application that acknowledges each one (decode, build the message, hand it to the
// main loop, settle), next to a librabbitmq consumer that acknowledges the same
// messages with the same prefetch. The broker is the one of the test fixture:
// POSTVANE_FIXTURE_RABBITMQ names its state directory.
#include <benchmark/benchmark.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "brokersupport.h"
#include "email/message/message.h"
#include "rabbit/clients/connection.h"
#include "emailsettings.h"

namespace {

using Bench::address;
using Bench::value;

// Each iteration fills one queue with n equal messages while the clock is stopped, then times how
// long it takes to drain them. ours() resumes a Rabbit::Connection and runs the event loop until
// Stub has counted n messages; theirs() consumes and acknowledges in a blocking loop. Both preload
// through Plain and derive n from the body size in the same way. Consumption stops before the next
// preload, so no message is taken off the clock.
constexpr char const* queueName = "pv.bench.intake";
// Applied to both sides, as a setting in ours() and through amqp_basic_qos in theirs().
constexpr uint16_t prefetch = 1000;

// The filler has no quotes or backslashes, so it can go into the JSON text without escaping.
std::string document(int64_t size) {
    std::string body;
    while (int64_t(body.size()) < size) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    // The loop overshoots by less than one sentence. For 2048, 36 sentences of 57 characters make
    // 2052, and the last 4 are cut off.
    body.resize(size_t(size));
    return R"({"recipient": "someone@example.org", "mime": ")" + body + "\"}";
}

std::string compressed(std::string const& text) {
    z_stream stream{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer, which the gzip content
    // encoding of the messages calls for.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can take the whole
    // input. The string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, uLong(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Uses channel 1 for declaring, purging and publishing. The queue is declared before the purge
// because it must exist by then, and the purge drops messages left by an earlier run.
struct Plain {
    Plain() {
        connection = amqp_new_connection();
        ok = Bench::login(connection);
        if (!ok) return;
        amqp_channel_open(connection, 1);
        amqp_queue_declare(connection, 1, amqp_cstring_bytes(queueName), 0, 0, 0, 0, amqp_empty_table);
        amqp_queue_purge(connection, 1, amqp_cstring_bytes(queueName));
        amqp_get_rpc_reply(connection);
    }
    ~Plain() {
        amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(connection);
    }
    // n copies of the body, confirmed by a final round trip
    void preload(std::string const& body, bool gzip, int64_t n) {
        amqp_basic_properties_t properties{};
        // Only properties whose flag is set here are sent; a filled field without its flag is
        // ignored.
        properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG;
        properties.content_type = amqp_cstring_bytes("application/json");
        properties.content_encoding = amqp_cstring_bytes(gzip ? "gzip" : "identity");
        amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
        for (int64_t i = 0; i < n; ++i)
            amqp_basic_publish(connection, 1, amqp_empty_bytes, amqp_cstring_bytes(queueName), 0, 0, &properties,
                               bytes);
        // A publish gets no answer from the broker. A declare does, and a channel is handled in
        // order, so its reply means that the publishes before it have been processed.
        amqp_queue_declare(connection, 1, amqp_cstring_bytes(queueName), 0, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(connection);
    }
    amqp_connection_state_t connection;
    bool ok = false;
};

// acknowledges every message and stops the loop after n
struct Stub : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
        message->processed();
        // The count grows before the comparison, so the loop is stopped on exactly the nth
        // message.
        if (++count == target) loop->stop();
    }
    // Ends the wait on an error too, since the remaining messages may never arrive.
    void onError(Rabbit::Connection*, char const*) override { loop->stop(); }
    void onClosed(Rabbit::Connection*) override {}
    Tavolen::Event::Loop* loop = nullptr;
    int64_t count = 0, target = 0;
};

void ours(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    // Large bodies get fewer messages to bound the volume: 5000 of 2048 bytes are about 10 MB, 500
    // of 102400 about 51 MB, before compression.
    int64_t size = state.range(0), n = size > 10000 ? 500 : 5000;
    bool gzip = state.range(1) != 0;
    std::string body = document(size);
    // Compressed once, outside the timed loop; only the receiving side's work is measured.
    if (gzip) body = compressed(body);
    // Created before the consumers connect, so the queue exists by then.
    Plain plain;
    EmailTest::Settings settings({{"rabbitmq-address", address()},
                                  {"rabbitmq-outbox", queueName},
                                  {"rabbitmq-consumers", std::to_string(state.range(2))},
                                  {"rabbitmq-qos", std::to_string(prefetch)}});
    Tavolen::Event::ThreadLoop loop;
    Stub stub;
    stub.loop = &loop;
    Rabbit::Connection connection(&loop, &stub, nullptr, nullptr, settings.rabbit(), settings.email());
    for (auto _ : state) {
        state.PauseTiming();
        plain.preload(body, gzip, n);
        stub.count = 0;
        stub.target = n;
        state.ResumeTiming();
        connection.resume();
        loop.run();
        state.PauseTiming();
        // Without this the consumers could take messages of the next preload before the clock
        // starts.
        connection.pause();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void theirs(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    int64_t size = state.range(0), n = size > 10000 ? 500 : 5000;
    bool gzip = state.range(1) != 0;
    std::string body = document(size);
    if (gzip) body = compressed(body);
    Plain plain;
    amqp_connection_state_t connection = plain.connection;
    // Consumes on a channel of its own, apart from the publishing on channel 1 of the same
    // connection.
    amqp_channel_open(connection, 2);
    amqp_basic_qos(connection, 2, 0, prefetch, 0);
    amqp_get_rpc_reply(connection);
    for (auto _ : state) {
        state.PauseTiming();
        plain.preload(body, gzip, n);
        state.ResumeTiming();
        amqp_basic_consume_ok_t* ok = amqp_basic_consume(connection, 2, amqp_cstring_bytes(queueName),
                                                         amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(connection);
        if (!ok) break;
        // The reply lies in memory that amqp_maybe_release_buffers may free in the loop below, and
        // the tag is needed after it for the cancel.
        amqp_bytes_t tag = amqp_bytes_malloc_dup(ok->consumer_tag);
        for (int64_t i = 0; i < n; ++i) {
            amqp_envelope_t envelope;
            // Lets the library reuse the memory of earlier frames, which would otherwise pile up
            // over the run.
            amqp_maybe_release_buffers(connection);
            if (amqp_consume_message(connection, &envelope, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
            // The final 0 acknowledges this one message, not all up to it.
            amqp_basic_ack(connection, 2, envelope.delivery_tag, 0);
            amqp_destroy_envelope(&envelope);
        }
        amqp_basic_cancel(connection, 2, tag);
        amqp_bytes_free(tag);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void arguments(benchmark::internal::Benchmark* b) {
    for (int64_t size : {2048, 102400})
        for (int64_t gzip : {0, 1})
            for (int64_t consumers : {1, 2}) b->Args({size, gzip, consumers});
    // The count is fixed because every iteration handles a full preload: with 5000 messages, three
    // iterations make 15000.
    b->ArgNames({"body", "gzip", "consumers"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// No consumer count here, since theirs() has one consumer, so four combinations stand against
// eight.
void plainArguments(benchmark::internal::Benchmark* b) {
    for (int64_t size : {2048, 102400})
        for (int64_t gzip : {0, 1}) b->Args({size, gzip});
    b->ArgNames({"body", "gzip"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(ours)->Apply(arguments);
BENCHMARK(theirs)->Apply(plainArguments);

} // namespace

BENCHMARK_MAIN();
