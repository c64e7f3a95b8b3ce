// Park and take-back round trips per second through a temporary queue (publish with
// confirms into the queue, consume back with a prefetch, rebuild the message, hand it
// to the main loop, acknowledge), next to librabbitmq publishing to and consuming from
// a plain queue with the same prefetch. The broker is the one of the test fixture:
// POSTVANE_FIXTURE_RABBITMQ names its state directory.
#include <benchmark/benchmark.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "base/event/loop.h"
#include "base/json/value.h"
#include "brokersupport.h"
#include "email/message/message.h"
#include "rabbit/clients/connection.h"
#include "rabbit/clients/tempqueue.h"
#include "emailsettings.h"

namespace {

using Bench::address;
using Bench::value;

// Both benchmarks handle this many messages per iteration, and it is also the count at which
// Application stops the loop, so the two rates can be compared directly.
constexpr int64_t messages = 2000;

// Returns the JSON text of one job. The body consists of letters, spaces, commas and full stops,
// so it can be placed between the quotes without JSON escaping; other filler text might need it.
std::string document() {
    std::string body;
    while (body.size() < 2048) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    // The loop adds whole sentences of 57 characters and overshoots: 36 of them make 2052, which
    // is cut back to exactly 2048.
    body.resize(2048);
    return R"({"recipient": "someone@example.org", "mime": ")" + body + "\"}";
}

// declares (or with remove: deletes) a plain queue
void plainQueue(char const* name, bool remove) {
    // Opens a connection of its own, does one operation on channel 1 and closes again. If the
    // socket does not open, the function just frees the connection state, which also owns the
    // socket object.
    amqp_connection_state_t connection = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(connection);
    if (amqp_socket_open(socket, value("host").c_str(), std::stoi(value("port"))) == AMQP_STATUS_OK) {
        amqp_login(connection, value("vhost").c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, value("user").c_str(),
                   value("password").c_str());
        amqp_channel_open(connection, 1);
        // Both flags are 0, so the queue is deleted even if it still has consumers or messages.
        if (remove) amqp_queue_delete(connection, 1, amqp_cstring_bytes(name), 0, 0);
        else amqp_queue_declare(connection, 1, amqp_cstring_bytes(name), 0, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(connection);
        amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(connection);
}

// Receives the outcome calls of the messages that ours() creates. The bodies are empty, so
// reporting an outcome adds next to nothing to the measured time.
struct Source : Email::Handler {
    void ack(unsigned long) override {}
    void reject(unsigned long) override {}
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
};

// Counts the messages coming back and ends the loop run of the current iteration. ours() must set
// loop before the connection exists, and count and target before each run.
struct Application : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
        // Called before counting, so the last message of a batch has been processed too when the
        // loop is told to stop.
        message->processed();
        if (++count == target) loop->stop();
    }
    // Without this, an error would leave loop.run() waiting for messages that no longer arrive.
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
    EmailTest::Settings settings(
        {{"rabbitmq-address", address()}, {"rabbitmq-outbox", "pv.bench.tempqueue.outbox"}, {"rabbitmq-persistent", "false"}});
    // The settings name this queue as the outbox, so it is declared before the connection is made
    // and deleted after the connection is gone.
    plainQueue("pv.bench.tempqueue.outbox", false);
    Tavolen::Event::ThreadLoop loop;
    Application application;
    application.loop = &loop;
    Source source;
    auto json = document();
    {
        // The inner block fixes the order of destruction: first holder, then the connection it
        // points to, and only then is the outbox deleted. The loop, application and source are
        // declared outside, so they outlive both.
        Rabbit::Connection connection(&loop, &application, nullptr, nullptr,
                                      settings.rabbit(), settings.email());
        connection.resume();
        Rabbit::Temporary holder(&connection, &application, "pv.bench.tempqueue");
        for (auto _ : state) {
            // Reset before anything is parked. The count still stands at 2000 from the previous
            // iteration, and the equality test in onReceived would never hit the target again.
            application.count = 0;
            application.target = messages;
            holder.qos(0);
            // Ids run from 1 to 2000. The JSON is parsed anew for each message, so parsing and
            // building the message are part of the measured time.
            for (int64_t i = 0; i < messages; ++i)
                holder.park(std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(),
                                                             double(std::time(nullptr)),
                                                             Tavolen::JSON::Parsed(json).value(), i + 1, 0));
            // The prefetch under test is set once the whole batch has been handed over, right
            // before the loop runs.
            holder.qos((unsigned long)state.range(0));
            // Returns when Application stops the loop, after the 2000th message or on an error.
            loop.run();
        }
        state.SetItemsProcessed(state.iterations() * messages);
        holder.qos(0);
    }
    plainQueue("pv.bench.tempqueue.outbox", true);
}

// Does the round trip on one connection with two channels: channel 1 publishes with confirms,
// channel 2 consumes and acknowledges.
void theirs(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    amqp_connection_state_t connection = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(connection);
    if (amqp_socket_open(socket, value("host").c_str(), std::stoi(value("port"))) != AMQP_STATUS_OK) {
        state.SkipWithError("cannot connect");
        amqp_destroy_connection(connection);
        return;
    }
    // The 0 after the frame size turns heartbeats off, so the connection is not dropped while this
    // thread is busy with something else.
    amqp_login(connection, value("vhost").c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, value("user").c_str(),
               value("password").c_str());
    constexpr char const* queue = "pv.bench.tempqueue.plain";
    amqp_channel_open(connection, 1);
    amqp_queue_declare(connection, 1, amqp_cstring_bytes(queue), 0, 0, 0, 0, amqp_empty_table);
    amqp_get_rpc_reply(connection);
    // Has to come before the first publish, because the broker confirms only what is published
    // after the channel has entered confirm mode.
    amqp_confirm_select(connection, 1);
    amqp_get_rpc_reply(connection);
    amqp_channel_open(connection, 2);
    // Set before basic_consume, since a per-consumer prefetch applies to consumers started
    // afterwards. The protocol field has 16 bits; 100 and 1000 fit.
    amqp_basic_qos(connection, 2, 0, uint16_t(state.range(0)), 0);
    amqp_get_rpc_reply(connection);
    auto json = document();
    // Points into json without copying, so json must stay unchanged until the last publish.
    amqp_bytes_t bytes{json.size(), json.data()};
    amqp_basic_properties_t properties{};
    // librabbitmq sends a property only if its flag is set; without this line the content type
    // would be left out.
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    Bench::Confirmed confirms(connection);
    for (auto _ : state) {
        for (int64_t i = 0; i < messages; ++i) {
            confirms.publish(1, queue, &properties, bytes, 100);
        }
        // Finishes the publishing phase before the consumer starts, so the two phases do not
        // overlap.
        confirms.finish();
        amqp_basic_consume_ok_t* ok =
            amqp_basic_consume(connection, 2, amqp_cstring_bytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(connection);
        if (!ok) break;
        // The reply lives in memory that librabbitmq may reuse once buffers are released in the
        // loop below, and the tag is still needed for the cancel.
        amqp_bytes_t tag = amqp_bytes_malloc_dup(ok->consumer_tag);
        for (int64_t i = 0; i < messages; ++i) {
            amqp_envelope_t envelope;
            // Hands back memory of frames already dealt with; without it the connection's buffers
            // would grow over the run.
            amqp_maybe_release_buffers(connection);
            // The null timeout means waiting without limit. Any reply other than a normal one ends
            // the batch early.
            if (amqp_consume_message(connection, &envelope, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
            // Acknowledges this one delivery. The consumer was started with acknowledgements on,
            // so with a prefetch of 100 the broker would stop after 100 unacknowledged messages.
            amqp_basic_ack(connection, 2, envelope.delivery_tag, 0);
            amqp_destroy_envelope(&envelope);
        }
        // Without the cancel, the consumer would stay active and be sent messages while the next
        // iteration is still publishing.
        amqp_basic_cancel(connection, 2, tag);
        amqp_bytes_free(tag);
    }
    state.SetItemsProcessed(state.iterations() * messages);
    amqp_queue_delete(connection, 1, amqp_cstring_bytes(queue), 0, 0);
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(connection);
}

// Shared by both benchmarks so that they run under equal conditions. Real time is used because
// much of the work is waiting for the broker, which CPU time would not show.
void arguments(benchmark::internal::Benchmark* b) {
    for (int64_t prefetch : {100, 1000}) b->Args({prefetch});
    b->ArgNames({"prefetch"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(ours)->Apply(arguments);
BENCHMARK(theirs)->Apply(arguments);

} // namespace

BENCHMARK_MAIN();
