// Decoding received messages: a basic.deliver, its content header and one body
// frame, parsed the way the connection parses its input, dispatched to a
// channel and a consumer that only count what reaches them.
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <string>
#include "amqp/buffers/bytebuffer.h"
#include "amqp/core/channelimpl.h"
#include "amqp/core/connection.h"
#include "amqp/core/connectionhandler.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/frames/receivedframe.h"
#include "amqp/buffers/reducedbuffer.h"

using namespace AMQP;

namespace {

struct Handler : ConnectionHandler {
    void onData(AMQP::Connection *, const char *, uint64_t) override {}
};

// a connection with channel 1 registered, its consumer installed as the one
// for every tag and as the current receiver
struct Connection {
    Handler handler;
    AMQP::Connection facade{&handler, Login("", "")};
    std::shared_ptr<ChannelImpl> channel = std::make_shared<ChannelImpl>();
    uint64_t bytes = 0;
    Connection()
    {
        facade.implementation()->add(channel);
        // a streaming consumer: the body is seen in the frames, never copied
        auto consumer = std::make_shared<DeferredConsumer>(channel.get(), false);
        consumer->onBegin([this](const std::string &, const std::string &routingKey) { bytes += routingKey.size(); })
            .onSize([this](uint64_t size) { bytes += size; })
            .onData([this](const char *, uint64_t size) { bytes += size; });
        channel->install("amq.ctag-consumer-1", consumer);
    }
};

struct Collect : OutBuffer {
    std::string bytes;
    void append(const char *data, uint64_t size) override { bytes.append(data, size); }
};

void add(Collect &out, const Frame &frame)
{
    frame.fill(out);
    out.add(uint8_t(0xCE));
}

// one message as the broker sends it: deliver, header with typical properties, body
std::string message(size_t bodySize)
{
    std::string body(bodySize, 'm');
    MetaData meta;
    meta.setContentType("application/json");
    meta.setDeliveryMode(2);
    meta.setMessageID("0f8e1c2a-5d3b-4e6f-9a7b-8c9d0e1f2a3b");
    Table headers;
    headers["x-attempt"] = "1";
    headers["x-origin"] = "outbox";
    meta.setHeaders(headers);
    Collect out;
    add(out, BasicDeliverFrame(1, "amq.ctag-consumer-1", 42, false, "outbox", "mail.outgoing"));
    add(out, BasicHeaderFrame(1, meta, body.size()));
    add(out, BodyFrame(1, body.data(), static_cast<uint32_t>(body.size())));
    return out.bytes;
}

void BM_DeliverHeaderBody(benchmark::State &state)
{
    std::string bytes = message(static_cast<size_t>(state.range(0)));
    ByteBuffer buffer(bytes.data(), bytes.size());
    Connection connection;
    for (auto _ : state) {
        uint64_t processed = 0;
        while (processed < bytes.size()) {
            ReducedBuffer rest(buffer, processed);
            ReceivedFrame frame(rest, 131072);
            frame.process(connection.facade.implementation());
            processed += frame.totalSize();
        }
        benchmark::DoNotOptimize(processed);
    }
    benchmark::DoNotOptimize(connection.bytes);
    state.SetItemsProcessed(state.iterations() * 3);
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations() * 3), benchmark::Counter::kIsRate);
    state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_DeliverHeaderBody)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();
