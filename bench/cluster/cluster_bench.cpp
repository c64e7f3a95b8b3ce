// Forwarding to another cluster member: confirmed forwards per second through a member's
// broker connection (persistent, mandatory, one completion each), next to a bare
// confirmed publisher of the project's AMQP library publishing the same bodies into the
// same queue; the presence record of a member with 1 000 sending addresses, built and
// written; members of many addresses leaving the registry; and the heap the registry
// holds per address at its bound. The broker is the one of the test fixture: POSTVANE_FIXTURE_RABBITMQ
// names its state directory (host, port, user, password).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amqp/deferred/deferredqueue.h"
#include "amqp/fields/envelope.h"
#include "amqp/core/flags.h"
#include "amqp/confirms/reliable.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "brokersupport.h"
#include "cluster/message.h"
#include "cluster/node.h"
#include "cluster/registry.h"
#include "dns/resolver/ipaddress.h"
#include "rabbit/common/verifier.h"

namespace {

using Bench::address;
using Bench::value;

constexpr char const* queueName = "pv.bench.cluster";

std::string body(int64_t size) {
    std::string mime;
    while (int64_t(mime.size()) < size) mime += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    mime.resize(size_t(size));
    Tavolen::JSON::Value json(fjson_type_object);
    json.set("recipient", Tavolen::JSON::Value("someone@example.org"));
    json.set("mime", Tavolen::JSON::Value(mime));
    return json.str();
}

// runs the loop until the condition holds
void until(Tavolen::Event::ThreadLoop& loop, std::function<bool()> const& condition) {
    struct Check : Tavolen::Event::TimerHandler {
        Tavolen::Event::ThreadLoop* loop;
        std::function<bool()> const* condition;
        void onExpired() override {
            if ((*condition)()) loop->stop();
        }
    } check;
    check.loop = &loop;
    check.condition = &condition;
    Tavolen::Event::TimerWatcher timer(&loop, &check, 0.0005, 0.0005);
    loop.run();
}

// the queue, declared and purged on a connection of its own
void prepare(Tavolen::Event::ThreadLoop& loop, AMQP::Address const& broker) {
    Rabbit::Verifier handler(loop.loop(), broker, false);
    AMQP::TcpConnection connection(&handler, broker);
    AMQP::TcpChannel channel(&connection);
    bool done = false;
    channel.declareQueue(queueName, 0).onSuccess([&](std::string const&, uint32_t, uint32_t) {
        channel.purgeQueue(queueName);
        connection.close();
    });
    channel.onError([&](char const*) { done = true; });
    until(loop, [&] { return done || connection.closed(); });
}

struct NoMembers : Cluster::NodeHandler {
    void onError(std::shared_ptr<Cluster::Node> const&, char const*) override {}
};

void forwards(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    int64_t n = state.range(1);
    AMQP::Address broker(address());
    Tavolen::Event::ThreadLoop loop;
    prepare(loop, broker);
    NoMembers members;
    Cluster::Timing timing;
    Cluster::NodeConnections connections(&loop, timing);
    Tavolen::JSON::Value record = Tavolen::JSON::Parsed(R"({"id": "member", "exchange": "", "outbox": ")" +
                                                        std::string(queueName) + R"(", "amqp": ")" + broker.str() +
                                                        R"(", "ips": {"127.0.0.3": null}})")
                                      .value();
    auto node = std::make_shared<Cluster::Node>(&members, &loop, &connections, record);
    Tavolen::JSON::Value message(body(state.range(0)));
    int64_t confirmed = 0, failed = 0;
    for (auto _ : state) {
        confirmed = failed = 0;
        for (int64_t i = 0; i < n; ++i)
            node->publish(message, [&](bool ok) { ok ? ++confirmed : ++failed; });
        until(loop, [&] { return confirmed + failed == n; });
    }
    if (failed != 0) state.SkipWithError("a forward was not confirmed");
    state.SetItemsProcessed(state.iterations() * n);
    node.reset();
    until(loop, [&] { return connections.size() == 0; });
}

void bare(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    int64_t n = state.range(1);
    AMQP::Address broker(address());
    Tavolen::Event::ThreadLoop loop;
    prepare(loop, broker);
    Rabbit::Verifier handler(loop.loop(), broker, false);
    AMQP::TcpConnection connection(&handler, broker);
    AMQP::TcpChannel channel(&connection);
    AMQP::Reliable<> reliable(channel);
    std::string text = Tavolen::JSON::Value(body(state.range(0))).str();
    int64_t confirmed = 0, failed = 0;
    for (auto _ : state) {
        confirmed = failed = 0;
        for (int64_t i = 0; i < n; ++i) {
            AMQP::Envelope envelope(text.data(), text.size());
            envelope.setDeliveryMode(2);
            reliable.publish("", queueName, envelope, AMQP::mandatory)
                .onAck([&] { ++confirmed; })
                .onLost([&] { ++failed; });
        }
        until(loop, [&] { return confirmed + failed == n; });
    }
    if (failed != 0) state.SkipWithError("a publish was not confirmed");
    state.SetItemsProcessed(state.iterations() * n);
    connection.close();
    until(loop, [&] { return connection.closed(); });
}

// 1 000 sending addresses with host names, made once
struct Thousand : Cluster::Addresses {
    Thousand() {
        for (int i = 0; i < 1000; ++i) {
            std::string text = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            ips.emplace_back(text.c_str());
            hosts.push_back("mta" + std::to_string(i) + ".example.com");
        }
    }
    std::size_t operator()(Visitor const& visitor) const override {
        for (std::size_t i = 0; i < ips.size(); ++i) visitor(ips[i], hosts[i].c_str());
        return ips.size();
    }
    std::vector<Tavolen::Dns::IpAddress> ips;
    std::vector<std::string> hosts;
};

void record(benchmark::State& state) {
    AMQP::Address own("amqp://user:secret@broker/");
    Cluster::Profile profile;
    profile.amqp = &own;
    profile.outbox = "outbox";
    profile.url = "https://panel.example:8485/";
    profile.database = "sqlite:///var/lib/postvane/db";
    Thousand addresses;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = Cluster::Message("id", profile, addresses, false, false).str();
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

// a presence record of count addresses 10.x.y.z from the first one on, parsed
Tavolen::JSON::Value presence(std::string const& id, int first, int count) {
    std::string text = "{\"id\": \"" + id + "\", \"amqp\": \"amqp://broker/\", \"ips\": {";
    for (int i = first; i < first + count; ++i) {
        if (i > first) text += ", ";
        text += "\"10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                std::to_string(i & 255) + "\": \"mx.example\"";
    }
    return Tavolen::JSON::Parsed(text + "}}").value();
}

struct Members : Cluster::NodeHandler {
    void onError(std::shared_ptr<Cluster::Node> const&, char const*) override {}
};

// Members of many addresses leaving one after another (a leave of one used to build the
// index of all the others again): the time of all leaves, with one small member left.
void leaves(benchmark::State& state) {
    int const members = int(state.range(0)), each = int(state.range(1));
    Tavolen::Event::ThreadLoop loop;
    Cluster::Timing timing;
    timing.maxAddresses = std::size_t(members) * std::size_t(each) + 1;
    Cluster::NodeConnections connections(&loop, timing);
    Members handler;
    std::vector<Tavolen::JSON::Value> records;
    for (int m = 0; m < members; ++m) records.push_back(presence("m" + std::to_string(m), m * each, each));
    for (auto _ : state) {
        state.PauseTiming();
        auto registry = std::make_unique<Cluster::Registry>(&handler, &loop, &connections, timing);
        registry->take("small", presence("small", members * each, 1));
        for (int m = 0; m < members; ++m) registry->take("m" + std::to_string(m), records[std::size_t(m)]);
        state.ResumeTiming();
        for (int m = 0; m < members; ++m) registry->forget(registry->find("m" + std::to_string(m)));
        benchmark::DoNotOptimize(registry->size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * members);
}

// What the registry holds at its default bound of addresses (one record as large as a
// message may be), in bytes of the heap per kept address.
void budget(benchmark::State& state) {
    Tavolen::Event::ThreadLoop loop;
    Cluster::Timing timing;
    Cluster::NodeConnections connections(&loop, timing);
    Members handler;
    Tavolen::JSON::Value record = presence("big", 0, int(timing.maxAddresses));
    double perAddress = 0, perRecent = 0;
    for (auto _ : state) {
        auto before = mallinfo2().uordblks;
        {
            Cluster::Registry registry(&handler, &loop, &connections, timing);
            registry.take("big", record);
            perAddress = double(mallinfo2().uordblks - before) / double(registry.addresses());
            // heard again, then gone: its addresses stay open as recent claims
            registry.take("big", record);
            registry.forget(registry.find("big"));
            perRecent = double(mallinfo2().uordblks - before) / double(registry.remembered());
        }
    }
    state.counters["heap_bytes_per_address"] = perAddress;
    // what the recent claims keep per address once the member went
    state.counters["recent_heap_bytes_per_address"] = perRecent;
}

} // namespace

// body size, messages per round
BENCHMARK(forwards)->Args({1000, 2000})->Args({100000, 200})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare)->Args({1000, 2000})->Args({100000, 200})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(record)->Unit(benchmark::kMicrosecond);
// members, addresses of each
BENCHMARK(leaves)->Args({40, 20000})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(budget)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
