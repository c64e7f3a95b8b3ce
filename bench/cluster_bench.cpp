// Forwarding to another cluster member: confirmed forwards per second through a member's
// broker connection (persistent, mandatory, one completion each), next to a bare
// confirmed publisher of the project's AMQP library publishing the same bodies into the
// same queue; and the presence record of a member with 1 000 sending addresses, built
// and written. The broker is the one of the test fixture: POSTVANE_FIXTURE_RABBITMQ
// names its state directory (host, port, user, password).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "amqp/deferredqueue.h"
#include "amqp/envelope.h"
#include "amqp/flags.h"
#include "amqp/reliable.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "cluster/message.h"
#include "cluster/node.h"
#include "dns/ipaddress.h"
#include "rabbit/verifier.h"

namespace {

std::string value(std::string const& key) {
    char const* dir = std::getenv("POSTVANE_FIXTURE_RABBITMQ");
    if (!dir) return "";
    std::ifstream in(std::string(dir) + "/" + key);
    std::string text;
    std::getline(in, text);
    return text;
}

constexpr char const* queueName = "pv.bench.cluster";

std::string address() {
    return "amqp://" + value("user") + ":" + value("password") + "@" + value("host") + ":" + value("port") + "/";
}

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

} // namespace

// body size, messages per round
BENCHMARK(forwards)->Args({1000, 2000})->Args({100000, 200})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare)->Args({1000, 2000})->Args({100000, 200})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(record)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
